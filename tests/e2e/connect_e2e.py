#!/usr/bin/env python3
"""End-to-end test of the bridge connection through the real window, against the Worker double run
as its own process: sign in, add an Allowed Root, Connect; the double dispatches get_device_info
and receives its terminal result; with get_device_info set to ask, the approval card in the page
is answered and the second operation completes; the Worker drops the socket and the bridge
reconnects by itself; the Worker sends a close frame and leaves TCP open, and the page shows
"Remote WebSocket closed" and the bridge reconnects; Disconnect. The page shows each connection
state on the way.

Run inside `dbus-run-session` with an unlocked gnome-keyring and `xvfb-run -a` (run_window_e2e.sh
--keyring does that):

    connect_e2e.py APP OUT_DIR WORKER_DOUBLE
"""
import hashlib
import json
import os
import sys
import time
import traceback

from e2e_driver import INVOKE, app_env, check, in_turn, run_app
from signin_e2e import WorkerDouble, prepare_home, write

DEVICE_ID = "7d1e4b2a-3c5f-4a6e-8b9d-0e1f2a3b4c5d"
LOGIN = "octocat"
SECRET = "brg_e2e_connect_secret"

SCRIPT = {
    "/api/device/oauth/start": [{"status": 200, "body": json.dumps({
        "device_code": "dc_e2e_connect", "user_code": "CONN-ECTS", "verification_uri": "https://github.com/login/device",
        "expires_in": 900, "interval": 1})}],
    "/api/device/oauth/poll": [
        {"status": 200, "body": json.dumps({"status": "authorized", "login": LOGIN, "bridge_token": SECRET})},
    ],
}

# Records every text the page's status title shows, and every connection error it shows, in order:
# the test reads what the page went through without having to look at the right moment.
WATCH_STATUS = """
const done = arguments[arguments.length - 1];
window.__e2eStatus = [];
window.__e2eErrors = [];
window.__e2eSentences = {};
const noteChange = (list, text) => { if (text && list[list.length - 1] !== text) list.push(text); };
const note = () => {
  const text = document.querySelector('.status-title')?.textContent;
  noteChange(window.__e2eStatus, text);
  noteChange(window.__e2eErrors, document.querySelector('.last-error')?.textContent);
  const sentence = document.querySelector('.status-sentence')?.textContent;
  if (text && sentence) window.__e2eSentences[text] = sentence;
};
note();
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
done(true);
"""


