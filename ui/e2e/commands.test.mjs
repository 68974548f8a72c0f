// What the page sends for each control, one answer per press, its notices and a view that stays put.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { setTimeout as sleep } from "node:timers/promises";
import { STEP_TIMEOUT, launch, noBrowser, requireDist, serve, withPage } from "./support.mjs";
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

const grant = { id: "g-1", capability: "write_file", scope: { type: "directory", path: "/home/octo/src/app" }, created_at: 1 };
const base = signedIn({ pending_approvals: [approval()], session_grants: [grant] });
const connected = { ...base, connection_state: "connected" };
const flow = {
  device_code: "dc-123",
  user_code: "WDJB-MJHT",
  verification_uri: "https://github.com/login/device",
  expires_in: 900,
  interval: 2,
};
const picker = { directory: true, multiple: false, title: "Choose an Allowed Root" };
const START = new Date("2026-12-15T12:00:00Z");

const sent = async (page) => (await page.evaluate(() => window.__fakeHost.calls)).filter((c) => c.command !== "listen");

// Waits (in real time, so a paused page clock does not stop it) until `count` commands were sent.
async function sentAtLeast(page, count) {
  const deadline = Date.now() + STEP_TIMEOUT;
  for (;;) {
    const calls = await sent(page);
    if (calls.length >= count || Date.now() > deadline) return calls;
    await sleep(50);
  }
}

const notice = (page) => page.locator(".activity-row.notice");
const press = (page, name) => page.getByRole("button", { name, exact: true }).click();

