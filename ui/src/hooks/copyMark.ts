// A copy button's mark: the check shows for 2 seconds after the text reached the clipboard.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../helpers";

const COPY_MARK_MS = 2000;

export function useCopyMark(showNotice: (text: string) => void) {
  const [copied, setCopied] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  const copy = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      timers.current.push(setTimeout(() => setCopied(false), COPY_MARK_MS));
    } catch (e) {
      showNotice(errorText(e));
    }
  };

  return { copied, copy };
}
