// The Browser Preview (no desktop host): its simulated data, timings, messages and the theme.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launch, noBrowser, requireDist, serve, withPage, withTab } from "./support.mjs";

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

const START = new Date("2026-12-15T12:00:00Z");
const text = (page, selector) => page.locator(selector).innerText();
const messages = (page) => page.locator(".activity-row:not(.notice) .activity-message").allInnerTexts();
const notice = (page, hasText) => page.locator(".activity-row.notice", { hasText }).waitFor();

describe("Browser Preview", { skip: noBrowser }, () => {
  test("starts with the demo data, makes no request of its own and obeys the CSP", async () => {
    await withPage(browser, server.origin, { clock: START }, async ({ page, requests, errors }) => {
      assert.equal(await text(page, "h1"), "MacBook Pro M3");
      assert.equal(await text(page, ".status-chip"), "Idle");
      assert.deepEqual(await page.locator(".metric-value").allInnerTexts(), ["Idle", "2 Roots", "Ask to write"]);
      assert.equal(await text(page, ".identity .login"), "@vorlanthe-dev");
      assert.equal(await text(page, ".identity .small-line"), "Token in system keyring");
      assert.deepEqual(await page.locator(".root-path").allTextContents(), [
        "/Users/demo/Developer/projects/vorlanthe",
        "/Users/demo/Documents/workspace-notes",
      ]);
      assert.equal(await text(page, ".trust-name strong"), "vorlanthe");
      assert.equal(await text(page, ".trust-badge"), "Approve for Me");
      assert.equal(await page.locator(".device-id-text").textContent(), "ID · brevantis-mac-92a14");
      assert.deepEqual(await messages(page), [
        "read_file: /Users/demo/Developer/projects/vorlanthe/README.md (2.4 KB)",
        "Bridge session initialized on port 8788",
      ]);
      const times = await page.locator(".activity-time").allInnerTexts();
      const expected = await page.evaluate(
        (t) => [t - 3 * 60_000, t - 12 * 60_000].map((at) => new Date(at).toLocaleTimeString()),
        START.getTime(),
      );
      assert.deepEqual(times, expected);
      assert.equal(await page.locator('select[data-capability="run_command"]').inputValue(), "ask");
      assert.equal(await page.locator('select[data-capability="list_workspaces"]').inputValue(), "allow");
      assert.equal(await page.locator('select[data-capability="list_tasks"]').inputValue(), "allow");
      assert.equal(await page.locator("details.permissions").evaluate((d) => d.open), true);
      assert.equal(await page.locator("details.settings").evaluate((d) => d.open), false);
      assert.equal(await page.locator("link[rel=icon]").getAttribute("href"), "./app-icon.svg");
      assert.ok(requests.every((u) => u.startsWith(server.origin)), requests.join(" "));
      assert.deepEqual(errors, []);
      const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
      assert.match(csp, /default-src 'none'/);
      assert.match(csp, /script-src 'self'(;|$)/);
      assert.match(csp, /connect-src 'none'/);
      // The policy is in force: a script's own fetch is refused.
      const fetched = await page.evaluate(() => fetch("/index.html").then(() => "sent", (e) => e.name));
      assert.equal(fetched, "TypeError");
    });
  });

  test("connects after 1200 ms and disconnects at once", async () => {
    await withPage(browser, server.origin, { clock: START }, async ({ page }) => {
      await page.getByRole("button", { name: "Connect to Bridge" }).click();
      assert.equal(await text(page, ".status-chip"), "Linking");
      assert.equal(await text(page, ".connect-btn"), "Connecting...");
      assert.equal(await page.locator(".connect-btn .spinner").count(), 1);
      assert.equal(await text(page, ".status-sentence"), "Opening an outbound unencrypted link to the Worker control plane at localhost.");
      await page.clock.runFor(1199);
      assert.equal(await text(page, ".status-chip"), "Linking");
      await page.clock.runFor(1);
      await page.locator(".status-chip", { hasText: "Live" }).waitFor();
      assert.equal(await text(page, ".status-sentence"), "@vorlanthe-dev · MacBook Pro M3 is active on the MCP bridge.");
      assert.equal((await messages(page))[0], "Bridge connected to remote MCP worker");
      assert.equal(await page.locator(".metric.live").count(), 1);
      await page.getByRole("button", { name: "Disconnect Bridge" }).click();
      await page.locator(".status-chip", { hasText: "Idle" }).waitFor();
      assert.equal((await messages(page))[0], "Bridge disconnected");
      assert.equal(await text(page, ".activity-count"), "4");
    });
  });

  test("signs in 3500 ms after showing the mock code", async () => {
    await withPage(browser, server.origin, { clock: START }, async ({ page }) => {
      await page.getByRole("button", { name: "Sign out" }).click();
      await page.getByRole("button", { name: "Sign in with GitHub" }).waitFor();
      assert.equal(await text(page, ".connect-hint"), "Sign in with GitHub and add a folder to enable");
      assert.ok(await page.locator(".connect-btn").isDisabled());
      await page.getByRole("button", { name: "Sign in with GitHub" }).click();
      const code = await text(page, ".user-code");
      assert.match(code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
      assert.equal(await text(page, ".flow-wait"), "Waiting for GitHub OAuth authorization...");
      await page.clock.runFor(3499);
      assert.equal(await page.locator(".user-code").count(), 1);
      await page.clock.runFor(1);
      await notice(page, "Signed in as @vorlanthe-dev (Browser Preview)");
      assert.equal(await text(page, ".identity .login"), "@vorlanthe-dev");
      assert.equal(await page.locator(".user-code").count(), 0);
    });
  });

  test("saves settings locally, adds and removes folders and changes trust", async () => {
    await withPage(browser, server.origin, { clock: START }, async ({ page }) => {
      await page.locator(".settings summary").click();
      assert.ok(await page.locator("details.settings .caret").evaluate((c) => getComputedStyle(c).transform !== "none"));
      await page.getByLabel("Remote MCP Worker URL").fill("  https://w.example.dev:8443/api///");
      await page.getByLabel("Device Name").fill("Studio");
      await page.getByRole("button", { name: "Save settings" }).click();
      await notice(page, "Settings saved successfully");
      assert.equal(await page.getByLabel("Remote MCP Worker URL").inputValue(), "https://w.example.dev:8443/api");
      assert.equal(await text(page, "h1"), "Studio");
      await page.getByLabel("Remote MCP Worker URL").fill("not a url");
      await page.getByRole("button", { name: "Save settings" }).click();
      await notice(page, "TypeError: ");

      await page.getByRole("button", { name: "Add folder" }).click();
      await page.locator(".metric-value", { hasText: "3 Roots" }).waitFor();
      assert.equal((await messages(page))[0], "Allowed Root added: /Users/demo/Developer/experiments/vorlanthe");
      await page.getByRole("button", { name: "Remove /Users/demo/Documents/workspace-notes" }).click();
      await page.locator(".metric-value", { hasText: "2 Roots" }).waitFor();
      assert.equal((await messages(page))[0], "Allowed Root removed: /Users/demo/Documents/workspace-notes");

      await page.getByRole("button", { name: /^Full Access/ }).click();
      await page.locator(".trust-badge", { hasText: "Full Access" }).waitFor();
      assert.equal((await messages(page))[0], "Trust policy updated: vorlanthe · full_access · workspace");
      await page.getByLabel("Authority scope for vorlanthe").selectOption("device");
      await page.locator(".device-note").waitFor();
      assert.equal((await messages(page))[0], "Trust policy updated: vorlanthe · full_access · device");
      assert.equal(await page.locator(".activity-row:not(.notice)").count(), 6, "preview entries are not cut to 8");

      await page.locator('select[data-capability="read_file"]').selectOption("deny");
      assert.match(await page.locator('select[data-capability="read_file"]').getAttribute("class"), /policy-deny/);
    });
  });
});

describe("keyboard and clipboard", { skip: noBrowser }, () => {
  test("copying the device id shows a check mark for 2 seconds", async () => {
    await withPage(browser, server.origin, {
      clock: START,
      permissions: ["clipboard-read", "clipboard-write"],
    }, async ({ page }) => {
      await page.locator(".settings summary").click();
      const copy = page.getByRole("button", { name: "Copy Device ID" });
      await copy.click();
      await page.locator('[data-copied="true"]').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "brevantis-mac-92a14");
      await page.clock.runFor(1999);
      assert.equal(await copy.getAttribute("data-copied"), "true");
      await page.clock.runFor(1);
      await page.locator('[aria-label="Copy Device ID"][data-copied="false"]').waitFor();
    });
  });

  test("Tab reaches the controls in order and shows the accent outline", async () => {
    await withPage(browser, server.origin, {}, async ({ page }) => {
      await page.keyboard.press("Tab");
      const first = await page.evaluate(() => {
        const el = document.activeElement;
        const style = getComputedStyle(el);
        return [el.getAttribute("aria-label"), style.outlineStyle, style.outlineWidth, style.outlineOffset];
      });
      assert.match(first[0], /^Switch to (dark|light) mode$/);
      assert.deepEqual(first.slice(1), ["solid", "2px", "2px"]);
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.innerText), "Connect to Bridge");
      await page.keyboard.press("Enter");
      await page.locator(".status-chip", { hasText: /Linking|Live/ }).waitFor();
    });
  });
});

