// The page: the whole user interface, talking to the core through the host bridge only.
import {
  Fragment,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
  type SetStateAction,
} from "react";
import {
  ArrowRight,
  ArrowUUpLeft,
  CaretDown,
  Check,
  CheckCircle,
  Clock,
  Copy,
  FileText,
  FloppyDisk,
  FolderOpen,
  FolderPlus,
  GithubLogo,
  Globe,
  Hand,
  HardDrives,
  IconContext,
  Info,
  Key,
  Link,
  LockKey,
  MagnifyingGlass,
  MoonStars,
  PencilSimple,
  Plus,
  PlugsConnected,
  Power,
  Prohibit,
  ShieldCheck,
  ShieldPlus,
  SignOut,
  Sliders,
  Sun,
  TerminalWindow,
  Trash,
  UserCircle,
  Warning,
  WarningCircle,
  X,
  type Icon,
} from "@phosphor-icons/react";
import { detectHost, hostApi } from "./host";
import {
  connectionWords,
  deviceLabel,
  diffLines,
  errorText,
  firstPollDelay,
  formatTime,
  grantScopeLabel,
  initialTheme,
  isActive,
  isBusy,
  knownConnectionState,
  nextPollDelay,
  normalizeWorkerUrl,
  platformWords,
  pushActivity,
  riskLabel,
  riskLevel,
  rootsMetric,
  shortDigest,
  shortenPath,
  signInFailureText,
  splitLastComponent,
  statusSentence,
  securityMetric,
  commandFooter,
  mergeTrustList,
  toggleTheme,
} from "./helpers";
import {
  PREVIEW_CONNECT_MS,
  PREVIEW_FLOW,
  PREVIEW_LOGIN,
  PREVIEW_SIGN_IN_MS,
  initialView,
  nextPreviewRoot,
  previewActivity,
  previewEntry,
  previewTrustList,
  previewView,
} from "./preview";
import { PERMISSION_GROUPS, SANDBOX_SCOPES, TRUST_MODES } from "./texts";
import type { ActivityEvent, AppViewState, DeviceFlow, PendingApproval, WorkspaceTrustView } from "./types";

const THEME_KEY = "vorlanthe_theme";
const COPY_MARK_MS = 2000;

const ICON_DEFAULTS = { size: 18, weight: "regular", "aria-hidden": true, focusable: "false" } as const;

const ACTIVITY_ICONS: Record<string, Icon> = {
  error: WarningCircle,
  read: FileText,
  list: FolderOpen,
  search: MagnifyingGlass,
  stat: Info,
  write: PencilSimple,
  rollback: ArrowUUpLeft,
};

const KINDS = ["info", "error", "read", "list", "search", "stat", "write", "rollback"];
const RISK_LEVELS = ["low", "medium", "high"];
const POLICIES = ["allow", "ask", "deny"];

// Words from the core become class names only when they are known ones.
function oneOf(word: string, known: string[], otherwise: string): string {
  return known.includes(word) ? word : otherwise;
}

function kindClass(kind: string): string {
  return oneOf(kind, KINDS, "other");
}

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

// A path, or a label ending in one, on one line: the front gives way with an ellipsis, the last
// component stays whole.
function PathText({ text, title, className }: { text: string; title?: string; className: string }) {
  const [head, tail] = splitLastComponent(text);
  return (
    <span className={`path-text ${className}`} title={title}>
      {head ? <span className="path-head">{head}</span> : null}
      <span className="path-tail">{tail}</span>
    </span>
  );
}