describe("what the page sends", { skip: noBrowser }, () => {
  test("each control sends its command with the core's argument names and values", async () => {
    const script = {
      commands: {
        get_state: { resolve: base },
        list_workspace_trust_policies: { resolve: [trustView()] },
        connect: { resolve: connected },
        disconnect: { resolve: base },
        save_settings: { resolve: base },
        "plugin:dialog|open": { resolve: "/home/octo/new" },
        add_allowed_root: { resolve: base },
        remove_allowed_root: { resolve: base },
        respond_approval: { resolve: base },
        set_permission_policy: { resolve: base },
        set_workspace_trust_policy: { resolve: trustView({ mode: "full_access" }) },
        revoke_session_grant: { resolve: base },
        revoke_all_session_grants: { resolve: base },
        rollback_change: { resolve: base },
        sign_out: { resolve: viewState() },
        start_sign_in: { resolve: flow },
        "plugin:opener|open_url": { resolve: null },
        poll_sign_in: { resolve: { status: "authorization_pending" } },
      },
    };
    const card = (page) => page.locator('[data-approval-id="ap-1"]');
    const trust = (page) => page.locator('[data-workspace-id="ws_1"]');
    const rows = [
      ["start", async (page) => page.locator(".trust-card").waitFor(), [["get_state", null], ["list_workspace_trust_policies", null]]],
      ["connect", (page) => press(page, "Connect to Bridge"), [["connect", null]]],
      ["disconnect", (page) => press(page, "Disconnect Bridge"), [["disconnect", null]]],
      [
        "save settings",
        async (page) => {
          await page.locator(".settings summary").click();
          await page.getByLabel("Remote MCP Worker URL").fill(" https://w.example.dev/base/ ");
          await page.getByLabel("Device Name").fill("build-box");
          await press(page, "Save settings");
        },
        [["save_settings", { workerUrl: "https://w.example.dev/base", deviceName: "build-box" }]],
      ],
      [
        "add a root",
        (page) => press(page, "Add folder"),
        [["plugin:dialog|open", picker], ["add_allowed_root", { path: "/home/octo/new" }], ["list_workspace_trust_policies", null]],
      ],
      [
        "remove a root",
        (page) => press(page, "Remove /home/octo/src/app"),
        [["remove_allowed_root", { path: "/home/octo/src/app" }], ["list_workspace_trust_policies", null]],
      ],
      ["deny", (page) => card(page).getByRole("button", { name: "Deny" }).click(), [["respond_approval", { approvalId: "ap-1", decision: "deny" }]]],
      [
        "allow once",
        (page) => card(page).getByRole("button", { name: "Allow Once" }).click(),
        [["respond_approval", { approvalId: "ap-1", decision: "allow_once" }]],
      ],
      [
        "allow for the session",
        (page) => card(page).getByRole("button", { name: "Allow for Session" }).click(),
        [["respond_approval", { approvalId: "ap-1", decision: "allow_session" }]],
      ],
      [
        "a policy",
        (page) => page.locator('select[data-capability="write_file"]').selectOption("deny"),
        [["set_permission_policy", { capability: "write_file", policy: "deny" }]],
      ],
      [
        "a trust mode",
        (page) => trust(page).getByRole("button", { name: /^Full Access/ }).click(),
        [["set_workspace_trust_policy", { workspaceId: "ws_1", mode: "full_access", sandboxScope: "workspace" }]],
      ],
      [
        "a trust scope",
        (page) => trust(page).getByLabel("Authority scope for app").selectOption("device"),
        [["set_workspace_trust_policy", { workspaceId: "ws_1", mode: "full_access", sandboxScope: "device" }]],
      ],
      ["revoke a grant", (page) => press(page, "Revoke session grant"), [["revoke_session_grant", { grantId: "g-1" }]]],
      ["revoke all grants", (page) => press(page, "Revoke All"), [["revoke_all_session_grants", null]]],
      [
        "undo",
        async (page, emit) => {
          await emit("bridge-activity", entry(7, { kind: "write", change_id: "chg-7" }));
          await press(page, "Undo");
        },
        [["rollback_change", { changeId: "chg-7" }]],
      ],
      ["sign out", (page) => press(page, "Sign out"), [["sign_out", null]]],
      [
        "sign in",
        (page) => press(page, "Sign in with GitHub"),
        [
          ["save_settings", { workerUrl: "http://localhost:8788", deviceName: "build-box" }],
          ["start_sign_in", null],
          ["plugin:opener|open_url", { url: flow.verification_uri }],
        ],
      ],
      ["poll", (page) => page.clock.runFor(5000), [["poll_sign_in", { deviceCode: "dc-123" }]]],
    ];
    await withPage(browser, server.origin, { script, clock: START }, async ({ page, emit }) => {
      let seen = 0;
      for (const [what, act, expected] of rows) {
        await act(page, emit);
        const calls = await sentAtLeast(page, seen + expected.length);
        const got = calls.slice(seen).map((c) => [c.command, c.args]);
        assert.deepEqual(got, expected, what);
        seen = calls.length;
      }
      await sleep(300);
      assert.equal((await sent(page)).length, seen, "nothing more was sent");
    });
  });
});

