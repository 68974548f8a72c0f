// The page against a scripted desktop host: commands, events, flows and literal rendering.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, noBrowser, requireDist, serve, withPage, withTab } from "./support.mjs";
import { POLICIES, approval, entry, signedIn, trustView, viewState } from "./fake-host.mjs";
import { layoutFaults } from "./layout.mjs";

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

const text = (page, selector) => page.locator(selector).innerText();
const noticeText = (page) => text(page, ".activity-row.notice .activity-message");

describe("start", { skip: noBrowser }, () => {
  test("calls get_state first, then the trust list, and subscribes to both events", async () => {
    const state = signedIn({ config: { worker_url: "https://w.example.dev", device_name: "build-box" } });
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: { resolve: state },
          list_workspace_trust_policies: { resolve: [trustView()] },
        },
      },
    }, async ({ page, commands, calls, requests }) => {
      await page.locator(".trust-card").waitFor();
      const list = await calls();
      assert.equal(list[0].command, "get_state");
      const names = await commands();
      assert.ok(names.indexOf("list_workspace_trust_policies") > names.indexOf("get_state"));
      assert.deepEqual(
        list.filter((c) => c.command === "listen").map((c) => c.args.event),
        ["bridge-state", "bridge-activity"],
      );
      assert.equal(names.filter((n) => n !== "listen").length, 2);
      assert.equal(await text(page, "h1"), "build-box");
      assert.equal(await page.getByLabel("Remote MCP Worker URL").inputValue(), "https://w.example.dev");
      assert.equal(await page.getByLabel("Device Name").inputValue(), "build-box");
      assert.equal(await page.locator(".activity").count(), 0, "no Activity section at start");
      assert.ok(requests.every((u) => u.startsWith(server.origin)), `only the page's own files: ${requests}`);
    });
  });

  test("a failed start shows the error as the notice and keeps the initial view", async () => {
    await withPage(browser, server.origin, {
      script: { commands: { get_state: { reject: "App state is unavailable" } } },
    }, async ({ page }) => {
      await page.locator(".activity-row.notice").waitFor();
      assert.equal(await noticeText(page), "App state is unavailable");
      assert.equal(await page.evaluate(() => window.scrollY), 0, "a notice the user did not ask for leaves the view");
      assert.equal(await text(page, "h1"), "This computer");
      assert.equal(await text(page, ".status-chip"), "Idle");
      assert.equal(await page.locator(".device-id-text").textContent(), "ID · generating...");
    });
  });
});

