#!/usr/bin/env python3
"""End-to-end test of the real window, driven through WebKitWebDriver.

Run inside `dbus-run-session -- xvfb-run -a` (tests/e2e/run_window_e2e.sh does that):

    window_e2e.py APP OUT_DIR

Every WebDriver request has a client time-out; the session is deleted and the driver's whole
process tree ended whatever happens (e2e_driver.run_app).
"""
import base64
import os
import subprocess
import sys
import time

from e2e_driver import INVOKE, STEP_TIMEOUT, app_env, check, run_app

# A core command that emits "bridge-state": the event must reach a listener, and not one that
# has unsubscribed.
EVENT_ROUND_TRIP = """
const [bound, done] = arguments;
const host = window.__VORLANTHE__;
(async () => {
  let stale = 0;
  const off = await host.listen("bridge-state", () => { stale += 1; });
  await off();
  const got = new Promise((resolve) => host.listen("bridge-state", resolve));
  await host.invoke("revoke_all_session_grants", {});
  const payload = await Promise.race([got, new Promise((r) => setTimeout(() => r(null), bound))]);
  await new Promise((r) => setTimeout(r, 300));
  done({ ok: true, payload, stale });
})().catch((e) => done({ ok: false, error: String(e) }));
"""

# The members of the view state and of its config as the page receives them, from an answer and
# from an event, kept to those named here (in their records' order) so that added fields do not
# matter.
VIEW_FIELDS = ["config", "authenticated", "connection_state", "last_error", "session_grants", "pending_approvals",
               "change_history"]
CONFIG_FIELDS = ["worker_url", "device_id", "device_name", "allowed_roots", "github_login", "permissions"]
FIELD_ORDER = """
const [viewFields, configFields, done] = arguments;
const host = window.__VORLANTHE__;
const known = (record, fields) => Object.keys(record).filter((k) => fields.includes(k));
const order = (view) => ({ view: known(view, viewFields), config: known(view.config, configFields) });
(async () => {
  const answered = await host.invoke("get_state", {});
  const got = new Promise((resolve) => host.listen("bridge-state", resolve));
  await host.invoke("revoke_all_session_grants", {});
  done({ ok: true, answer: order(answered), event: order(await got) });
})().catch((e) => done({ ok: false, error: String(e) }));
"""

# A message with arguments nested 200,000 deep (about 400 KB), posted straight to the channel.
DEEP_MESSAGE = """
const done = arguments[arguments.length - 1];
const depth = 200000;
const text = '{"command":"get_state","args":{"a":' + "[".repeat(depth) + "]".repeat(depth) + "}}";
window.webkit.messageHandlers.vorlanthe.postMessage(text).then(done, (e) => done("rejected: " + String(e)));
"""


