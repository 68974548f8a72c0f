// Shared test support: a tiny static server for the built page and a fresh headless Chromium.
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const uiDir = join(dirname(fileURLToPath(import.meta.url)), "..");
export const distDir = join(uiDir, "dist");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
// Tests skip, saying why, on a machine without Chromium (scripts/setup installs it).
export const noBrowser = existsSync(CHROMIUM) ? false : `no Chromium at ${CHROMIUM}`;

export const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Serves `root` on 127.0.0.1 at a free port; answers 404 outside it.
export async function serve(root = distDir) {
  const server = createServer((req, res) => {
    const url = new URL(req.url ?? "/", "http://127.0.0.1");
    const rel = normalize(decodeURIComponent(url.pathname)).replace(/^([/\\])+/, "");
    const file = join(root, rel === "" ? "index.html" : rel);
    if (!file.startsWith(root)) {
      res.writeHead(404).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error("not a file");
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

export function requireDist() {
  if (!statSync(join(distDir, "index.html"), { throwIfNoEntry: false })) {
    throw new Error("ui/dist is missing: run `npm run build` first");
  }
}

// How long a step waits for the page: generous, so that a machine ten times slower (two cores, or
// a loaded one) still passes; a wait ends as soon as what it waits for is there.
export const STEP_TIMEOUT = 180_000;

export async function launch(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "vorlanthe-ui-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 460, height: 720 },
    timeout: STEP_TIMEOUT,
    ...options,
  });
  context.setDefaultTimeout(STEP_TIMEOUT);
  context.setDefaultNavigationTimeout(STEP_TIMEOUT);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export function shotDir() {
  const dir = process.env.VORLANTHE_UI_SHOTS ?? join(uiDir, "..", "build", "ui", "screenshots");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Runs `body` with a page of openPage and closes it whatever happens: a page (or a browser of its
// own) left open by a failed test would keep the run from ending.
export async function withPage(browser, origin, options, body) {
  const opened = await openPage(browser, origin, options);
  try {
    return await body(opened);
  } finally {
    await opened.page.close();
  }
}

// The same for a bare tab of the shared browser.
export async function withTab(browser, body) {
  const page = await browser.context.newPage();
  try {
    return await body(page);
  } finally {
    await page.close();
  }
}

// Opens the page in a new tab, with a scripted host when `script` is given (else the Browser Preview).
// The page clock belongs to the whole browser context, so a page with a clock gets a browser of its own.
export async function openPage(browser, origin, { script, clock, init, permissions, path = "/index.html" } = {}) {
  let page;
  if (clock || permissions) {
    const own = await launch(permissions ? { permissions } : {});
    page = own.context.pages()[0] ?? (await own.context.newPage());
    page.close = () => own.close();
  } else {
    page = await browser.context.newPage();
  }
  const requests = [];
  const errors = [];
  // A page that fails to open is closed here: with a browser of its own left running, the test
  // file's process would never end.
  try {
    if (init) await page.addInitScript(init.fn, init.arg);
    if (script) {
      const { installFakeHost } = await import("./fake-host.mjs");
      await page.addInitScript(installFakeHost, script);
    }
    if (clock) {
      // Paused: time moves only by runFor, so waits of the test itself do not count. The clock
      // starts an hour early and runs until pauseAt brings it forward to `clock`: a clock started
      // just before `clock` could pass it on a busy machine, and pauseAt cannot go back.
      await page.clock.install({ time: new Date(clock.getTime() - 3_600_000) });
      await page.clock.pauseAt(clock);
    }
    page.on("request", (r) => requests.push(r.url()));
    page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(origin + path);
    await page.locator(".top-bar").waitFor();
  } catch (e) {
    await page.close();
    throw e;
  }
  return {
    page,
    requests,
    errors,
    calls: () => page.evaluate(() => window.__fakeHost.calls),
    commands: async () => (await page.evaluate(() => window.__fakeHost.calls)).map((c) => c.command),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fakeHost.emit(e, p), [event, payload]),
    release: (command, step) => page.evaluate(([c, s]) => window.__fakeHost.release(c, s), [command, step]),
  };
}
