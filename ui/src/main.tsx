// Mounts the page component into the single root element.
import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import App from "./App";
import "./styles.css";

// A file or link dropped on the window would navigate the web view away from the page.
for (const type of ["dragover", "drop"]) window.addEventListener(type, (e) => e.preventDefault());

// The first render runs inside this script, not in a task after the document has loaded: the page
// is whole when it reports itself loaded, and its first command goes out at once.
const root = createRoot(document.getElementById("root") as HTMLElement);
flushSync(() =>
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