// Running text wraps a long path after a folder separator before it wraps inside a name.
function breakAfterSlashes(text: string): ReactNode {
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

function prefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export default function App() {
  const bridge = useMemo(() => detectHost(), []);
  const api = useMemo(() => (bridge ? hostApi(bridge) : null), [bridge]);
  const preview = api === null;
  const words = useMemo(() => platformWords(navigator.userAgent), []);

  const [theme, setTheme] = useState(() => {
    const first = initialTheme(readStoredTheme(), prefersDark());
    document.documentElement.setAttribute("data-theme", first);
    return first;
  });
  const [view, setViewState] = useState<AppViewState>(() => (preview ? previewView() : initialView()));
  const [trustList, setTrustList] = useState<WorkspaceTrustView[]>(() => (preview ? previewTrustList() : []));
  const [savingId, setSavingId] = useState<string | null>(null);
  const [workerUrlField, setWorkerUrlField] = useState(view.config.worker_url);
  const [deviceNameField, setDeviceNameField] = useState(view.config.device_name);
  const [activity, setActivity] = useState<ActivityEvent[]>(() => (preview ? previewActivity(Date.now()) : []));
  const [deviceFlow, setDeviceFlow] = useState<DeviceFlow | null>(null);
  const [signingIn, setSigningIn] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  // Bumped for each notice that answers the user's own action: that one is brought into view.
  const [noticeAnswer, setNoticeAnswer] = useState(0);
  // Commands sent and not yet answered, by control: their controls stay disabled meanwhile.
  const [pending, setPending] = useState<ReadonlySet<string>>(() => new Set());
  const [codeCopied, setCodeCopied] = useState(false);
  const [idCopied, setIdCopied] = useState(false);

  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Bumped by sign-out and unmount so an answer to an older poll is ignored.
  const pollGeneration = useRef(0);
  const savingRef = useRef<string | null>(null);
  const previewTimers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const copyTimers = useRef<ReturnType<typeof setTimeout>[]>([]);
  const pendingRef = useRef(new Set<string>());
  const pageRef = useRef<HTMLDivElement>(null);
  const noticeRef = useRef<HTMLLIElement>(null);
  const viewAnchor = useRef<ViewAnchor | null>(null);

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

  const cancelPoll = useCallback(() => {
    pollGeneration.current += 1;
    if (pollTimer.current !== null) clearTimeout(pollTimer.current);
    pollTimer.current = null;
  }, []);

  const loadState = useCallback(async () => {
    if (!api) return;
    const state = await api.getState();
    setView(state);
    setWorkerUrlField(state.config.worker_url);
    setDeviceNameField(state.config.device_name);
    setTrustList(await api.listWorkspaceTrustPolicies());
  }, [api, setView]);

  useEffect(() => {
    const timers = previewTimers.current;
    const copies = copyTimers.current;
    if (!api) {
      return () => {
        timers.forEach(clearTimeout);
        copies.forEach(clearTimeout);
      };
    }
    let gone = false;
    const unlisten: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (off) => (gone ? off() : unlisten.push(off)),
        (e) => !gone && setNotice(errorText(e)),
      );
    loadState().catch((e) => !gone && setNotice(errorText(e)));
    keep(api.onState((state) => setView(state)));
    keep(
      api.onActivity((entry) => {
        setActivity((list) => pushActivity(list, entry));
        // A workspace the agent registered gets its trust card at once.
        if (entry.capability === "register_workspace") {
          api.listWorkspaceTrustPolicies().then(
            (list) => !gone && setTrustList((current) => mergeTrustList(list, current, savingRef.current)),
            (e) => !gone && setNotice(errorText(e)),
          );
        }
      }),
    );
    return () => {
      gone = true;
      cancelPoll();
      unlisten.forEach((off) => off());
      copies.forEach(clearTimeout);
    };
  }, [api, loadState, cancelPoll, setView]);

  const state = knownConnectionState(view.connection_state);
  const active = isActive(state);
  const busy = isBusy(state);
  const canConnect = view.authenticated && view.config.allowed_roots.length > 0 && !active;
  const connWords = connectionWords(state);
  const deviceName = deviceLabel(view.config.device_name, words);

  const addPreviewEntry = (message: string) =>
    setActivity((list) => [previewEntry("info", message, Date.now()), ...list]);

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
  const isPending = (key: string) => pending.has(key);

  // --- settings and sign-in ---

  const saveSettings = async (): Promise<void> => {
    const url = normalizeWorkerUrl(workerUrlField);
    if (!api) {
      setView((v) => ({ ...v, config: { ...v.config, worker_url: url, device_name: deviceNameField } }));
      setWorkerUrlField(url);
      showNotice("Settings saved successfully");
      return;
    }
    const saved = await api.saveSettings(url, deviceNameField);
    setView(saved);
    setWorkerUrlField(saved.config.worker_url);
  };

  const onSaveSettings = () => {
    setNotice(null);
    void send("save-settings", saveSettings);
  };

  const schedulePoll = (flow: DeviceFlow, delay: number) => {
    const generation = pollGeneration.current;
    pollTimer.current = setTimeout(() => {
      pollTimer.current = null;
      void poll(flow, delay, generation);
    }, delay);
  };

  const endSignIn = (message: string) => {
    setSigningIn(false);
    setDeviceFlow(null);
    showNotice(message);
  };

  const poll = async (flow: DeviceFlow, delay: number, generation: number) => {
    if (!api) return;
    try {
      const result = await api.pollSignIn(flow.device_code);
      if (generation !== pollGeneration.current) return;
      if (result.status === "authorized") {
        endSignIn(`Signed in as @${result.login ?? ""}`);
        await loadState();
        return;
      }
      if (result.status === "failed") {
        endSignIn(signInFailureText(result));
        return;
      }
      const next = nextPollDelay(delay, result);
      if (next !== "stop") schedulePoll(flow, next);
    } catch (e) {
      if (generation === pollGeneration.current) endSignIn(errorText(e));
    }
  };

  const onSignIn = async () => {
    setSigningIn(true);
    setNotice(null);
    if (!api) {
      setDeviceFlow(PREVIEW_FLOW);
      previewTimers.current.push(
        setTimeout(() => {
          setDeviceFlow(null);
          setSigningIn(false);
          setView((v) => ({ ...v, authenticated: true, config: { ...v.config, github_login: PREVIEW_LOGIN } }));
          showNotice(`Signed in as @${PREVIEW_LOGIN} (Browser Preview)`);
        }, PREVIEW_SIGN_IN_MS),
      );
      return;
    }
    cancelPoll();
    try {
      await saveSettings();
      const flow = await api.startSignIn();
      setDeviceFlow(flow);
      await api.openUrl(flow.verification_uri);
      schedulePoll(flow, firstPollDelay(flow.interval));
    } catch (e) {
      endSignIn(errorText(e));
    }
  };

  const onSignOut = async () => {
    cancelPoll();
    if (!api) {
      previewTimers.current.forEach(clearTimeout);
      previewTimers.current = [];
      setDeviceFlow(null);
      setSigningIn(false);
      setView((v) => ({
        ...v,
        authenticated: false,
        connection_state: "disconnected",
        config: { ...v.config, github_login: null },
      }));
      return;
    }
    void send("sign-out", async () => {
      const next = await api.signOut();
      setDeviceFlow(null);
      setSigningIn(false);
      setView(next);
    });
  };

  const copyText = async (text: string, mark: (on: boolean) => void) => {
    try {
      await navigator.clipboard.writeText(text);
      mark(true);
      copyTimers.current.push(setTimeout(() => mark(false), COPY_MARK_MS));
    } catch (e) {
      showNotice(errorText(e));
    }
  };

  // --- connection ---

  const onConnect = () => {
    setNotice(null);
    if (!api) {
      previewTimers.current.forEach(clearTimeout);
      previewTimers.current = [];
      if (active) {
        setView((v) => ({ ...v, connection_state: "disconnected" }));
        addPreviewEntry("Bridge disconnected");
        return;
      }
      setView((v) => ({ ...v, connection_state: "connecting" }));
      previewTimers.current.push(
        setTimeout(() => {
          setView((v) => ({ ...v, connection_state: "connected" }));
          addPreviewEntry("Bridge connected to remote MCP worker");
        }, PREVIEW_CONNECT_MS),
      );
      return;
    }
    void send("connect", async () => setView(await (active ? api.disconnect() : api.connect())));
  };

  // --- Allowed Roots ---

  const refreshTrust = async () => {
    if (api) setTrustList(await api.listWorkspaceTrustPolicies());
  };

  const onAddRoot = () => {
    if (!api) {
      const path = nextPreviewRoot(view.config.allowed_roots);
      setView((v) => ({ ...v, config: { ...v.config, allowed_roots: [...v.config.allowed_roots, path] } }));
      addPreviewEntry(`Allowed Root added: ${path}`);
      return;
    }
    void send("add-root", async () => {
      const path = await api.pickFolder();
      if (path === null) return;
      setView(await api.addAllowedRoot(path));
      await refreshTrust();
    });
  };

  const onRemoveRoot = (path: string) => {
    if (!api) {
      setView((v) => ({
        ...v,
        config: { ...v.config, allowed_roots: v.config.allowed_roots.filter((r) => r !== path) },
      }));
      addPreviewEntry(`Allowed Root removed: ${path}`);
      return;
    }
    void send(`remove-root:${path}`, async () => {
      setView(await api.removeAllowedRoot(path));
      await refreshTrust();
    });
  };

  // --- approvals, policies, grants, undo ---

  const onRespond = (approval: PendingApproval, decision: string) => {
    if (!api) {
      setView((v) => ({
        ...v,
        pending_approvals: v.pending_approvals.filter((a) => a.approval_id !== approval.approval_id),
      }));
      return;
    }
    void send(`approval:${approval.approval_id}`, async () =>
      setView(await api.respondApproval(approval.approval_id, decision)),
    );
  };

  const onPolicy = (capability: string, policy: string) => {
    if (!api) {
      setView((v) => ({ ...v, config: { ...v.config, permissions: { ...v.config.permissions, [capability]: policy } } }));
      return;
    }
    void send(`policy:${capability}`, async () => setView(await api.setPermissionPolicy(capability, policy)));
  };

  const onRevokeGrant = (grantId: string) => {
    if (!api) {
      setView((v) => ({ ...v, session_grants: v.session_grants.filter((g) => g.id !== grantId) }));
      return;
    }
    void send(`grant:${grantId}`, async () => setView(await api.revokeSessionGrant(grantId)));
  };

  const onRevokeAll = () => {
    if (!api) {
      setView((v) => ({ ...v, session_grants: [] }));
      return;
    }
    void send("grants", async () => setView(await api.revokeAllSessionGrants()));
  };

  const onUndo = (changeId: string) => {
    if (!api) {
      showNotice("Undo simulated");
      return;
    }
    void send(`undo:${changeId}`, async () => {
      setView(await api.rollbackChange(changeId));
      showNotice("Change successfully reverted");
    });
  };

  // --- workspace trust ---

  const replaceTrust = (next: WorkspaceTrustView) =>
    setTrustList((list) => list.map((w) => (w.workspace_id === next.workspace_id ? next : w)));

  const onTrustChange = async (workspaceId: string, change: Partial<Pick<WorkspaceTrustView, "mode" | "sandbox_scope">>) => {
    const before = trustList.find((w) => w.workspace_id === workspaceId);
    if (!before || savingRef.current === workspaceId) return;
    const next = { ...before, ...change };
    if (!api) {
      replaceTrust(next);
      addPreviewEntry(`Trust policy updated: ${next.workspace_name} · ${next.mode} · ${next.sandbox_scope}`);
      return;
    }
    setNotice(null);
    savingRef.current = workspaceId;
    setSavingId(workspaceId);
    replaceTrust(next);
    try {
      replaceTrust(await api.setWorkspaceTrustPolicy(workspaceId, next.mode, next.sandbox_scope));
    } catch (e) {
      replaceTrust(before);
      showNotice(`Trust policy update failed: ${errorText(e)}`);
    } finally {
      if (savingRef.current === workspaceId) {
        savingRef.current = null;
        setSavingId(null);
      }
    }
  };

  // --- rendering ---

  const panelHead = (label: string, heading: string, icon: ReactNode, extra?: ReactNode) => (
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

  const orbIcon = () => {
    if (state === "connected") return <PlugsConnected size={40} weight="duotone" />;
    if (state === "error") return <WarningCircle size={40} weight="duotone" />;
    return <HardDrives size={40} weight="duotone" />;
  };

  const approvalCard = (a: PendingApproval) => {
    const isCommand = a.capability === "run_command";
    const kind = isCommand ? "execution" : a.is_mutation ? "mutation" : "plain";
    const BadgeIcon = isCommand ? TerminalWindow : a.is_mutation ? PencilSimple : ShieldPlus;
    const showCounts = a.added_lines != null || a.removed_lines != null;
    const answering = isPending(`approval:${a.approval_id}`);
    return (
      <article key={a.approval_id} className={`approval-card ${kind}`} data-approval-id={a.approval_id}>
        <div className="approval-head">
          <span className={`approval-badge ${kind}`}>
            <BadgeIcon size={14} weight="bold" />
            <span>{a.tool_name}</span>
          </span>
          <span className="requester">
            <GithubLogo size={14} />
            <span>Authenticated account: @{a.requester_login}</span>
          </span>
        </div>
        {isCommand ? (
          <>
            <div className="approval-alert execution">
              <TerminalWindow />
              <span>This action will spawn a local subprocess on your machine.</span>
            </div>
            <div className="command-box">
              <div className="command-meta">
                <span className={`risk-badge risk-${oneOf(riskLevel(a.risk_level), RISK_LEVELS, "medium")}`}>{riskLabel(a.risk_level)}</span>
                {a.timeout_secs ? <span className="command-timeout">Timeout: {a.timeout_secs}s</span> : null}
              </div>
              <div className="command-line">$ {breakAfterSlashes(a.command_line ? a.command_line : a.target)}</div>
              {a.resolved_binary ? (
                <div className="command-detail">
                  <span className="detail-label">Resolved binary:</span> <span className="mono">{breakAfterSlashes(a.resolved_binary)}</span>
                  {a.binary_size != null ? <span className="size"> ({a.binary_size.toLocaleString()} bytes)</span> : null}
                  {a.binary_sha256 ? (
                    <span className="digest" title={a.binary_sha256}>
                      {" "}
                      [sha256:{shortDigest(a.binary_sha256)}]
                    </span>
                  ) : null}
                </div>
              ) : null}
              {a.cwd ? (
                <div className="command-detail">
                  <span className="detail-label">Working directory:</span> <span className="mono">{breakAfterSlashes(a.cwd)}</span>
                </div>
              ) : null}
            </div>
          </>
        ) : (
          <>
            {a.is_mutation ? (
              <div className="approval-alert mutation">
                <Warning />
                <span>This action will modify your local filesystem.</span>
              </div>
            ) : null}
            <div className="approval-target">
              <span className="detail-label">Requested Target</span>
              <span className="target-text">{breakAfterSlashes(a.target)}</span>
            </div>
            {showCounts ? (
              <div className="line-counts">
                <span className="count-added">+{a.added_lines ?? 0}</span>
                <span className="count-removed">-{a.removed_lines ?? 0}</span>
                <span>lines changed</span>
              </div>
            ) : null}
            {a.diff_preview ? (
              <details className="diff" open>
                <summary>
                  <span>Diff Preview</span>
                  <CaretDown className="caret" size={14} />
                </summary>
                <div className="diff-lines">
                  {diffLines(a.diff_preview).map((line, i) => (
                    <div key={i} className={`diff-line ${line.kind}`}>
                      {line.text}
                    </div>
                  ))}
                </div>
              </details>
            ) : null}
          </>
        )}
        <div className={`approval-actions ${isCommand ? "two" : ""}`}>
          <button type="button" className="btn deny" disabled={answering} onClick={() => onRespond(a, "deny")}>
            <Prohibit />
            <span>Deny</span>
          </button>
          <button type="button" className="btn allow-once" disabled={answering} onClick={() => onRespond(a, "allow_once")}>
            <Check />
            <span>Allow Once</span>
          </button>
          {isCommand ? null : (
            <button
              type="button"
              className="btn allow-session"
              disabled={answering}
              onClick={() => onRespond(a, "allow_session")}
            >
              <ShieldCheck />
              <span>Allow for Session</span>
            </button>
          )}
        </div>
      </article>
    );
  };

  const trustCard = (w: WorkspaceTrustView) => {
    const saving = savingId === w.workspace_id;
    const modeLabel = TRUST_MODES.find((m) => m.mode === w.mode)?.label;
    return (
      <article key={w.workspace_id} className="trust-card" data-workspace-id={w.workspace_id}>
        <div className="trust-head">
          <div className="trust-name">
            <strong>{w.workspace_name}</strong>
            <PathText className="trust-root" text={shortenPath(w.canonical_root)} title={w.canonical_root} />
          </div>
          {saving ? (
            <span className="trust-badge saving">Saving…</span>
          ) : modeLabel ? (
            <span className={`trust-badge mode-${w.mode}`}>{modeLabel}</span>
          ) : null}
        </div>
        <div className="trust-modes" role="group" aria-label={`Trust mode for ${w.workspace_name}`}>
          {TRUST_MODES.map((m) => (
            <button
              key={m.mode}
              type="button"
              className={`trust-mode ${w.mode === m.mode ? "current" : ""}`}
              aria-pressed={w.mode === m.mode}
              disabled={saving}
              onClick={() => void onTrustChange(w.workspace_id, { mode: m.mode })}
            >
              <span className="trust-mode-label">{m.label}</span>
              <span className="trust-mode-desc">{m.description}</span>
            </button>
          ))}
        </div>
        <div className="scope-row">
          <div>
            <span className="scope-title">Authority scope</span>
            <span className="scope-hint">Scope is separate from approval behavior.</span>
          </div>
          <select
            aria-label={`Authority scope for ${w.workspace_name}`}
            value={w.sandbox_scope}
            disabled={saving}
            onChange={(e) => void onTrustChange(w.workspace_id, { sandbox_scope: e.target.value })}
          >
            {SANDBOX_SCOPES.map((s) => (
              <option key={s.scope} value={s.scope}>
                {s.label}
              </option>
            ))}
          </select>
        </div>
        {w.sandbox_scope === "device" ? (
          <div className="note device-note">
            <Warning />
            <span>
              Device scope grants exposed Vorlanthe capabilities across this device, subject to explicit local denies
              and normal OS/user privileges. It does not grant sudo or root.
            </span>
          </div>
        ) : null}
        <div className="note credential-note">
          <Key />
          <span>Credentials stay locally brokered; trust mode does not expose raw secrets to the remote model.</span>
        </div>
      </article>
    );
  };

  const identityBody = () => {
    if (view.authenticated) {
      return (
        <div className="identity-row">
          <UserCircle className="avatar" size={36} weight="duotone" />
          <div className="identity-text">
            <strong className="login">@{view.config.github_login ?? ""}</strong>
            <span className="small-line">
              <LockKey size={13} />
              <span>{words.keychainLine}</span>
            </span>
          </div>
          <span className="verified">
            <CheckCircle size={14} weight="fill" />
            <span>Verified</span>
          </span>
        </div>
      );
    }
    if (deviceFlow) {
      return (
        <div className="device-flow">
          <div className="waiting-bar" aria-hidden="true">
            <span />
          </div>
          <span className="flow-hint">Enter this code in your browser</span>
          <div className="user-code-row">
            <code className="user-code">{deviceFlow.user_code}</code>
            <button
              type="button"
              className="icon-btn"
              title="Copy code"
              aria-label="Copy verification code"
              data-copied={codeCopied}
              onClick={() => void copyText(deviceFlow.user_code, setCodeCopied)}
            >
              {codeCopied ? <Check weight="bold" /> : <Copy />}
            </button>
          </div>
          <span className="flow-wait">Waiting for GitHub OAuth authorization...</span>
        </div>
      );
    }
    return (
      <button type="button" className="btn primary wide sign-in" disabled={signingIn} onClick={() => void onSignIn()}>
        {signingIn ? <span className="spinner" aria-hidden="true" /> : <GithubLogo weight="bold" />}
        <span>{signingIn ? "Opening browser..." : "Sign in with GitHub"}</span>
        {signingIn ? null : <ArrowRight className="trailing" />}
      </button>
    );
  };

  const activityCount = activity.length + (notice ? 1 : 0);

  return (
    <IconContext.Provider value={ICON_DEFAULTS}>
      <div className="page" ref={pageRef}>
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
              onClick={() => setTheme(toggleTheme(theme))}
            >
              {theme === "dark" ? <Sun weight="bold" /> : <MoonStars weight="bold" />}
            </button>
            <div className={`status-chip state-${state}`} role="status" aria-label={`Connection status: ${connWords.chip}`}>
              <span className="dot" aria-hidden="true" />
              <span>{connWords.chip}</span>
            </div>
          </div>
        </header>

        <section className="metrics" aria-label="Quick metrics">
          <div className={`metric ${state === "connected" ? "live" : ""}`}>
            {state === "connected" ? <PlugsConnected weight="duotone" /> : <Link weight="duotone" />}
            <span className="metric-label">Bridge</span>
            <span className="metric-value">{connWords.chip}</span>
          </div>
          <div className="metric">
            <FolderOpen weight="duotone" />
            <span className="metric-label">Folders</span>
            <span className="metric-value">{rootsMetric(view.config.allowed_roots.length)}</span>
          </div>
          <div className="metric">
            <ShieldCheck weight="duotone" />
            <span className="metric-label">Security</span>
            <span className="metric-value">{securityMetric(view.config.permissions)}</span>
          </div>
        </section>

        <section className="card connection-card">
          <span className="kicker">
            <LockKey size={14} weight="bold" />
            <span>Private Outbound Bridge</span>
          </span>
          <div className={`orb state-${state}`} aria-hidden="true">
            <span className="orb-ring" />
            <span className="orb-core">{orbIcon()}</span>
          </div>
          <h2 className="status-title">{connWords.title}</h2>
          <p className="status-sentence">
            {statusSentence(state, view.authenticated, view.config.github_login, deviceName, view.config.worker_url)}
          </p>
          <button
            type="button"
            className={`connect-btn ${active ? "active" : ""} ${busy ? "busy" : ""}`}
            disabled={!(active || canConnect) || isPending("connect")}
            onClick={onConnect}
          >
            {busy ? (
              <span className="spinner" aria-hidden="true" />
            ) : active ? (
              <Power weight="bold" />
            ) : (
              <PlugsConnected weight="bold" />
            )}
            <span>{connWords.button}</span>
          </button>
          {view.authenticated ? null : (
            <span className="connect-hint">
              <LockKey size={14} />
              <span>Sign in with GitHub and add a folder to enable</span>
            </span>
          )}
          {view.last_error ? (
            <div className="last-error" role="alert">
              <WarningCircle />
              <span>{breakAfterSlashes(view.last_error)}</span>
            </div>
          ) : null}
        </section>

        <section className="card panel identity" aria-label="GitHub">
          {panelHead(
            "GitHub",
            "Identity",
            <GithubLogo />,
            view.authenticated ? (
              <button
              type="button"
              className="btn small ghost"
              disabled={isPending("sign-out")}
              onClick={() => void onSignOut()}
            >
                <SignOut />
                <span>Sign out</span>
              </button>
            ) : undefined,
          )}
          {identityBody()}
        </section>

        {view.pending_approvals.length > 0 ? (
          <section className="card panel approvals" aria-label="Action Required">
            {panelHead(
              "Action Required",
              `Pending Approval (${view.pending_approvals.length})`,
              <Hand className="pulse" weight="fill" />,
            )}
            {view.pending_approvals.map(approvalCard)}
          </section>
        ) : null}

        <section className="card panel roots" aria-label="Filesystem">
          {panelHead(
            "Filesystem",
            "Allowed Roots",
            <FolderOpen />,
            <button
              type="button"
              className="icon-btn"
              aria-label="Add folder"
              title="Add folder"
              disabled={isPending("add-root")}
              onClick={onAddRoot}
            >
              <Plus weight="bold" />
            </button>,
          )}
          {view.config.allowed_roots.length === 0 ? (
            <button type="button" className="empty-add" disabled={isPending("add-root")} onClick={onAddRoot}>
              <FolderPlus size={24} weight="duotone" />
              <span className="empty-add-text">
                <strong>Add a project folder</strong>
                <span>Only supported text/code files inside selected roots can be accessed.</span>
              </span>
              <ArrowRight className="trailing" />
            </button>
          ) : (
            <ul className="root-list">
              {view.config.allowed_roots.map((root) => (
                <li key={root} className="root-row">
                  <FolderOpen />
                  <PathText className="root-path" text={shortenPath(root)} title={root} />
                  <button
                    type="button"
                    className="icon-btn danger"
                    aria-label={`Remove ${root}`}
                    title="Remove folder"
                    disabled={isPending(`remove-root:${root}`)}
                    onClick={() => onRemoveRoot(root)}
                  >
                    <Trash />
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>

        <section className="card panel trust" aria-label="Autonomy">
          {panelHead("Autonomy", "Workspace Trust Modes", <ShieldCheck />, <span className="badge">Local only</span>)}
          {trustList.length === 0 ? (
            <div className="empty-text">
              <strong>No registered workspace yet</strong>
              <span>Register a workspace to choose Guarded, Approve for Me, or Full Access for that workspace.</span>
            </div>
          ) : (
            trustList.map(trustCard)
          )}
        </section>

        <details className="card panel disclosure permissions" open>
          <summary>
            <div className="panel-title">
              <span className="section-label">Access Control</span>
              <h2>
                <Sliders />
                <span>Permissions &amp; Policies</span>
              </h2>
            </div>
            <CaretDown className="caret" />
          </summary>
          {PERMISSION_GROUPS.map((group) => (
            <div key={group.label} className={`policy-group ${group.kind}`}>
              <span className="group-label">{group.label}</span>
              {group.rows.map((r) => {
                const stored = view.config.permissions?.[r.capability];
                const value = stored ? stored : group.fallback;
                return (
                  <div key={r.capability} className="policy-row">
                    <div className="policy-text">
                      <span className="policy-label">{r.label}</span>
                      <span className="policy-desc">{r.description}</span>
                    </div>
                    <select
                      className={`policy-select policy-${oneOf(value, POLICIES, "other")}`}
                      aria-label={r.label}
                      data-capability={r.capability}
                      value={value}
                      disabled={isPending(`policy:${r.capability}`)}
                      onChange={(e) => onPolicy(r.capability, e.target.value)}
                    >
                      <option value="allow">Allow</option>
                      <option value="ask">Ask</option>
                      <option value="deny">Deny</option>
                    </select>
                  </div>
                );
              })}
            </div>
          ))}
        </details>

        {view.session_grants.length > 0 ? (
          <section className="card panel grants" aria-label="Temporary Grants">
            {panelHead(
              "Temporary Grants",
              `Session Grants (${view.session_grants.length})`,
              <Clock />,
              <button type="button" className="btn small ghost danger" disabled={isPending("grants")} onClick={onRevokeAll}>
                <Trash />
                <span>Revoke All</span>
              </button>,
            )}
            <ul className="grant-list">
              {view.session_grants.map((g) => (
                <li key={g.id} className="grant-row">
                  <div className="grant-text">
                    <span className="grant-capability">{g.capability}</span>
                    <PathText className="grant-scope" text={grantScopeLabel(g.scope)} title={g.scope?.path ?? undefined} />
                    <span className="grant-note">Active for current connection session</span>
                  </div>
                  <button
                    type="button"
                    className="icon-btn danger"
                    title="Revoke session grant"
                    aria-label="Revoke session grant"
                    disabled={isPending(`grant:${g.id}`) || isPending("grants")}
                    onClick={() => onRevokeGrant(g.id)}
                  >
                    <X weight="bold" />
                  </button>
                </li>
              ))}
            </ul>
          </section>
        ) : null}

        <details className="card panel disclosure settings">
          <summary>
            <div className="panel-title">
              <span className="section-label">Configuration</span>
              <h2>
                <Globe />
                <span>Worker &amp; Device</span>
              </h2>
            </div>
            <CaretDown className="caret" />
          </summary>
          <label className="field">
            <span>Remote MCP Worker URL</span>
            <input
              type="url"
              spellCheck={false}
              autoComplete="off"
              placeholder="https://vorlanthe-worker.example.workers.dev"
              value={workerUrlField}
              onChange={(e) => setWorkerUrlField(e.target.value)}
            />
          </label>
          <label className="field">
            <span>Device Name</span>
            <input
              type="text"
              autoComplete="off"
              placeholder={words.deviceNamePlaceholder}
              value={deviceNameField}
              onChange={(e) => setDeviceNameField(e.target.value)}
            />
          </label>
          <button type="button" className="btn primary wide" disabled={isPending("save-settings")} onClick={onSaveSettings}>
            <FloppyDisk weight="bold" />
            <span>Save settings</span>
          </button>
          <div className="device-id">
            <LockKey size={14} />
            <span className="device-id-text">ID · {view.config.device_id === "" ? "generating..." : view.config.device_id}</span>
            {view.config.device_id !== "" ? (
              <button
                type="button"
                className="icon-btn"
                title="Copy Device ID"
                aria-label="Copy Device ID"
                data-copied={idCopied}
                onClick={() => void copyText(view.config.device_id, setIdCopied)}
              >
                {idCopied ? <Check weight="bold" /> : <Copy />}
              </button>
            ) : null}
          </div>
        </details>

        {activity.length > 0 || notice ? (
          <section className="card panel activity" aria-label="Activity">
            <div className="activity-head">
              <span className="section-label">Activity</span>
              <span className="activity-count">{activityCount}</span>
              <button
                type="button"
                className="btn small ghost"
                onClick={() => {
                  setActivity([]);
                  setNotice(null);
                }}
              >
                <Trash />
                <span>Clear</span>
              </button>
            </div>
            <ul className="activity-list">
              {notice ? (
                <li className="activity-row notice" ref={noticeRef}>
                  <WarningCircle />
                  <span className="activity-message">{breakAfterSlashes(notice)}</span>
                </li>
              ) : null}
              {activity.map((entry) => {
                const KindIcon = ACTIVITY_ICONS[entry.kind] ?? CheckCircle;
                return (
                  <li key={entry.id} className={`activity-row kind-${kindClass(entry.kind)}`}>
                    <KindIcon />
                    <span className="activity-message">{breakAfterSlashes(entry.message)}</span>
                    <span className="activity-time">{formatTime(entry.at)}</span>
                    {entry.change_id ? (
                      <button
                        type="button"
                        className="btn small ghost undo"
                        title="Undo this change"
                        disabled={isPending(`undo:${entry.change_id}`)}
                        onClick={() => onUndo(entry.change_id as string)}
                      >
                        <ArrowUUpLeft />
                        <span>Undo</span>
                      </button>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          </section>
        ) : null}

        <footer className="footer">
          <span>
            <ShieldCheck size={14} />
            <span> Read &amp; Safe Write Authority</span>
          </span>
          <span>{commandFooter(view.config.permissions)}</span>
        </footer>
      </div>
      {/* Always present, so assistive technology announces each new notice. */}
      <div className="visually-hidden" aria-live="polite" aria-atomic="true">
        {notice ?? ""}
      </div>
    </IconContext.Provider>
  );
}
