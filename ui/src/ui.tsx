// Small pieces every panel shares: icon defaults, class-name guards, path text and panel headings.
import { Fragment, type ReactNode } from "react";
import { splitLastComponent } from "./helpers";

export const ICON_DEFAULTS = { size: 18, weight: "regular", "aria-hidden": true, focusable: "false" } as const;

// Words from the core become class names only when they are known ones.
export function oneOf(word: string, known: readonly string[], otherwise: string): string {
  return known.includes(word) ? word : otherwise;
}

// A path, or a label ending in one, on one line: the front gives way with an ellipsis, the last
// component stays whole.
export function PathText({ text, title, className }: { text: string; title?: string; className: string }) {
  const [head, tail] = splitLastComponent(text);
  return (
    <span className={`path-text ${className}`} title={title}>
      {head ? <span className="path-head">{head}</span> : null}
      <span className="path-tail">{tail}</span>
    </span>
  );
}

// Running text wraps a long path after a folder separator before it wraps inside a name.
export function breakAfterSlashes(text: string): ReactNode {
  const parts = text.split("/");
  return parts.map((part, i) =>
    i < parts.length - 1 ? (
      <Fragment key={i}>
        {part}/<wbr />
      </Fragment>
    ) : (
      part
    ),
  );
}

export function panelHead(label: string, heading: string, icon: ReactNode, extra?: ReactNode) {
  return (
    <div className="panel-head">
      <div className="panel-title">
        <span className="section-label">{label}</span>
        <h2>
          {icon}
          <span>{heading}</span>
        </h2>
      </div>
      {extra}
    </div>
  );
}