describe("one answer per press", { skip: noBrowser }, () => {
  test("a control that sent a command stays disabled until its answer arrives", async () => {
    const held = { hold: true };
    const script = {
      commands: {
        get_state: { resolve: base },
        list_workspace_trust_policies: { resolve: [] },
        ...Object.fromEntries(
          [
            "respond_approval",
            "plugin:dialog|open",
            "remove_allowed_root",
            "revoke_session_grant",
            "revoke_all_session_grants",
            "rollback_change",
            "connect",
            "save_settings",
            "set_permission_policy",
            "sign_out",
          ].map((c) => [c, held]),
        ),
      },
    };
    const button = (name) => (page) => page.getByRole("button", { name, exact: true });
    const rows = [
      ["respond_approval", (page) => page.locator('[data-approval-id="ap-1"]').getByRole("button", { name: "Allow Once" }), { resolve: base }],
      ["plugin:dialog|open", button("Add folder"), { resolve: null }],
      ["remove_allowed_root", button("Remove /home/octo/src/app"), { resolve: base }],
      ["revoke_session_grant", button("Revoke session grant"), { resolve: base }],
      ["revoke_all_session_grants", button("Revoke All"), { resolve: base }],
      ["rollback_change", button("Undo"), { resolve: base }],
      ["connect", button("Connect to Bridge"), { resolve: base }],
      ["save_settings", button("Save settings"), { resolve: base }],
      ["set_permission_policy", (page) => page.locator('select[data-capability="read_file"]'), { resolve: base }],
      ["sign_out", button("Sign out"), { resolve: base }],
    ];
    await withPage(browser, server.origin, { script }, async ({ page, emit, release }) => {
      await page.locator(".approval-card").waitFor();
      await emit("bridge-activity", entry(1, { kind: "write", change_id: "chg-1" }));
      await page.locator(".settings summary").click();
      for (const [command, control, answer] of rows) {
        const target = control(page);
        if (command === "set_permission_policy") await target.selectOption("deny");
        else await target.dblclick();
        await page.waitForFunction((c) => window.__fakeHost.held.some((h) => h.command === c), command);
        assert.ok(await target.isDisabled(), `${command}: disabled while it waits`);
        const count = (await sent(page)).filter((c) => c.command === command).length;
        assert.equal(count, 1, `${command}: sent once`);
        await release(command, answer);
        await page.waitForFunction((el) => !el.disabled, await target.elementHandle());
      }
    });
  });
});

describe("notices", { skip: noBrowser }, () => {
  test("a notice is cleared when a save, sign-in, connect, disconnect or trust change begins, and by Clear", async () => {
    const held = { hold: true };
    const script = {
      commands: {
        get_state: { resolve: signedIn() },
        list_workspace_trust_policies: { resolve: [trustView()] },
        set_permission_policy: { reject: "Unknown capability" },
        save_settings: held,
        connect: held,
        disconnect: held,
        set_workspace_trust_policy: held,
        sign_out: { resolve: viewState() },
      },
    };
    const rows = [
      ["save settings", (page) => press(page, "Save settings"), ["save_settings", { resolve: signedIn() }]],
      ["connect", (page) => press(page, "Connect to Bridge"), ["connect", { resolve: signedIn({ connection_state: "connected" }) }]],
      ["disconnect", (page) => press(page, "Disconnect Bridge"), ["disconnect", { resolve: signedIn() }]],
      [
        "trust change",
        (page) => page.getByRole("button", { name: /^Full Access/ }).click(),
        ["set_workspace_trust_policy", { resolve: trustView({ mode: "full_access" }) }],
      ],
      [
        "sign in",
        async (page) => press(page, "Sign in with GitHub"),
        ["save_settings", { reject: "Worker refused the device name" }],
        (page) => press(page, "Sign out"),
      ],
      ["Clear", (page) => press(page, "Clear"), null],
    ];
    await withPage(browser, server.origin, { script }, async ({ page, release }) => {
      await page.locator(".trust-card").waitFor();
      await page.locator(".settings summary").click();
      for (const [what, begin, answer, setup] of rows) {
        if (setup) await setup(page);
        await page.locator('select[data-capability="read_file"]').selectOption("deny");
        await notice(page).filter({ hasText: "Unknown capability" }).waitFor();
        await begin(page);
        await notice(page).waitFor({ state: "detached" });
        assert.equal(await page.locator("[aria-live]").textContent(), "", `${what}: nothing left to announce`);
        if (answer) await release(...answer);
      }
      assert.equal(await page.locator(".activity").count(), 0, "Clear empties the Activity section");
    });
  });

  test("a notice that answers the user's press is brought into view and announced", async () => {
    const script = {
      commands: {
        get_state: { resolve: signedIn() },
        list_workspace_trust_policies: { resolve: [] },
        connect: { reject: "Bridge is already connected or connecting" },
      },
    };
    await withPage(browser, server.origin, { script }, async ({ page }) => {
      await page.locator(".status-chip", { hasText: "Idle" }).waitFor();
      assert.ok(await page.evaluate(() => document.documentElement.scrollHeight > 2 * window.innerHeight), "a tall page");
      await press(page, "Connect to Bridge");
      await notice(page).waitFor();
      const [top, bottom, height, scrolled] = await notice(page).evaluate((row) => {
        const box = row.getBoundingClientRect();
        return [box.top, box.bottom, window.innerHeight, window.scrollY];
      });
      assert.ok(top >= 0 && bottom <= height && scrolled > 0, `in view: ${top}..${bottom} of ${height}, scrolled ${scrolled}`);
      assert.equal(await page.locator("[aria-live]").textContent(), "Bridge is already connected or connecting");
      assert.equal(await notice(page).locator(".activity-message").textContent(), "Bridge is already connected or connecting");
    });
  });
});

