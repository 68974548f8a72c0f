// The top bar: the application icon, the device name, the theme button and the status chip.
import { MoonStars, Sun } from "@phosphor-icons/react";
import type { ConnectionState } from "../types";
import type { ConnectionWords } from "../texts";

export function TopBar(props: {
  deviceName: string;
  theme: string;
  onToggleTheme: () => void;
  state: ConnectionState;
  connWords: ConnectionWords;
}) {
  const { deviceName, theme, state, connWords } = props;
  return (
    <header className="top-bar">
      <div className="brand">
        <img className="app-icon" src="./app-icon.svg" width={36} height={36} alt="Vorlanthe Logo" />
        <div className="brand-text">
          <span className="brand-label">Vorlanthe</span>
          <h1>{deviceName}</h1>
        </div>
      </div>
      <div className="top-actions">
        <button
          type="button"
          className="theme-btn"
          aria-label={theme === "dark" ? "Switch to light mode" : "Switch to dark mode"}
          title={theme === "dark" ? "Light mode" : "Dark mode"}
          onClick={props.onToggleTheme}
        >
          {theme === "dark" ? <Sun weight="bold" /> : <MoonStars weight="bold" />}
        </button>
        <div className={`status-chip state-${state}`} role="status" aria-label={`Connection status: ${connWords.chip}`}>
          <span className="dot" aria-hidden="true" />
          <span>{connWords.chip}</span>
        </div>
      </div>
    </header>
  );
}
