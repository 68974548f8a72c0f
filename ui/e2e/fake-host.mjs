// A scripted desktop host, injected before the page loads. Each command answers from its queue of
// steps ({resolve}, {reject} or {hold}); the last step repeats. Calls and listens are recorded.
export function installFakeHost(script) {
  const queues = {};
  for (const [command, steps] of Object.entries(script.commands ?? {})) {
    queues[command] = Array.isArray(steps) ? [...steps] : [steps];
  }
  const listeners = {};
  const held = [];
  const calls = [];
  const host = {
    calls,
    held,
    emit(event, payload) {
      for (const handler of listeners[event] ?? []) handler(payload);
    },
    // Settles the oldest held call of a command.
    release(command, step) {
      const index = held.findIndex((h) => h.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [call] = held.splice(index, 1);
      if ("reject" in step) call.reject(step.reject);
      else call.resolve(structuredClone(step.resolve));
    },
    listenerCount(event) {
      return (listeners[event] ?? []).length;
    },
  };
  window.__fakeHost = host;
  window.__VORLANTHE__ = {
    invoke(command, args) {
      calls.push({ command, args: args === undefined ? null : structuredClone(args) });
      const queue = queues[command];
      if (!queue || queue.length === 0) return Promise.reject(`Command ${command} not found`);
      const step = queue.length > 1 ? queue.shift() : queue[0];
      if ("hold" in step) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      if ("reject" in step) return Promise.reject(step.reject);
      return Promise.resolve(structuredClone(step.resolve));
    },
    listen(event, handler) {
      calls.push({ command: "listen", args: { event } });
      (listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = listeners[event].filter((h) => h !== handler);
      });
    },
  };
}

export const POLICIES = Object.fromEntries(
  [
    "get_device_info", "list_directory", "search_files", "stat_file", "read_file", "create_directory",
    "create_file", "write_file", "patch_file", "run_command", "get_workspace_authority", "list_workspaces",
    "inspect_workspace", "register_workspace", "start_task", "get_task_state", "pause_task", "resume_task",
    "finish_task", "abandon_task", "get_task_history", "list_tasks", "create_checkpoint", "get_checkpoint",
    "list_checkpoints", "resume_workspace", "remember_memory", "promote_memory", "recall_memory",
    "search_memories", "forget_memory", "list_memories", "build_context", "set_retention_policy",
    "get_retention_policy", "plan_retention", "execute_retention", "list_retention_runs", "get_retention_run",
    "inspect_tombstones", "get_governance_audit",
  ].map((c) => [c, ["create_directory", "create_file", "write_file", "patch_file", "run_command", "register_workspace"].includes(c) ? "ask" : "allow"]),
);

export function viewState(overrides = {}) {
  const { config = {}, ...rest } = overrides;
  return {
    config: {
      worker_url: "http://localhost:8788",
      device_id: "dev-1b2c3d4e",
      device_name: "",
      allowed_roots: [],
      github_login: null,
      permissions: POLICIES,
      ...config,
    },
    authenticated: false,
    connection_state: "disconnected",
    last_error: null,
    session_grants: [],
    pending_approvals: [],
    change_history: [],
    ...rest,
  };
}

export function signedIn(overrides = {}) {
  const { config = {}, ...rest } = overrides;
  return viewState({
    authenticated: true,
    config: { github_login: "octo", device_name: "build-box", allowed_roots: ["/home/octo/src/app"], ...config },
    ...rest,
  });
}

export function trustView(overrides = {}) {
  return {
    workspace_id: "ws_1",
    workspace_name: "app",
    canonical_root: "/home/octo/src/app",
    mode: "guarded",
    sandbox_scope: "workspace",
    credential_policy: "local_broker",
    ...overrides,
  };
}

const NULL_APPROVAL = {
  diff_preview: null,
  added_lines: null,
  removed_lines: null,
  change_size_bytes: null,
  command_line: null,
  resolved_binary: null,
  binary_sha256: null,
  binary_size: null,
  binary_mtime: null,
  binary_inode: null,
  cwd: null,
  risk_level: null,
  timeout_secs: null,
};

export function approval(overrides = {}) {
  return {
    approval_id: "ap-1",
    request_id: "req-1",
    capability: "write_file",
    tool_name: "write_file",
    target: "/home/octo/src/app/README.md",
    scope: { type: "exact_path", path: "/home/octo/src/app/README.md" },
    requester_login: "octo",
    ...NULL_APPROVAL,
    is_mutation: true,
    created_at: 1765843200000,
    ...overrides,
  };
}

export function entry(n, overrides = {}) {
  return { id: `e-${n}`, at: 1765843200000 + n * 1000, kind: "info", message: `entry ${n}`, ...overrides };
}
