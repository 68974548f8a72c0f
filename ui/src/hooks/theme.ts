// The theme: the stored choice or the system's preference, set on the document and stored back.
import { useEffect, useState } from "react";
import { initialTheme, toggleTheme } from "../helpers";

const THEME_KEY = "vorlanthe_theme";

function readStoredTheme(): string | null {
  try {
    return window.localStorage.getItem(THEME_KEY);
  } catch {
    return null;
  }
}

function storeTheme(theme: string) {
  try {
    window.localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Storage may be unavailable; the theme still applies for this run.
  }
}

function prefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export function useTheme() {
  const [theme, setTheme] = useState(() => {
    const first = initialTheme(readStoredTheme(), prefersDark());
    document.documentElement.setAttribute("data-theme", first);
    return first;
  });

  useEffect(() => {
    document.documentElement.setAttribute("data-theme", theme);
    storeTheme(theme);
  }, [theme]);

  useEffect(() => {
    let frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(() => document.documentElement.classList.add("theme-ready"));
    });
    return () => cancelAnimationFrame(frame);
  }, []);

  return { theme, toggle: () => setTheme(toggleTheme(theme)) };
}