describe("events", { skip: noBrowser }, () => {
  test("bridge-state replaces the view but leaves the fields being edited", async () => {
    await withPage(browser, server.origin, {
      script: {
        commands: { get_state: { resolve: signedIn() }, list_workspace_trust_policies: { resolve: [] } },
      },
    }, async ({ page, emit }) => {
      await page.locator(".status-chip", { hasText: "Idle" }).waitFor();
      await page.locator(".settings summary").click();
      const url = page.getByLabel("Remote MCP Worker URL");
      await url.fill("https://typing.example.dev/partial");
      await emit(
        "bridge-state",
        signedIn({
          connection_state: "error",
          last_error: "Remote WebSocket closed",
          config: { worker_url: "https://other.example.dev", device_name: "" },
        }),
      );
      await page.locator(".status-chip", { hasText: "Fault" }).waitFor();
      await emit("bridge-state", { connection_state: "connected" });
      await emit("bridge-activity", { message: 5 });
      assert.equal(await text(page, ".status-chip"), "Fault", "a malformed event is ignored");
      assert.equal(await page.locator(".activity").count(), 0);
      assert.equal(await url.inputValue(), "https://typing.example.dev/partial");
      assert.equal(await text(page, ".status-title"), "Connection error");
      assert.equal(await text(page, ".last-error"), "Remote WebSocket closed");
      assert.equal(await page.locator(".orb.state-error").count(), 1);
      assert.equal(await text(page, "h1"), "This computer");
      const connect = page.locator(".connect-btn");
      assert.equal(await connect.innerText(), "Connect to Bridge");
      assert.ok(await connect.isEnabled());
      assert.equal(await page.getByRole("status").getAttribute("aria-label"), "Connection status: Fault");
      await emit("bridge-state", signedIn({ connection_state: "connected" }));
      await page.locator(".status-chip", { hasText: "Live" }).waitFor();
      assert.equal(await text(page, ".status-sentence"), "@octo · build-box is active on the MCP bridge.");
      assert.equal(await text(page, ".connect-btn"), "Disconnect Bridge");
    });
  });

  test("bridge-activity keeps the eight newest entries and offers Undo for changes", async () => {
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: { resolve: signedIn() },
          list_workspace_trust_policies: { resolve: [] },
          rollback_change: [
            { resolve: signedIn() },
            { reject: "ROLLBACK_CONFLICT: File was modified locally since this change was made. Undo aborted to protect local edits." },
          ],
        },
      },
    }, async ({ page, emit, calls }) => {
      await page.locator(".status-chip", { hasText: "Idle" }).waitFor();
      for (let n = 1; n <= 9; n++) {
        const extra = n === 9 ? { kind: "write", change_id: "chg-9", message: "write_file: /home/octo/src/app/a.ts" } : {};
        await emit("bridge-activity", entry(n, extra));
      }
      const rows = page.locator(".activity-row");
      await page.locator(".activity-row.kind-write").waitFor();
      assert.equal(await rows.count(), 8);
      assert.equal(await rows.first().locator(".activity-message").innerText(), "write_file: /home/octo/src/app/a.ts");
      assert.equal(await rows.last().locator(".activity-message").innerText(), "entry 2");
      assert.equal(await text(page, ".activity-count"), "8");

      await page.getByRole("button", { name: "Undo" }).click();
      await page.locator(".activity-row.notice").waitFor();
      assert.equal(await noticeText(page), "Change successfully reverted");
      assert.equal(await text(page, ".activity-count"), "9");
      assert.deepEqual((await calls()).filter((c) => c.command === "rollback_change")[0].args, { changeId: "chg-9" });

      await page.getByRole("button", { name: "Undo" }).click();
      await page.locator(".activity-row.notice", { hasText: "ROLLBACK_CONFLICT" }).waitFor();
      assert.equal(await page.getByRole("button", { name: "Undo" }).count(), 1, "the entry keeps its button");

      await page.getByRole("button", { name: "Clear" }).click();
      assert.equal(await page.locator(".activity").count(), 0);
    });
  });
});