def scenario(d, out_dir):
    url = d.s("GET", "/url")
    check(url.startswith("app://localhost/"), f"page loaded from the app origin ({url})")
    d.wait_for("the title", "return document.title === 'Vorlanthe';")
    check(d.s("GET", "/title") == "Vorlanthe", "title is Vorlanthe")
    # The window's class is the bundle identifier, which the installed desktop entry names as its
    # StartupWMClass: that is how a desktop matches the window to the entry.
    wm_class = subprocess.run(["xprop", "-name", "Vorlanthe", "WM_CLASS"], capture_output=True, text=True,
                              timeout=10).stdout.strip()
    check(wm_class == 'WM_CLASS(STRING) = "dev.vorlanthe.desktop", "dev.vorlanthe.desktop"',
          f"the window's class is the bundle identifier ({wm_class})")

    check(d.execute("return typeof window.__VORLANTHE__?.invoke === 'function';"), "bridge injected")
    state = d.execute_async(INVOKE, ["get_state", {}])
    check(state.get("ok"), f"get_state answers ({state.get('error')})")
    view = state["value"]
    check(view["connection_state"] == "disconnected", "view state is disconnected at start")
    device_name = view["config"]["device_name"]
    # The page took the same answer into its form: some input shows the device name.
    d.wait_for("the device name in the page",
               "return Array.from(document.querySelectorAll('input')).some((i) => i.value === arguments[0]);",
               [device_name])
    check(True, f"get_state round trip shows in the page (device name {device_name!r})")

    order = d.execute_async(FIELD_ORDER, [VIEW_FIELDS, CONFIG_FIELDS])
    check(order.get("ok"), f"field order read ({order.get('error')})")
    for source in ("answer", "event"):
        check(order[source] == {"view": VIEW_FIELDS, "config": CONFIG_FIELDS},
              f"the view state's fields reach the page in the record's order, by {source} ({order[source]})")

    deep = d.execute_async(DEEP_MESSAGE)
    check(isinstance(deep, str) and '"ok":false' in deep and "IPC_INVALID" in deep,
          f"a message nested 200,000 deep is refused ({str(deep)[:120]})")
    again = d.execute_async(INVOKE, ["get_state", {}])
    check(again.get("ok"), "the app still answers after the deep message")

    event = d.execute_async(EVENT_ROUND_TRIP, [int(STEP_TIMEOUT * 1000) - 10_000])
    check(event.get("ok"), f"event round trip ran ({event.get('error')})")
    payload = event.get("payload") or {}
    check(payload.get("connection_state") == "disconnected", "a core event reaches the page's listener")
    check(event.get("stale") == 0, "a removed listener hears nothing")

    unknown = d.execute_async(INVOKE, ["no_such_command", {}])
    check(not unknown["ok"] and "not found" in unknown["error"], f"unknown command refused ({unknown['error']})")

    for bad in ["file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/", "https://exa mple.com/"]:
        refused = d.execute_async(INVOKE, ["plugin:opener|open_url", {"url": bad}])
        check(not refused["ok"] and "outside the opener's scope" in refused["error"], f"opener refuses {bad}")

    blocked = d.execute("""
        window.__inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        return window.__inlineRan;""")
    check(blocked is False, "inline script blocked by the page's security policy")

    d.execute("window.location.href = 'https://example.com/';")
    time.sleep(1.0)
    url = d.s("GET", "/url")
    check(url.startswith("app://localhost/"), f"navigation to another origin refused ({url})")

    rect = d.s("GET", "/window/rect")
    check((rect["width"], rect["height"]) == (460, 720), f"window opens at 460x720 ({rect})")
    try:
        d.s("POST", "/window/rect", {"width": 200, "height": 200})
    except RuntimeError as e:
        print(f"note: resizing refused by the driver: {e}", flush=True)
    time.sleep(0.5)
    rect = d.s("GET", "/window/rect")
    check(rect["width"] >= 420 and rect["height"] >= 640, f"window cannot shrink below 420x640 ({rect})")
    d.resize(460, 720)
    shot = base64.b64decode(d.s("GET", "/screenshot"))
    path = os.path.join(out_dir, "e2e-window.png")
    with open(path, "wb") as f:
        f.write(shot)
    check(shot.startswith(b"\x89PNG"), f"screenshot saved to {path}")

    # A page of another origin gets no bridge, and the native side refuses its messages.
    d.s("POST", "/url", {"url": "about:blank"})
    check(d.execute("return window.__VORLANTHE__ === undefined;"), "no bridge on a page of another origin")
    foreign = d.execute_async("""
        const done = arguments[arguments.length - 1];
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vorlanthe;
        if (!channel) { done("no channel"); return; }
        channel.postMessage(JSON.stringify({ command: "get_state", args: {} })).then(done, (e) => done(String(e)));""")
    check(foreign == "no channel" or (isinstance(foreign, str) and "IPC_REFUSED" in foreign and '"ok":false' in foreign),
          f"commands from another origin are refused ({foreign})")
    d.s("POST", "/url", {"url": "app://localhost/index.html"})
    d.wait_for("the page again", "return typeof window.__VORLANTHE__?.invoke === 'function';")

    # Last, as nothing here can answer it: the folder picker opens as a native dialog.
    d.execute("""window.__VORLANTHE__.invoke("plugin:dialog|open",
        { directory: true, multiple: false, title: "Choose an Allowed Root" });""")
    deadline = time.monotonic() + STEP_TIMEOUT
    found = False
    while time.monotonic() < deadline and not found:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=10).stdout
        found = '"Choose an Allowed Root"' in tree
        time.sleep(0.3)
    check(found, "the folder picker opens as a native dialog")


def main():
    app, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    # The runner's throw-away home, removed when the run ends.
    passed = run_app(app, app_env(os.environ["HOME"]), out_dir, "window", lambda d: scenario(d, out_dir))
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
