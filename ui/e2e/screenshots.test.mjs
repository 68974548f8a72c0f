// Full-page screenshots at the window's minimum, start and a wide width, in both themes.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { launch, noBrowser, openPage, requireDist, serve, shotDir } from "./support.mjs";
import { approval, entry, signedIn, trustView, viewState } from "./fake-host.mjs";

let server;
let browser;
before(async () => {
  if (noBrowser) return;
  requireDist();
  server = await serve();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

const busyHost = {
  commands: {
    get_state: {
      resolve: signedIn({
        connection_state: "connected",
        config: { device_name: "", allowed_roots: ["/home/octo/src/app", "/home/octo/src/a-rather-long-folder-name/with/nested/levels"] },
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
            diff_preview: "--- a/README.md\n+++ b/README.md\n@@ -1,3 +1,3 @@\n # App\n-Old description of the app\n+New description of the app, with a much longer line that has to wrap somewhere\n More text",
            added_lines: 1,
            removed_lines: 1,
          }),
        ],
        session_grants: [
          { id: "g-1", capability: "patch_file", scope: { type: "directory", path: "/home/octo/src/app/src/components/forms" }, created_at: 1 },
        ],
      }),
    },
    list_workspace_trust_policies: {
      resolve: [trustView({ sandbox_scope: "device", mode: "full_access" }), trustView({ workspace_id: "ws_2", workspace_name: "docs", canonical_root: "/home/octo/docs" })],
    },
  },
};

const fault = {
  commands: {
    get_state: {
      resolve: signedIn({
        connection_state: "error",
        last_error: "WebSocket error: Connection refused (os error 111) while connecting to wss://worker.example.dev/api/device/ws",
        config: { allowed_roots: [] },
      }),
    },
    list_workspace_trust_policies: { resolve: [] },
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

const scenes = [
  { name: "preview" },
  { name: "sign-in", script: signingIn },
  { name: "busy", script: busyHost, activity: true },
  { name: "fault", script: fault },
];

test("screenshots at 420, 460 and 800 px in both themes", { skip: noBrowser }, async () => {
  const dir = shotDir();
  for (const scene of scenes) {
    for (const theme of ["light", "dark"]) {
      for (const width of [420, 460, 800]) {
        const { page, emit, errors } = await openPage(browser, server.origin, {
          script: scene.script,
          init: { fn: (t) => localStorage.setItem("vorlanthe_theme", t), arg: theme },
        });
        await page.setViewportSize({ width, height: 720 });
        await page.emulateMedia({ reducedMotion: "reduce" });
        if (scene.activity) {
          await emit("bridge-activity", entry(1, { kind: "read", message: "read_file: /home/octo/src/app/README.md (2.4 KB)" }));
          await emit("bridge-activity", entry(2, { kind: "error", message: "Invalid JSON payload: expected value at line 1 column 1" }));
          await emit("bridge-activity", entry(3, { kind: "write", message: "patch_file: /home/octo/src/app/src/components/forms/LoginForm.tsx (+12 -3)", change_id: "c1" }));
          await page.locator(".activity").waitFor();
        }
        if (scene.name === "sign-in") {
          await page.getByRole("button", { name: "Sign in with GitHub" }).click();
          await page.locator(".user-code").waitFor();
        }
        if (scene.name === "fault") await page.locator(".status-chip", { hasText: "Fault" }).waitFor();
        if (scene.name === "busy") await page.locator(".approval-card").first().waitFor();
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        // Nothing may stick out sideways at any width.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${scene.name} ${theme} ${width}: ${overflow}px wider than the window`);
        const column = await page.locator(".page").boundingBox();
        assert.equal(Math.round(column.width), Math.min(width, 480), `${scene.name} ${width}: column width`);
        const clipped = await page.evaluate(() =>
          [...document.querySelectorAll("button")]
            .filter((b) => b.offsetParent !== null && b.scrollWidth > b.clientWidth + 1)
            .map((b) => b.innerText),
        );
        assert.deepEqual(clipped, [], `${scene.name} ${theme} ${width}: buttons whose label runs out`);
        const file = join(dir, `${scene.name}-${theme}-${width}.png`);
        await page.screenshot({ path: file, fullPage: true });
        assert.ok(existsSync(file));
        assert.deepEqual(errors, []);
        await page.close();
      }
    }
  }
});