describe("sign-in", { skip: noBrowser }, () => {
  const flow = {
    device_code: "dc-123",
    user_code: "WDJB-MJHT",
    verification_uri: "https://github.com/login/device",
    expires_in: 900,
    interval: 2,
  };

  test("saves settings, opens the page and polls at the pace the Worker sets", async () => {
    await withPage(browser, server.origin, {
      clock: new Date("2026-12-15T12:00:00Z"),
      script: {
        commands: {
          get_state: [{ resolve: viewState() }, { resolve: signedIn() }],
          list_workspace_trust_policies: { resolve: [] },
          save_settings: { resolve: viewState({ config: { worker_url: "https://w.example.dev/base" } }) },
          start_sign_in: { resolve: flow },
          "plugin:opener|open_url": { resolve: null },
          poll_sign_in: [
            { resolve: { status: "authorization_pending" } },
            { resolve: { status: "slow_down", interval: null } },
            { resolve: { status: "slow_down", interval: 7 } },
            { resolve: { status: "authorized", login: "octo" } },
          ],
        },
      },
    }, async ({ page, calls }) => {
      await page.locator(".settings summary").click();
      await page.getByLabel("Remote MCP Worker URL").fill("  https://w.example.dev/base//  ");
      await page.getByLabel("Device Name").fill("build-box");
      await page.getByRole("button", { name: "Sign in with GitHub" }).click();
      await page.locator(".user-code", { hasText: "WDJB-MJHT" }).waitFor();

      const polls = async () => (await calls()).filter((c) => c.command === "poll_sign_in").length;
      const list = await calls();
      const order = list.map((c) => c.command).filter((c) => c !== "listen");
      assert.deepEqual(order.slice(2), ["save_settings", "start_sign_in", "plugin:opener|open_url"]);
      assert.deepEqual(list.find((c) => c.command === "save_settings").args, {
        workerUrl: "https://w.example.dev/base",
        deviceName: "build-box",
      });
      assert.deepEqual(list.find((c) => c.command === "plugin:opener|open_url").args, { url: flow.verification_uri });
      assert.equal(await page.getByLabel("Remote MCP Worker URL").inputValue(), "https://w.example.dev/base");

      // interval 2 → first poll after 5 s; pending keeps 5 s; slow_down without interval adds 5 s; 7 sets 7 s.
      for (const [wait, expected] of [[4900, 0], [100, 1], [4900, 1], [100, 2], [9900, 2], [100, 3], [6900, 3], [100, 4]]) {
        await page.clock.runFor(wait);
        assert.equal(await polls(), expected, `after ${wait} ms`);
      }
      assert.deepEqual((await calls()).find((c) => c.command === "poll_sign_in").args, { deviceCode: "dc-123" });
      await page.locator(".activity-row.notice", { hasText: "Signed in as @octo" }).waitFor();
      await page.locator(".identity .login", { hasText: "@octo" }).waitFor();
      assert.equal(await text(page, ".identity .small-line"), "Token in system keyring");
      const names = (await calls()).map((c) => c.command);
      assert.equal(names.filter((n) => n === "get_state").length, 2);
      assert.equal(names.filter((n) => n === "list_workspace_trust_policies").length, 2);
      await page.clock.runFor(60_000);
      assert.equal(await polls(), 4, "no poll after authorized");
    });
  });

  test("a failed sign-in shows the Worker's description and brings back the button", async () => {
    await withPage(browser, server.origin, {
      clock: new Date("2026-12-15T12:00:00Z"),
      script: {
        commands: {
          get_state: { resolve: viewState() },
          list_workspace_trust_policies: { resolve: [] },
          save_settings: { resolve: viewState() },
          start_sign_in: { resolve: { ...flow, interval: 5 } },
          "plugin:opener|open_url": { resolve: null },
          poll_sign_in: { resolve: { status: "failed", error: "access_denied", description: "The user denied access" } },
        },
      },
    }, async ({ page }) => {
      await page.getByRole("button", { name: "Sign in with GitHub" }).click();
      await page.locator(".user-code").waitFor();
      await page.clock.runFor(5000);
      await page.locator(".activity-row.notice", { hasText: "The user denied access" }).waitFor();
      assert.ok(await page.getByRole("button", { name: "Sign in with GitHub" }).isEnabled());
      assert.equal(await page.locator(".user-code").count(), 0);
    });
  });

  test("a refused start ends signing in without a poll; a bad URL sends nothing", async () => {
    await withPage(browser, server.origin, {
      clock: new Date("2026-12-15T12:00:00Z"),
      script: {
        commands: {
          get_state: { resolve: viewState() },
          list_workspace_trust_policies: { resolve: [] },
          save_settings: { resolve: viewState() },
          start_sign_in: { reject: "Could not reach Worker: error sending request for url (http://localhost:8788/api/device/oauth/start)" },
        },
      },
    }, async ({ page, commands }) => {
      await page.getByRole("button", { name: "Sign in with GitHub" }).click();
      await page.locator(".activity-row.notice", { hasText: "Could not reach Worker" }).waitFor();
      await page.clock.runFor(30_000);
      assert.ok(!(await commands()).includes("poll_sign_in"));
      assert.ok(await page.getByRole("button", { name: "Sign in with GitHub" }).isEnabled());

      await page.locator(".settings summary").click();
      await page.getByLabel("Remote MCP Worker URL").fill("ftp://w.example.dev");
      await page.getByRole("button", { name: "Save settings" }).click();
      await page.locator(".activity-row.notice", { hasText: "Error: Worker URL must use http or https" }).waitFor();
      await page.getByLabel("Remote MCP Worker URL").fill(" // ");
      await page.getByRole("button", { name: "Save settings" }).click();
      await page.locator(".activity-row.notice", { hasText: "Error: Worker URL is required" }).waitFor();
      assert.equal((await commands()).filter((c) => c === "save_settings").length, 1);
    });
  });

  test("sign-out cancels the pending poll", async () => {
    await withPage(browser, server.origin, {
      clock: new Date("2026-12-15T12:00:00Z"),
      init: { fn: (state) => (window.__signedIn = state), arg: signedIn() },
      script: {
        commands: {
          get_state: { resolve: viewState() },
          list_workspace_trust_policies: { resolve: [] },
          save_settings: { resolve: viewState() },
          start_sign_in: { resolve: flow },
          "plugin:opener|open_url": { resolve: null },
          poll_sign_in: { resolve: { status: "authorization_pending" } },
          sign_out: { resolve: viewState() },
        },
      },
    }, async ({ page, commands }) => {
      await page.getByRole("button", { name: "Sign in with GitHub" }).click();
      await page.locator(".user-code").waitFor();
      await page.clock.runFor(5000);
      assert.equal((await commands()).filter((c) => c === "poll_sign_in").length, 1);
      // The login arrives by another path; signing out from there stops the polling.
      await page.evaluate(() => window.__fakeHost.emit("bridge-state", null));
      await page.evaluate(() => window.__fakeHost.emit("bridge-state", { ...window.__signedIn }));
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.getByRole("button", { name: "Sign in with GitHub" }).waitFor();
      await page.clock.runFor(60_000);
      assert.equal((await commands()).filter((c) => c === "poll_sign_in").length, 1);
      assert.equal(await page.locator(".user-code").count(), 0);
    });
  });
});

