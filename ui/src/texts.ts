// Fixed text tables of the page: connection words, trust modes, scopes and the permission panel.
import type { ConnectionState, Policy } from "./types";

export interface ConnectionWords {
  chip: string;
  title: string;
  button: string;
}

export const CONNECTION_WORDS: Record<ConnectionState, ConnectionWords> = {
  connected: { chip: "Live", title: "Connected", button: "Disconnect Bridge" },
  connecting: { chip: "Linking", title: "Connecting", button: "Connecting..." },
  reconnecting: { chip: "Retrying", title: "Reconnecting", button: "Reconnecting..." },
  error: { chip: "Fault", title: "Connection error", button: "Connect to Bridge" },
  disconnected: { chip: "Idle", title: "Disconnected", button: "Connect to Bridge" },
};

export const TRUST_MODES = [
  { mode: "guarded", label: "Guarded", description: "Ask when local policy requires approval." },
  {
    mode: "approve_for_me",
    label: "Approve for Me",
    description: "Automatically approve routine developer work; ask on risk or boundary.",
  },
  {
    mode: "full_access",
    label: "Full Access",
    description: "Keep working without operation approval prompts inside this scope.",
  },
] as const;

export const SANDBOX_SCOPES = [
  { scope: "workspace", label: "Workspace" },
  { scope: "allowed_roots", label: "Allowed Roots" },
  { scope: "device", label: "Device" },
] as const;

export interface PermissionRow {
  capability: string;
  label: string;
  description: string;
}

export interface PermissionGroup {
  label: string;
  fallback: Policy;
  kind: "plain" | "mutation" | "execution";
  rows: PermissionRow[];
}

const row = (capability: string, label: string, description: string): PermissionRow => ({
  capability,
  label,
  description,
});

export const PERMISSION_GROUPS: PermissionGroup[] = [
  {
    label: "Read-Only Access",
    fallback: "allow",
    kind: "plain",
    rows: [
      row("get_device_info", "Device Info", "Inspect OS, arch, version, and roots"),
      row("list_directory", "List Directory", "Browse files and subdirectories"),
      row("search_files", "Search Files", "Find files matching substring or glob"),
      row("stat_file", "File Metadata", "Inspect file size and timestamps"),
      row("read_file", "Read Files", "Read UTF-8 source and text files"),
    ],
  },
  {
    label: "File Mutation Access",
    fallback: "ask",
    kind: "mutation",
    rows: [
      row("create_directory", "Create Directory", "Create directories natively inside the active authority scope"),
      row("patch_file", "Patch Files", "Apply targeted validated edits to existing files"),
      row("write_file", "Write Files", "Replace full contents of existing files"),
      row("create_file", "Create Files", "Create new UTF-8 files in allowed directories"),
    ],
  },
  {
    label: "Command Execution Access",
    fallback: "ask",
    kind: "execution",
    rows: [row("run_command", "Run Command", "Execute local CLI commands inside allowed directories")],
  },
  {
    label: "Developer Workspace Access",
    fallback: "ask",
    kind: "plain",
    rows: [
      row("list_workspaces", "List Workspaces", "List registered project workspaces and metadata"),
      row("inspect_workspace", "Inspect Workspace", "Inspect live git status, manifests, and stack tags"),
      row("register_workspace", "Register Workspace", "Register new project workspace for persistence"),
    ],
  },
  {
    label: "Task Lifecycle & Journal Access",
    fallback: "ask",
    kind: "plain",
    rows: [
      row("start_task", "Start Task", "Initiate a bounded task session in a workspace"),
      row("get_task_state", "Get Task State", "Inspect active task metadata, health, and status"),
      row("pause_task", "Pause Task", "Pause an in-progress task session"),
      row("resume_task", "Resume Task", "Resume a paused task session"),
      row("finish_task", "Finish Task", "Complete a task with client outcome and summary"),
      row("abandon_task", "Abandon Task", "Abandon a task session with optional reason"),
      row("get_task_history", "Get Task History", "Query append-only event journal timeline"),
      row("list_tasks", "List Tasks", "List tasks recorded for a workspace"),
      row("create_checkpoint", "Create Checkpoint", "Capture point-in-time DevState and journal boundary"),
      row("get_checkpoint", "Get Checkpoint", "Retrieve a specific checkpoint by ID"),
      row("list_checkpoints", "List Checkpoints", "List checkpoint timeline for a task"),
      row("resume_workspace", "Resume Workspace", "Inspect workspace recon state, anchor checkpoint, delta, and drift"),
    ],
  },
  {
    label: "Shared Workspace Memory",
    fallback: "allow",
    kind: "plain",
    rows: [
      row("remember_memory", "Remember Memory", "Store architectural decisions, conventions, and task lessons"),
      row(
        "promote_memory",
        "Promote Memory",
        "Promote candidate memories to active status with immutable supersede versioning",
      ),
      row("recall_memory", "Recall Memory", "Retrieve specific memories by ID or key"),
      row("search_memories", "Search Memories", "Search memories by query substring, category, and tags"),
      row("forget_memory", "Forget Memory", "Archive (soft-delete) outdated memories with a reason"),
      row("list_memories", "List Memories", "List active workspace memories with timeline pagination"),
      row(
        "build_context",
        "Build Context",
        "Compile budget-aware prompts combining dev state, active task, memories, and instructions",
      ),
    ],
  },
];

const ASK_BY_DEFAULT = [
  "create_directory",
  "create_file",
  "patch_file",
  "write_file",
  "run_command",
  "register_workspace",
  "remember_memory",
  "promote_memory",
  "forget_memory",
  "set_retention_policy",
];
const ALLOW_BY_DEFAULT = [
  "get_device_info",
  "list_directory",
  "search_files",
  "stat_file",
  "read_file",
  "list_workspaces",
  "inspect_workspace",
  "start_task",
  "get_task_state",
  "pause_task",
  "resume_task",
  "finish_task",
  "abandon_task",
  "get_task_history",
  "list_tasks",
  "create_checkpoint",
  "get_checkpoint",
  "list_checkpoints",
  "resume_workspace",
  "recall_memory",
  "search_memories",
  "list_memories",
  "build_context",
  "get_retention_policy",
  "plan_retention",
  "list_retention_runs",
  "get_retention_run",
];

// Shown until the core's first answer, which always carries every capability.
export function initialPolicyTable(): Record<string, string> {
  const table: Record<string, string> = {};
  for (const c of ASK_BY_DEFAULT) table[c] = "ask";
  for (const c of ALLOW_BY_DEFAULT) table[c] = "allow";
  return table;
}

export const DEFAULT_WORKER_URL = "http://localhost:8788";