class Worker(WorkerDouble):
    """The double with its WebSocket commands: one JSON line asked, one answered."""

    def ask(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        line = self.lines.get(timeout=180)
        if line is None:
            raise RuntimeError("worker_double ended")
        return json.loads(line)

    def texts(self):
        return self.ask({"op": "frames"})["connections"]

    def wait_for(self, what, predicate, timeout=180.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = predicate(self.texts())
            if found:
                return found
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what} (frames: {self.texts()})")

    def messages(self):
        return [[json.loads(t) for t in texts] for texts in self.texts()]


def fingerprint(action, params):
    canonical = json.dumps(params, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(f"1\n{action}\n{canonical}".encode()).hexdigest()


def dispatch(worker, operation_id, action="get_device_info", params=None):
    params = params if params is not None else {}
    envelope = {"type": "operation_dispatch", "protocol_version": 1, "operation_id": operation_id,
                "request_id": f"req-{operation_id}", "action": action, "params": params,
                "created_at": int(time.time() * 1000), "request_fingerprint": fingerprint(action, params)}
    check(worker.ask({"op": "send", "text": json.dumps(envelope)})["ok"], f"the double dispatched {operation_id}")


def terminal(connections, operation_id):
    """The terminal message of the operation among the frames the double holds, or None."""
    for texts in connections:
        for text in texts:
            m = json.loads(text)
            if m.get("type") == "operation_terminal" and m.get("operation_id") == operation_id:
                return m
    return None


def terminal_of(worker, operation_id):
    return worker.wait_for(f"the terminal message of {operation_id}", lambda c: terminal(c, operation_id))


def security_texts(d):
    return d.execute("return [document.querySelectorAll('.metric-value')[2]?.textContent, "
                     "document.querySelector('.footer > span:last-child')?.textContent];")


# The policy rows of the capabilities through which files change, by their labels in the page.
CHANGE_LABELS = ("Create Directory", "Create Files", "Patch Files", "Write Files", "Run Command")

# Chooses a policy in a row's select as the user's choice would (a change event the page hears).
CHOOSE_POLICY = """
const select = document.querySelector(`select[aria-label="${arguments[0]}"]`);
Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, arguments[1]);
select.dispatchEvent(new Event("change", { bubbles: true }));
"""


def choose_policy(d, label, policy):
    d.execute(CHOOSE_POLICY, [label, policy])
    d.wait_for(f"{label} set to {policy}",
               "return document.querySelector(`select[aria-label=\"${arguments[0]}\"]`)?.value === arguments[1];",
               [label, policy])


def status_title(d):
    return d.execute("return document.querySelector('.status-title')?.textContent;")


def ready_to_connect(d, root):
    """Signs in through the page and adds `root` as the Allowed Root: Connect is then enabled."""
    d.wait_for("the page's bridge", "return typeof window.__VORLANTHE__?.invoke === 'function';")
    d.click("button.sign-in")
    d.wait_for("the signed-in identity", "return document.querySelector('strong.login')?.textContent;")
    added = d.execute_async(INVOKE, ["add_allowed_root", {"path": root}])
    check(added.get("ok") and added["value"]["config"]["allowed_roots"] == [root], f"the Allowed Root is added ({added})")
    # The folder picker is a native dialog: the root was added behind the page, which reads it anew.
    # The driver's own refresh answers once the new document has loaded; a script that reloads
    # would answer at once, and the next look could land in the old document while it unloads.
    d.s("POST", "/refresh", {})
    d.wait_for("the page again", "return typeof window.__VORLANTHE__?.invoke === 'function' && "
               "!!document.querySelector('button.connect-btn');")
    d.wait_for("the Connect button", "return !document.querySelector('button.connect-btn')?.disabled;")
    check(status_title(d) == "Disconnected", "the page starts disconnected")


def connect(d, worker):
    """Clicks Connect and waits until the page shows the bridge connected."""
    d.click("button.connect-btn")
    try:
        d.wait_for("the connected state", "return document.querySelector('.status-title')?.textContent === 'Connected';")
    except AssertionError:
        # What the page went through and what the double heard, for whoever reads the failure.
        print("statuses the page showed:", d.execute("return window.__e2eStatus ?? null;"))
        print("activity:", d.execute("return [...document.querySelectorAll('.activity-row')].map(r => r.innerText);"))
        print("frames the double holds:", worker.texts())
        raise


def scenario(d, worker, root):
    ready_to_connect(d, root)
    d.execute_async(WATCH_STATUS)
    connect(d, worker)
    hello = worker.wait_for("the hello", lambda c: c and c[0] and json.loads(c[0][0]))
    check(hello["type"] == "hello" and hello["device"]["device_id"] == DEVICE_ID
          and hello["device"]["allowed_roots"] == [{"name": os.path.basename(root), "path": root}],
          "the hello names the device and its Allowed Root")

    # A fast machine may never paint "Connecting" (the socket is up first); where it was shown, its
    # sentence names the plain link to this computer's Worker. The page's own tests cover each form.
    sentence = d.execute("return window.__e2eSentences['Connecting'] ?? null;")
    check(sentence in (None, "Opening an outbound unencrypted link to the Worker control plane at 127.0.0.1."),
          f"connecting, the page names the plain link to this computer's Worker ({sentence})")
    texts = security_texts(d)
    check(texts == ["Ask to write", "Shell on approval · 1 MB max"],
          f"with the default policies the page says changes and commands are asked for ({texts})")

    dispatch(worker, "op-e2e-1")
    done = terminal_of(worker, "op-e2e-1")
    check(done["state"] == "completed" and done["result"]["device_id"] == DEVICE_ID,
          f"get_device_info completes with the device's information ({done['state']})")
    kinds = [m["type"] for m in worker.messages()[0] if m.get("operation_id") == "op-e2e-1"]
    check(kinds[0] == "operation_accepted" and kinds[-1] == "operation_terminal", f"accepted first, terminal last ({kinds})")

    asked = d.execute_async(INVOKE, ["set_permission_policy", {"capability": "get_device_info", "policy": "ask"}])
    check(asked.get("ok"), f"get_device_info now asks ({asked.get('error')})")
    dispatch(worker, "op-e2e-2")
    d.wait_for("the approval card", "return !!document.querySelector('.approval-card .btn.allow-once');")
    d.click(".approval-card .btn.allow-once")
    done = terminal_of(worker, "op-e2e-2")
    check(done["state"] == "completed", f"the approved operation completes ({done['state']})")
    states = [m["state"] for m in worker.messages()[0] if m.get("type") == "operation_state"
              and m.get("operation_id") == "op-e2e-2"]
    check("waiting_approval" in states, f"the Worker saw it wait for the approval ({states})")

    # The agent registers a workspace; once the user allows it, its trust card is there at once.
    d.execute("window.scrollTo(0, 0);")
    dispatch(worker, "op-e2e-register", "register_workspace", {"path": root})
    d.wait_for("the registration's approval card", "return !!document.querySelector('.approval-card .btn.allow-once');")
    d.click(".approval-card .btn.allow-once")
    done = terminal_of(worker, "op-e2e-register")
    check(done["state"] == "completed", f"the workspace is registered ({done['state']})")
    workspace_id = done["result"]["workspace_id"]
    d.wait_for("the new workspace's trust card",
               "return document.querySelector(`.trust-card[data-workspace-id='${arguments[0]}']`)"
               "?.textContent.includes(arguments[1]);", [workspace_id, os.path.basename(root)])
    check(True, "the trust panel shows the registered workspace without a reload")

    # Every change denied in the page's own selects: it now says what is true, read-only with no shell.
    for label in CHANGE_LABELS:
        choose_policy(d, label, "deny")
    d.wait_for("the read-only texts", "return document.querySelectorAll('.metric-value')[2]?.textContent === 'Read-only';")
    texts = security_texts(d)
    check(texts == ["Read-only", "Shell disabled · 1 MB max"], f"every change denied reads as read-only ({texts})")
    choose_policy(d, "Run Command", "allow")
    d.wait_for("the shell enabled", "return document.querySelector('.footer > span:last-child')?.textContent === "
               "'Shell enabled · 1 MB max';")
    texts = security_texts(d)
    check(texts == ["Read-write", "Shell enabled · 1 MB max"], f"commands allowed can write ({texts})")
    choose_policy(d, "Run Command", "ask")

    # The Worker drops the socket: the page shows the retry, and the bridge comes back by itself.
    check(worker.ask({"op": "end"})["ok"], "the double ends the connection abruptly")
    d.wait_for("the reconnecting state",
               "return window.__e2eStatus.includes('Reconnecting');")
    worker.wait_for("a second connection", lambda c: len(c) >= 2 and c[1])
    d.wait_for("connected again", "return document.querySelector('.status-title')?.textContent === 'Connected';")

    # The Worker sends a close frame and then leaves TCP open, reading nothing: the bridge does not
    # stay "connected" on a dead socket, it says why and comes back by itself.
    check(worker.ask({"op": "close_keep_open"})["ok"], "the double closes without ending TCP")
    d.wait_for("the closed notice",
               "return window.__e2eErrors.some((text) => text.includes('Remote WebSocket closed'));")
    worker.wait_for("a third connection", lambda c: len(c) >= 3 and c[2])
    d.wait_for("connected once more", "return document.querySelector('.status-title')?.textContent === 'Connected';")

    d.click("button.connect-btn")
    d.wait_for("the disconnected state", "return document.querySelector('.status-title')?.textContent === 'Disconnected';")
    seen = d.execute("return window.__e2eStatus;")
    order = [s for s in seen if s in ("Connecting", "Connected", "Reconnecting", "Disconnected")]
    # "Connecting" lasts only until the socket is up; a retry waits at least a second in "Reconnecting".
    check(in_turn(order, ["Disconnected", "Connecting", "Connected", "Reconnecting", "Connected", "Reconnecting",
                          "Connected", "Disconnected"], passing=("Connecting",)),
          f"the page showed the states in turn ({seen})")
    texts = d.execute("return [document.documentElement.innerText, document.documentElement.outerHTML];")
    check(all(SECRET not in t for t in texts), "the bridge token is nowhere in the page")


def run_with_worker(name, scenario):
    """Runs `scenario(d, worker, root, app)` in the window against the double, signed out at
    first with an empty list of Allowed Roots (`root` is made for the test to add), then checks
    that the app's output never showed the bridge token. The process's exit status."""
    app, out_dir, double_binary = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    env = app_env(os.environ["HOME"])
    script_path = os.path.join(out_dir, f"e2e-{name}-worker.json")  # hold the token: not under HOME
    bearer_path = os.path.join(out_dir, f"e2e-{name}-bearer")
    write(script_path, json.dumps(SCRIPT))
    write(bearer_path, SECRET)
    root = os.path.join(env["HOME"], "projects", "e2e-root")
    os.makedirs(root, exist_ok=True)
    passed = False
    worker = None
    try:
        worker = Worker(double_binary, script_path, ["--bearer-file", bearer_path])
        worker_url = f"http://127.0.0.1:{worker.port}"
        # A URL handler that only records (sign-in opens the verification page), then our settings.
        prepare_home(env, worker_url, os.path.join(env["HOME"], "opened-urls"))
        config = {"worker_url": worker_url, "device_id": DEVICE_ID, "device_name": f"e2e-{name}",
                  "allowed_roots": [], "github_login": None}
        write(os.path.join(env["XDG_CONFIG_HOME"], "vorlanthe", "config.json"), json.dumps(config, indent=2))
        passed = run_app(app, env, out_dir, name, lambda d: scenario(d, worker, root, app))
        with open(os.path.join(out_dir, f"e2e-{name}-driver.log"), "rb") as f:
            if SECRET.encode() in f.read():
                print("FAILED: the app's output shows the bridge token", flush=True)
                passed = False
    except Exception:
        traceback.print_exc()
        passed = False
    finally:
        if worker is not None:
            worker.stop()
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(run_with_worker("connect", lambda d, worker, root, app: scenario(d, worker, root)))