describe("approvals", { skip: noBrowser }, () => {
  const command = approval({
    approval_id: "ap-cmd",
    capability: "run_command",
    tool_name: "run_command",
    target: "git",
    command_line: "git status --short",
    resolved_binary: "/usr/bin/git",
    binary_size: 3456789,
    binary_sha256: "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789",
    cwd: "/home/octo/src/app",
    timeout_secs: 0,
    is_mutation: false,
  });
  const change = approval({
    approval_id: "ap-write",
    diff_preview: "+++ b/README.md\n--- a/README.md\n@@ -1,2 +1,2 @@\n-old line\n+new line\n+another\n unchanged",
    added_lines: 2,
    removed_lines: null,
  });

  test("a command card shows the risk, the command and its binary, without Allow for Session", async () => {
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: { resolve: signedIn({ connection_state: "connected", pending_approvals: [command, change] }) },
          list_workspace_trust_policies: { resolve: [] },
          respond_approval: { resolve: signedIn({ connection_state: "connected", pending_approvals: [change] }) },
        },
      },
    }, async ({ page, calls }) => {
      const card = page.locator('[data-approval-id="ap-cmd"]');
      await card.waitFor();
      assert.equal(await text(page, ".approvals h2"), "Pending Approval (2)");
      assert.equal(await card.locator(".approval-badge").innerText(), "run_command");
      assert.equal(await card.locator(".approval-badge.execution").count(), 1);
      assert.equal(await card.locator(".requester").innerText(), "Authenticated account: @octo");
      assert.equal(await card.locator(".approval-alert").innerText(), "This action will spawn a local subprocess on your machine.");
      assert.equal(await card.locator(".risk-badge.risk-medium").innerText(), "MEDIUM RISK");
      assert.equal(await card.locator(".command-timeout").count(), 0, "timeout 0 shows none");
      assert.equal(await card.locator(".command-line").innerText(), "$ git status --short");
      const binary = await card.locator(".command-detail").first().innerText();
      assert.equal(binary, "Resolved binary: /usr/bin/git (3,456,789 bytes) [sha256:abcdef01]");
      assert.equal(await card.locator(".digest").getAttribute("title"), command.binary_sha256);
      assert.equal(await card.locator(".command-detail").nth(1).innerText(), "Working directory: /home/octo/src/app");
      assert.deepEqual(await card.getByRole("button").allInnerTexts(), ["Deny", "Allow Once"]);

      await card.getByRole("button", { name: "Allow Once" }).click();
      await page.locator('[data-approval-id="ap-cmd"]').waitFor({ state: "detached" });
      assert.deepEqual((await calls()).find((c) => c.command === "respond_approval").args, {
        approvalId: "ap-cmd",
        decision: "allow_once",
      });
    });
  });

  test("a file-change card marks diff lines and counts, and answers for the session", async () => {
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: { resolve: signedIn({ pending_approvals: [change] }) },
          list_workspace_trust_policies: { resolve: [] },
          respond_approval: [{ reject: "Approval request not found or already handled" }, { resolve: signedIn() }],
        },
      },
    }, async ({ page, calls }) => {
      const card = page.locator('[data-approval-id="ap-write"]');
      await card.waitFor();
      assert.equal(await page.locator(".approval-card.mutation").count(), 1);
      assert.equal(await card.locator(".approval-alert.mutation").innerText(), "This action will modify your local filesystem.");
      assert.equal(await card.locator(".target-text").innerText(), "/home/octo/src/app/README.md");
      assert.deepEqual(await card.locator(".line-counts span").allInnerTexts(), ["+2", "-0", "lines changed"]);
      assert.ok(await card.locator("details.diff").evaluate((d) => d.open), "diff open at start");
      const kinds = await card.locator(".diff-line").evaluateAll((els) => els.map((e) => e.className.split(" ")[1]));
      assert.deepEqual(kinds, ["added", "removed", "context", "removed", "added", "added", "context"]);
      assert.deepEqual(await card.getByRole("button").allInnerTexts(), ["Deny", "Allow Once", "Allow for Session"]);

      await card.getByRole("button", { name: "Allow for Session" }).click();
      await page.locator(".activity-row.notice", { hasText: "Approval request not found or already handled" }).waitFor();
      assert.equal(await card.count(), 1, "a refusal leaves the card");
      await card.getByRole("button", { name: "Deny" }).click();
      await card.waitFor({ state: "detached" });
      const answers = (await calls()).filter((c) => c.command === "respond_approval").map((c) => c.args.decision);
      assert.deepEqual(answers, ["allow_session", "deny"]);
    });
  });
});

