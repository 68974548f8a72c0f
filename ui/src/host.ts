// The page's only way to the core: the object the desktop shell injects before any page script.
import type { ActivityEvent, AppViewState, DeviceFlow, PollResult, WorkspaceTrustView } from "./types";

export interface HostBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __VORLANTHE__?: HostBridge;
  }
}

export function detectHost(win: Window = window): HostBridge | null {
  const bridge = win.__VORLANTHE__;
  if (bridge && typeof bridge.invoke === "function" && typeof bridge.listen === "function") return bridge;
  return null;
}

// A malformed event must not take the whole page down: only a whole view state replaces the view.
export function isViewState(value: unknown): value is AppViewState {
  if (!value || typeof value !== "object") return false;
  const v = value as Partial<AppViewState>;
  return (
    !!v.config &&
    typeof v.config === "object" &&
    Array.isArray(v.config.allowed_roots) &&
    Array.isArray(v.session_grants) &&
    Array.isArray(v.pending_approvals)
  );
}

export function isActivityEvent(value: unknown): value is ActivityEvent {
  if (!value || typeof value !== "object") return false;
  const e = value as Partial<ActivityEvent>;
  return typeof e.id === "string" && typeof e.message === "string" && typeof e.kind === "string";
}

// Typed calls of the core's commands (argument names in lower camel case).
export function hostApi(bridge: HostBridge) {
  const call = <T>(command: string, args?: Record<string, unknown>) => bridge.invoke(command, args) as Promise<T>;
  return {
    getState: () => call<AppViewState>("get_state"),
    connect: () => call<AppViewState>("connect"),
    disconnect: () => call<AppViewState>("disconnect"),
    signOut: () => call<AppViewState>("sign_out"),
    startSignIn: () => call<DeviceFlow>("start_sign_in"),
    pollSignIn: (deviceCode: string) => call<PollResult>("poll_sign_in", { deviceCode }),
    saveSettings: (workerUrl: string, deviceName: string) =>
      call<AppViewState>("save_settings", { workerUrl, deviceName }),
    addAllowedRoot: (path: string) => call<AppViewState>("add_allowed_root", { path }),
    removeAllowedRoot: (path: string) => call<AppViewState>("remove_allowed_root", { path }),
    respondApproval: (approvalId: string, decision: string) =>
      call<AppViewState>("respond_approval", { approvalId, decision }),
    rollbackChange: (changeId: string) => call<AppViewState>("rollback_change", { changeId }),
    revokeSessionGrant: (grantId: string) => call<AppViewState>("revoke_session_grant", { grantId }),
    revokeAllSessionGrants: () => call<AppViewState>("revoke_all_session_grants"),
    setPermissionPolicy: (capability: string, policy: string) =>
      call<AppViewState>("set_permission_policy", { capability, policy }),
    listWorkspaceTrustPolicies: () => call<WorkspaceTrustView[]>("list_workspace_trust_policies"),
    setWorkspaceTrustPolicy: (workspaceId: string, mode: string, sandboxScope: string) =>
      call<WorkspaceTrustView>("set_workspace_trust_policy", { workspaceId, mode, sandboxScope }),
    // One directory; a cancel or several paths give null.
    pickFolder: async (): Promise<string | null> => {
      const picked = await bridge.invoke("plugin:dialog|open", {
        directory: true,
        multiple: false,
        title: "Choose an Allowed Root",
      });
      if (typeof picked === "string") return picked;
      if (Array.isArray(picked) && picked.length === 1 && typeof picked[0] === "string") return picked[0];
      return null;
    },
    openUrl: (url: string) => bridge.invoke("plugin:opener|open_url", { url }),
    onState: (handler: (view: AppViewState) => void) =>
      bridge.listen("bridge-state", (payload) => {
        if (isViewState(payload)) handler(payload);
      }),
    onActivity: (handler: (entry: ActivityEvent) => void) =>
      bridge.listen("bridge-activity", (payload) => {
        if (isActivityEvent(payload)) handler(payload);
      }),
  };
}

export type HostApi = ReturnType<typeof hostApi>;