describe("theme and platform words", { skip: noBrowser }, () => {
  test("with nothing stored the system preference is taken and stored", async () => {
    for (const scheme of ["dark", "light"]) {
      await withTab(browser, async (page) => {
        await page.emulateMedia({ colorScheme: scheme });
        await page.goto(`${server.origin}/index.html`);
        await page.evaluate(() => localStorage.removeItem("vorlanthe_theme"));
        await page.reload();
        await page.locator(".top-bar").waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), scheme);
        assert.equal(await page.evaluate(() => localStorage.getItem("vorlanthe_theme")), scheme);
      });
    }
  });

  test("a stored choice wins, and the button switches and stores it", async () => {
    await withTab(browser, async (page) => {
      await page.emulateMedia({ colorScheme: "light" });
      await page.goto(`${server.origin}/index.html`);
      await page.evaluate(() => localStorage.setItem("vorlanthe_theme", "dark"));
      await page.reload();
      await page.locator(".top-bar").waitFor();
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
      const darkBg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const button = page.getByRole("button", { name: "Switch to light mode" });
      assert.equal(await button.getAttribute("title"), "Light mode");
      await button.click();
      await page.getByRole("button", { name: "Switch to dark mode" }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("vorlanthe_theme")), "light");
      assert.equal(darkBg, "rgb(15, 15, 19)", "a dark start shows dark at once");
      await page.waitForFunction(() => getComputedStyle(document.body).backgroundColor === "rgb(248, 248, 250)");
      await page.waitForFunction(() => document.documentElement.classList.contains("theme-ready"));
      assert.match(await page.evaluate(() => getComputedStyle(document.body).transitionDuration), /^0\.2s/);
      await page.evaluate(() => localStorage.removeItem("vorlanthe_theme"));
    });
  });

  test("a Mac user agent keeps the Mac words", async () => {
    await withPage(browser, server.origin, {
      init: {
        fn: () =>
          Object.defineProperty(navigator, "userAgent", {
            get: () => "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)",
          }),
      },
    }, async ({ page }) => {
      assert.equal(await text(page, ".identity .small-line"), "Token in macOS Keychain");
      assert.equal(await page.getByLabel("Device Name").getAttribute("placeholder"), "e.g. MacBook Pro M3");
    });
    await withPage(browser, server.origin, {}, async ({ page }) => {
      assert.equal(await page.getByLabel("Device Name").getAttribute("placeholder"), "e.g. ThinkPad X1");
    });
  });

  test("with reduced motion the orb, dot, spinner and waiting bar stand still", async () => {
    await withTab(browser, async (page) => {
      await page.emulateMedia({ reducedMotion: "reduce" });
      await page.goto(`${server.origin}/index.html`);
      await page.getByRole("button", { name: "Connect to Bridge" }).click();
      const animations = await page.evaluate(() =>
        [".orb-ring", ".status-chip .dot", ".connect-btn .spinner"].map((s) => {
          const style = getComputedStyle(document.querySelector(s));
          return [style.animationDuration, style.animationIterationCount];
        }),
      );
      assert.deepEqual(animations, [
        ["1e-05s", "1"],
        ["1e-05s", "1"],
        ["1e-05s", "1"],
      ]);
    });
  });
});