describe("workspace trust", { skip: noBrowser }, () => {
  test("shows the change at once, restores it on refusal and takes the core's answer on success", async () => {
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: { resolve: signedIn() },
          list_workspace_trust_policies: { resolve: [trustView(), trustView({ workspace_id: "ws_2", workspace_name: "docs", canonical_root: "/home/octo/docs" })] },
          set_workspace_trust_policy: { hold: true },
        },
      },
    }, async ({ page, calls, release }) => {
      const card = page.locator('[data-workspace-id="ws_1"]');
      await card.waitFor();
      assert.equal(await card.locator(".trust-badge").innerText(), "Guarded");

      await card.getByRole("button", { name: /^Full Access/ }).click();
      await card.locator(".trust-badge", { hasText: "Saving…" }).waitFor();
      assert.equal(await card.getByRole("button", { name: /^Full Access/ }).getAttribute("aria-pressed"), "true");
      assert.ok(await card.getByRole("button", { name: /^Guarded/ }).isDisabled());
      assert.ok(await card.getByLabel("Authority scope for app").isDisabled());
      await card.getByRole("button", { name: /^Guarded/ }).click({ force: true });
      assert.equal((await calls()).filter((c) => c.command === "set_workspace_trust_policy").length, 1);
      assert.deepEqual((await calls()).find((c) => c.command === "set_workspace_trust_policy").args, {
        workspaceId: "ws_1",
        mode: "full_access",
        sandboxScope: "workspace",
      });

      await release("set_workspace_trust_policy", { reject: "WORKSPACE_NOT_FOUND: Workspace 'ws_1' is not registered" });
      await page
        .locator(".activity-row.notice", { hasText: "Trust policy update failed: WORKSPACE_NOT_FOUND: Workspace 'ws_1' is not registered" })
        .waitFor();
      assert.equal(await card.locator(".trust-badge").innerText(), "Guarded");
      assert.equal(await card.getByRole("button", { name: /^Guarded/ }).getAttribute("aria-pressed"), "true");
      assert.ok(await card.getByRole("button", { name: /^Guarded/ }).isEnabled());

      await card.getByLabel("Authority scope for app").selectOption("device");
      await card.locator(".device-note").waitFor();
      assert.equal(await page.locator(".activity-row.notice").count(), 0, "a trust change clears the notice");
      await release("set_workspace_trust_policy", { resolve: trustView({ sandbox_scope: "device", mode: "approve_for_me" }) });
      await card.locator(".trust-badge", { hasText: "Approve for Me" }).waitFor();
      assert.equal(await card.getByLabel("Authority scope for app").inputValue(), "device");
      const last = (await calls()).filter((c) => c.command === "set_workspace_trust_policy").at(-1);
      assert.deepEqual(last.args, { workspaceId: "ws_1", mode: "guarded", sandboxScope: "device" });
    });
  });
});

describe("workspace registry", { skip: noBrowser }, () => {
  test("a workspace the agent registers gets its card without a reload", async () => {
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: { resolve: signedIn() },
          list_workspace_trust_policies: [{ resolve: [] }, { resolve: [trustView()] }],
        },
      },
    }, async ({ page, emit, commands }) => {
      await page.getByText("No registered workspace yet").waitFor();
      const fetches = async () => (await commands()).filter((c) => c === "list_workspace_trust_policies").length;
      // Other activity leaves the list alone.
      await emit("bridge-activity", entry(1, { message: "Listed 0 workspaces" }));
      await page.locator(".activity-message", { hasText: "Listed 0 workspaces" }).waitFor();
      assert.equal(await fetches(), 1);
      await emit("bridge-activity", entry(2, {
        message: "Registered workspace 'app' at /home/octo/src/app",
        capability: "register_workspace",
        target: "/home/octo/src/app",
      }));
      await page.locator('[data-workspace-id="ws_1"]').waitFor();
      assert.equal(await fetches(), 2);
      assert.equal(await page.getByText("No registered workspace yet").count(), 0);
    });
  });
});