describe("copy buttons", { skip: noBrowser }, () => {
  test("copy the sign-in code and the device id, with a check mark for 2 seconds", async () => {
    const script = {
      commands: {
        get_state: { resolve: viewState() },
        list_workspace_trust_policies: { resolve: [] },
        save_settings: { resolve: viewState() },
        start_sign_in: { resolve: flow },
        "plugin:opener|open_url": { resolve: null },
        poll_sign_in: { hold: true },
      },
    };
    const rows = [
      ["Copy verification code", (page) => press(page, "Sign in with GitHub"), flow.user_code],
      ["Copy Device ID", (page) => page.locator(".settings summary").click(), "dev-1b2c3d4e"],
    ];
    const options = { script, clock: START, permissions: ["clipboard-read", "clipboard-write"] };
    await withPage(browser, server.origin, options, async ({ page }) => {
      for (const [label, show, copied] of rows) {
        await show(page);
        const button = page.getByRole("button", { name: label });
        await button.click();
        await page.locator(`[aria-label="${label}"][data-copied="true"]`).waitFor();
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), copied, label);
        await page.clock.runFor(2000);
        await page.locator(`[aria-label="${label}"][data-copied="false"]`).waitFor();
      }
    });
  });
});

describe("a stable view", { skip: noBrowser }, () => {
  test("approvals that appear or go above the user's view do not move it", async () => {
    const script = { commands: { get_state: { resolve: signedIn() }, list_workspace_trust_policies: { resolve: [] } } };
    const watched = 'select[data-capability="list_tasks"]';
    const topOf = (page) => page.locator(watched).evaluate((el) => el.getBoundingClientRect().top);
    const scrollY = (page) => page.evaluate(() => window.scrollY);
    await withPage(browser, server.origin, { script }, async ({ page, emit }) => {
      await page.locator(".status-chip", { hasText: "Idle" }).waitFor();
      await page.locator(watched).evaluate((el) => el.scrollIntoView({ block: "center" }));
      const before = await topOf(page);
      const shown = [
        ["two approvals appear", signedIn({ pending_approvals: [approval(), approval({ approval_id: "ap-2" })] })],
        ["one is answered elsewhere", signedIn({ pending_approvals: [approval({ approval_id: "ap-2" })] })],
        ["the last one goes", signedIn()],
      ];
      for (const [what, state] of shown) {
        const count = state.pending_approvals.length;
        await emit("bridge-state", state);
        await page.waitForFunction((n) => document.querySelectorAll(".approval-card").length === n, count);
        assert.ok(Math.abs((await topOf(page)) - before) <= 1, `${what}: the watched row stays at ${before}`);
      }
      // At the top of the page the new panel shows where it appears.
      await page.evaluate(() => window.scrollTo(0, 0));
      await emit("bridge-state", signedIn({ pending_approvals: [approval()] }));
      await page.locator(".approval-card").waitFor();
      assert.equal(await scrollY(page), 0);
    });
  });
});
