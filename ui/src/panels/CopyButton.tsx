// A button that copies a text to the clipboard and shows a check mark for 2 seconds after.
import { Check, Copy } from "@phosphor-icons/react";
import { useCopyMark } from "../hooks/copyMark";

export function CopyButton(props: { title: string; label: string; text: string; showNotice: (text: string) => void }) {
  const { copied, copy } = useCopyMark(props.showNotice);
  return (
    <button
      type="button"
      className="icon-btn"
      title={props.title}
      aria-label={props.label}
      data-copied={copied}
      onClick={() => void copy(props.text)}
    >
      {copied ? <Check weight="bold" /> : <Copy />}
    </button>
  );
}