// The three texts that say what the bridge may do and where it connects, as the core's state has
// them, in both themes, each without a layout fault at the window's narrowest.
describe("texts that follow the state", { skip: noBrowser }, () => {
  const changes = (policy, rest = {}) => ({
    create_directory: policy, create_file: policy, patch_file: policy, write_file: policy, run_command: policy, ...rest,
  });
  const cases = [
    { permissions: changes("deny"), url: "https://vorlanthe-worker.example.workers.dev",
      metric: "Read-only", footer: "Shell disabled · 1 MB max",
      sentence: "Opening an outbound TLS tunnel to the Cloudflare Worker control plane." },
    { permissions: changes("ask"), url: "http://127.0.0.1:8788",
      metric: "Ask to write", footer: "Shell on approval · 1 MB max",
      sentence: "Opening an outbound unencrypted link to the Worker control plane at 127.0.0.1." },
    { permissions: changes("deny", { run_command: "allow" }), url: "https://bridge.internal.example.com/mcp",
      metric: "Read-write", footer: "Shell enabled · 1 MB max",
      sentence: "Opening an outbound TLS tunnel to the Worker control plane at bridge.internal.example.com." },
  ];
  for (const theme of ["light", "dark"]) {
    test(`metric, footer and connecting sentence in the ${theme} theme`, async () => {
      await withPage(browser, server.origin, {
        script: { commands: { get_state: { resolve: signedIn() }, list_workspace_trust_policies: { resolve: [] } } },
        init: { fn: (t) => localStorage.setItem("vorlanthe_theme", t), arg: theme },
      }, async ({ page, emit }) => {
        await page.setViewportSize({ width: 420, height: 720 });
        await page.locator(".status-chip", { hasText: "Idle" }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
        for (const c of cases) {
          await emit("bridge-state", signedIn({
            connection_state: "connecting",
            config: { worker_url: c.url, permissions: { ...POLICIES, ...c.permissions } },
          }));
          await page.locator(".status-sentence", { hasText: c.sentence }).waitFor();
          assert.equal((await page.locator(".metric-value").allInnerTexts())[2], c.metric, c.url);
          assert.equal(await text(page, ".footer > span:last-child"), c.footer, c.url);
          const metric = page.locator(".metric-value").nth(2);
          assert.ok(await metric.evaluate((el) => el.scrollWidth <= el.clientWidth), `${c.metric} fits its card`);
          assert.deepEqual(await page.evaluate(layoutFaults), [], `${theme} ${c.url}: layout faults`);
        }
      });
    });
  }
});

describe("notices and controls", { skip: noBrowser }, () => {
  test("refusals show the core's text; a refused policy keeps the stored value", async () => {
    const state = signedIn({
      session_grants: [
        { id: "g-1", capability: "write_file", scope: { type: "directory", path: "/home/octo/src/app/a-very-long-folder-name/with/more/levels" }, created_at: 1 },
        { id: "g-2", capability: "read_file", scope: { type: "device" }, created_at: 2 },
      ],
    });
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: { resolve: state },
          list_workspace_trust_policies: { resolve: [] },
          connect: { reject: "Bridge is already connected or connecting" },
          set_permission_policy: { reject: "Unknown capability" },
          revoke_session_grant: { resolve: signedIn({ session_grants: [state.session_grants[1]] }) },
          revoke_all_session_grants: { resolve: signedIn() },
          "plugin:dialog|open": [{ resolve: null }, { resolve: ["/a", "/b"] }, { resolve: "/home/octo/new" }],
          add_allowed_root: { resolve: signedIn({ config: { allowed_roots: ["/home/octo/src/app", "/home/octo/new"] } }) },
          remove_allowed_root: { reject: "Allowed Root not found" },
        },
      },
    }, async ({ page, calls }) => {
      await page.locator(".grants").waitFor();
      await page.getByRole("button", { name: "Connect to Bridge" }).click();
      await page.locator(".activity-row.notice", { hasText: "Bridge is already connected or connecting" }).waitFor();

      const select = page.locator('select[data-capability="write_file"]');
      assert.equal(await select.inputValue(), "ask");
      await select.selectOption("deny");
      await page.locator(".activity-row.notice", { hasText: "Unknown capability" }).waitFor();
      assert.equal(await select.inputValue(), "ask");
      assert.match(await select.getAttribute("class"), /policy-ask/);
      assert.deepEqual((await calls()).find((c) => c.command === "set_permission_policy").args, {
        capability: "write_file",
        policy: "deny",
      });

      const scopes = await page.locator(".grant-scope").allTextContents();
      assert.deepEqual(scopes, ["Folder: /home/octo/src/a…er-name/with/more/levels", "Device"]);
      await page.getByRole("button", { name: "Revoke session grant" }).first().click();
      await page.locator(".grants h2", { hasText: "Session Grants (1)" }).waitFor();
      await page.getByRole("button", { name: "Revoke All" }).click();
      await page.locator(".grants").waitFor({ state: "detached" });

      // Cancel and several paths do nothing; one path is added and the trust list fetched again.
      const add = page.getByRole("button", { name: "Add folder" });
      await add.click();
      await add.click();
      await add.click();
      await page.locator(".metric-value", { hasText: "2 Roots" }).waitFor();
      const names = (await calls()).map((c) => c.command);
      assert.equal(names.filter((n) => n === "add_allowed_root").length, 1);
      assert.equal(names.at(-1), "list_workspace_trust_policies");
      assert.deepEqual((await calls()).find((c) => c.command === "plugin:dialog|open").args, {
        directory: true,
        multiple: false,
        title: "Choose an Allowed Root",
      });
      await page.getByRole("button", { name: "Remove /home/octo/new" }).click();
      await page.locator(".activity-row.notice", { hasText: "Allowed Root not found" }).waitFor();
    });
  });
});

