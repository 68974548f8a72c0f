// Scripted hosts that show the page's busiest screens, shared by the Chromium screenshots and the
// real window's (tests/e2e/page_look_e2e.py runs this file with node to get them as JSON).
import { POLICIES, approval, entry, signedIn, trustView, viewState } from "./fake-host.mjs";

const LONG_ROOT = "/home/octo/src/monorepo/packages/frontend-dashboard";

const busy = {
  commands: {
    get_state: {
      resolve: signedIn({
        connection_state: "connected",
        config: {
          device_name: "",
          allowed_roots: ["/home/octo/src/app", LONG_ROOT, "/home/octo/src/a-rather-long-folder-name/with/nested/levels"],
        },
        pending_approvals: [
          approval({
            approval_id: "ap-cmd",
            capability: "run_command",
            tool_name: "run_command",
            target: "cargo",
            command_line: "cargo test --workspace --all-features -- --nocapture",
            resolved_binary: "/home/octo/.cargo/bin/cargo",
            binary_size: 14712832,
            binary_sha256: "9f2c4e1ab03d5e6f7a8b9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f",
            cwd: "/home/octo/src/app",
            risk_level: "high",
            timeout_secs: 120,
            is_mutation: false,
          }),
          approval({
            target: `${LONG_ROOT}/src/components/settings/NotificationPreferences.tsx`,
            diff_preview:
              "--- a/README.md\n+++ b/README.md\n@@ -1,3 +1,3 @@\n # App\n-Old description of the app\n+New description of the app, with a much longer line that has to wrap somewhere\n More text",
            added_lines: 1,
            removed_lines: 1,
          }),
        ],
        session_grants: [
          { id: "g-1", capability: "patch_file", scope: { type: "directory", path: "/home/octo/src/app/src/components/forms" }, created_at: 1 },
          { id: "g-2", capability: "write_file", scope: { type: "directory", path: `${LONG_ROOT}/src` }, created_at: 2 },
        ],
      }),
    },
    list_workspace_trust_policies: {
      resolve: [
        trustView({ sandbox_scope: "device", mode: "full_access" }),
        trustView({ workspace_id: "ws_2", workspace_name: "frontend-dashboard", canonical_root: LONG_ROOT }),
      ],
    },
  },
};

const busyActivity = [
  entry(1, { kind: "info", message: "Bridge session initialized on port 8788" }),
  entry(2, { kind: "read", message: "read_file: /home/octo/src/app/README.md (2.4 KB)" }),
  entry(3, { kind: "error", message: "Invalid JSON payload: expected value at line 1 column 1" }),
  entry(4, { kind: "write", message: "patch_file: /home/octo/src/app/src/components/forms/LoginForm.tsx (+12 -3)", change_id: "c1" }),
];

// Policies with every file change at `files` and run_command at `commands`.
const changePolicies = (files, commands) => ({
  ...POLICIES,
  create_directory: files,
  create_file: files,
  patch_file: files,
  write_file: files,
  run_command: commands,
});

// Every change denied: "Read-only" and "Shell disabled" are true.
const fault = {
  commands: {
    get_state: {
      resolve: signedIn({
        connection_state: "error",
        last_error: "WebSocket error: Connection refused (os error 111) while connecting to wss://worker.example.dev/api/device/ws",
        config: { allowed_roots: [], permissions: changePolicies("deny", "deny") },
      }),
    },
    list_workspace_trust_policies: { resolve: [] },
  },
};

// Connecting over TLS to a Worker of the user's own host, with commands allowed.
const connecting = {
  commands: {
    get_state: {
      resolve: signedIn({
        connection_state: "connecting",
        config: { worker_url: "https://bridge.internal.example.com/mcp", permissions: changePolicies("deny", "allow") },
      }),
    },
    list_workspace_trust_policies: { resolve: [trustView()] },
  },
};

const signingIn = {
  commands: {
    get_state: { resolve: viewState() },
    list_workspace_trust_policies: { resolve: [] },
    save_settings: { resolve: viewState() },
    start_sign_in: {
      resolve: { device_code: "dc", user_code: "WDJB-MJHT", verification_uri: "https://github.com/login/device", expires_in: 900, interval: 5 },
    },
    "plugin:opener|open_url": { resolve: null },
    poll_sign_in: { hold: true },
  },
};

// `script` is the host's script (none: the Browser Preview); `activity` entries arrive as events;
// `press` names a button pressed before the shot; `ready` is a selector that shows the scene is there.
export const scenes = [
  { name: "preview", ready: ".trust-card" },
  { name: "sign-in", script: signingIn, press: "Sign in with GitHub", ready: ".user-code" },
  { name: "busy", script: busy, activity: busyActivity, ready: ".approval-card" },
  { name: "fault", script: fault, ready: ".orb.state-error" },
  { name: "connecting", script: connecting, ready: ".orb.state-connecting" },
];
