// The records the core sends the page (view state, activity entries, trust views, sign-in records).

export type ConnectionState = "disconnected" | "connecting" | "connected" | "reconnecting" | "error";
export type Policy = "allow" | "ask" | "deny";
export type TrustModeWord = "guarded" | "approve_for_me" | "full_access";
export type SandboxScopeWord = "workspace" | "allowed_roots" | "device";

export interface AppConfig {
  worker_url: string;
  device_id: string;
  device_name: string;
  allowed_roots: string[];
  github_login: string | null;
  permissions: Record<string, string>;
}

export interface GrantScope {
  type: string;
  path?: string;
}

export interface SessionGrant {
  id: string;
  capability: string;
  scope: GrantScope;
  created_at: number;
  approved_constituents?: string[];
}

export interface PendingApproval {
  approval_id: string;
  request_id: string;
  capability: string;
  tool_name: string;
  target: string;
  scope: GrantScope;
  requester_login: string;
  diff_preview: string | null;
  added_lines: number | null;
  removed_lines: number | null;
  change_size_bytes: number | null;
  command_line: string | null;
  resolved_binary: string | null;
  binary_sha256: string | null;
  binary_size: number | null;
  binary_mtime: number | null;
  binary_inode: number | null;
  cwd: string | null;
  risk_level: string | null;
  timeout_secs: number | null;
  is_mutation: boolean;
  created_at: number;
}

export interface ChangeRecord {
  change_id: string;
  tool: string;
  path: string;
  before_sha256: string | null;
  after_sha256: string | null;
  backup_file: string | null;
  added_lines: number;
  removed_lines: number;
  created_at: number;
}

export interface AppViewState {
  config: AppConfig;
  authenticated: boolean;
  connection_state: ConnectionState | string;
  last_error: string | null;
  session_grants: SessionGrant[];
  pending_approvals: PendingApproval[];
  change_history: ChangeRecord[];
}

export interface ActivityEvent {
  id: string;
  at: number;
  kind: string;
  message: string;
  capability?: string;
  target?: string;
  change_id?: string;
}

export interface WorkspaceTrustView {
  workspace_id: string;
  workspace_name: string;
  canonical_root: string;
  mode: string;
  sandbox_scope: string;
  credential_policy: string;
}

export interface DeviceFlow {
  device_code: string;
  user_code: string;
  verification_uri: string;
  expires_in: number;
  interval: number;
}

export interface PollResult {
  status: string;
  login?: string | null;
  name?: string | null;
  interval?: number | null;
  error?: string | null;
  description?: string | null;
}