describe("remote text is shown literally", { skip: noBrowser }, () => {
  test("HTML and script in names, messages and diffs stay text and cause no command", async () => {
    const evil = '<img src="/x-pwned" onerror="window.__pwned=1"><script>window.__pwned=2</script>';
    const diff = `+<b>added</b>${evil}\n-<i onmouseover="window.__pwned=3">removed</i>`;
    await withPage(browser, server.origin, {
      script: {
        commands: {
          get_state: {
            resolve: signedIn({
              last_error: evil,
              config: { device_name: evil, github_login: "<u>octo</u>", allowed_roots: [`/home/${evil}`] },
              pending_approvals: [approval({ tool_name: evil, target: evil, diff_preview: diff, requester_login: evil })],
              session_grants: [{ id: "g", capability: evil, scope: { type: "exact_path", path: evil }, created_at: 1 }],
            }),
          },
          list_workspace_trust_policies: { resolve: [trustView({ workspace_name: evil, canonical_root: evil })] },
        },
      },
    }, async ({ page, calls, emit, requests, errors }) => {
      await page.locator(".trust-card").waitFor();
      await emit("bridge-activity", entry(1, { message: evil, kind: 'error" onclick="x' }));
      await page.locator(".activity-row").first().waitFor();
      const before = (await calls()).length;

      assert.equal(await text(page, "h1"), evil);
      assert.equal(await page.locator(".trust-name strong").innerText(), evil);
      assert.equal(await page.locator(".activity-row .activity-message").first().innerText(), evil);
      assert.equal(await page.locator(".diff-line.added").innerText(), `+<b>added</b>${evil}`);
      assert.equal(await page.locator(".last-error").innerText(), evil);
      assert.equal(await page.locator(".approval-badge").innerText(), evil);
      assert.equal(await page.locator(".identity .login").innerText(), "@<u>octo</u>");
      assert.equal(await page.locator(".activity-row.kind-other").count(), 1, "an unknown kind is no class name");
      assert.equal(await page.locator("img").count(), 1, "only the app icon is an image");
      assert.equal(await page.locator("#root script, #root b, #root i, #root u").count(), 0);
      await page.locator(".diff-line.removed").hover();
      await page.locator(".activity-row").first().click();
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal((await calls()).length, before, "no command was sent");
      assert.ok(!requests.some((u) => u.includes("x-pwned")), "no request from the text");
      assert.deepEqual(errors, []);
    });
  });
});
