// The state every panel reads and changes: the view state, the one notice, the commands still
// awaiting their answer, the activity list, and the Browser Preview's timers.
import {
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type RefObject,
  type SetStateAction,
} from "react";
import { detectHost, hostApi, type HostApi } from "../host";
import { errorText, platformWords, type PlatformWords } from "../helpers";
import { initialView, previewActivity, previewEntry, previewView } from "../preview";
import type { ActivityEvent, AppViewState } from "../types";

// The part of the page at the top of the window, and where it was: what a view change must not move.
type ViewAnchor = { element: Element; top: number };

function findViewAnchor(page: HTMLElement | null): ViewAnchor | null {
  if (!page || window.scrollY <= 0) return null;
  for (const element of page.querySelectorAll(":scope > :not(.approvals), .approval-card")) {
    const box = element.getBoundingClientRect();
    if (box.height > 0 && box.bottom > 0) return { element, top: box.top };
  }
  return null;
}

export interface PreviewTimers {
  add(timer: ReturnType<typeof setTimeout>): void;
  clear(): void;
}

export interface Page {
  // null in the Browser Preview.
  api: HostApi | null;
  words: PlatformWords;
  view: AppViewState;
  setView: (next: SetStateAction<AppViewState>) => void;
  pageRef: RefObject<HTMLDivElement | null>;
  notice: string | null;
  setNotice: (text: string | null) => void;
  // A notice that answers the user's own action: brought into view.
  showNotice: (text: string) => void;
  noticeRef: RefObject<HTMLLIElement | null>;
  send: (key: string, action: () => Promise<void>) => Promise<void>;
  isPending: (key: string) => boolean;
  activity: ActivityEvent[];
  setActivity: (next: SetStateAction<ActivityEvent[]>) => void;
  addPreviewEntry: (message: string) => void;
  previewTimers: PreviewTimers;
}

export function usePage(): Page {
  const bridge = useMemo(() => detectHost(), []);
  const api = useMemo(() => (bridge ? hostApi(bridge) : null), [bridge]);
  const preview = api === null;
  const words = useMemo(() => platformWords(navigator.userAgent), []);

  const [view, setViewState] = useState<AppViewState>(() => (preview ? previewView() : initialView()));
  const [activity, setActivity] = useState<ActivityEvent[]>(() => (preview ? previewActivity(Date.now()) : []));
  const [notice, setNotice] = useState<string | null>(null);
  // Bumped for each notice that answers the user's own action: that one is brought into view.
  const [noticeAnswer, setNoticeAnswer] = useState(0);
  // Commands sent and not yet answered, by control: their controls stay disabled meanwhile.
  const [pending, setPending] = useState<ReadonlySet<string>>(() => new Set());

  const pendingRef = useRef(new Set<string>());
  const pageRef = useRef<HTMLDivElement>(null);
  const noticeRef = useRef<HTMLLIElement>(null);
  const viewAnchor = useRef<ViewAnchor | null>(null);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  // WebKit has no scroll anchoring: a panel that appears above the user's view (a new approval)
  // would push what they look at down. Every view change keeps the part at the top of the window
  // where it was.
  const setView = useCallback((next: SetStateAction<AppViewState>) => {
    viewAnchor.current = findViewAnchor(pageRef.current);
    setViewState(next);
  }, []);

  useLayoutEffect(() => {
    const anchor = viewAnchor.current;
    viewAnchor.current = null;
    if (!anchor || !anchor.element.isConnected) return;
    const moved = anchor.element.getBoundingClientRect().top - anchor.top;
    if (moved !== 0) window.scrollBy(0, moved);
  }, [view]);

  const showNotice = useCallback((text: string) => {
    setNotice(text);
    setNoticeAnswer((n) => n + 1);
  }, []);

  useEffect(() => {
    if (noticeAnswer > 0) noticeRef.current?.scrollIntoView({ block: "nearest" });
  }, [noticeAnswer]);

  const previewTimers = useMemo<PreviewTimers>(
    () => ({
      add: (timer) => void timers.current.push(timer),
      clear: () => {
        timers.current.forEach(clearTimeout);
        timers.current = [];
      },
    }),
    [],
  );
  useEffect(() => previewTimers.clear, [previewTimers]);

  const run = async (action: () => Promise<void>) => {
    try {
      await action();
    } catch (e) {
      showNotice(errorText(e));
    }
  };

  // One answer per press: a control that sends a command is disabled until the answer arrives.
  const send = async (key: string, action: () => Promise<void>) => {
    if (pendingRef.current.has(key)) return;
    pendingRef.current.add(key);
    setPending(new Set(pendingRef.current));
    try {
      await run(action);
    } finally {
      pendingRef.current.delete(key);
      setPending(new Set(pendingRef.current));
    }
  };

  return {
    api,
    words,
    view,
    setView,
    pageRef,
    notice,
    setNotice,
    showNotice,
    noticeRef,
    send,
    isPending: (key) => pending.has(key),
    activity,
    setActivity,
    addPreviewEntry: (message) => setActivity((list) => [previewEntry("info", message, Date.now()), ...list]),
    previewTimers,
  };
}
