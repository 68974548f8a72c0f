// The Browser Preview: simulated data and flows when no desktop host is present.
import type { ActivityEvent, AppViewState, DeviceFlow, WorkspaceTrustView } from "./types";
import { DEFAULT_WORKER_URL, initialPolicyTable } from "./texts";

export const PREVIEW_LOGIN = "vorlanthe-dev";
export const PREVIEW_SIGN_IN_MS = 3500;
export const PREVIEW_CONNECT_MS = 1200;

export function initialView(): AppViewState {
  return {
    config: {
      worker_url: DEFAULT_WORKER_URL,
      device_id: "",
      device_name: "",
      allowed_roots: [],
      github_login: null,
      permissions: initialPolicyTable(),
    },
    authenticated: false,
    connection_state: "disconnected",
    last_error: null,
    session_grants: [],
    pending_approvals: [],
    change_history: [],
  };
}

export function previewView(): AppViewState {
  const view = initialView();
  view.config.device_name = "MacBook Pro M3";
  view.config.device_id = "brevantis-mac-92a14";
  view.config.allowed_roots = ["/Users/demo/Developer/projects/vorlanthe", "/Users/demo/Documents/workspace-notes"];
  view.config.github_login = PREVIEW_LOGIN;
  view.authenticated = true;
  return view;
}

export function previewTrustList(): WorkspaceTrustView[] {
  return [
    {
      workspace_id: "ws_demo_vorlanthe",
      workspace_name: "vorlanthe",
      canonical_root: "/Users/demo/Developer/projects/vorlanthe",
      mode: "approve_for_me",
      sandbox_scope: "workspace",
      credential_policy: "local_broker",
    },
  ];
}

let counter = 0;
export function previewEntry(kind: string, message: string, at: number): ActivityEvent {
  counter += 1;
  return { id: `preview-${counter}`, at, kind, message };
}

export function previewActivity(now: number): ActivityEvent[] {
  return [
    previewEntry("read", "read_file: /Users/demo/Developer/projects/vorlanthe/README.md (2.4 KB)", now - 3 * 60_000),
    previewEntry("info", "Bridge session initialized on port 8788", now - 12 * 60_000),
  ];
}

export const PREVIEW_FLOW: DeviceFlow = {
  device_code: "preview-device-code",
  user_code: "VRLN-4821",
  verification_uri: "https://github.com/login/device",
  expires_in: 900,
  interval: 3,
};

const CANDIDATE_ROOTS = [
  "/Users/demo/Developer/experiments/vorlanthe",
  "/Users/demo/Projects/ai-agents",
  "/Users/demo/Documents/workspace-vault",
];

export function nextPreviewRoot(roots: string[]): string {
  return CANDIDATE_ROOTS.find((r) => !roots.includes(r)) ?? `/Users/demo/Projects/folder-${roots.length + 1}`;
}
