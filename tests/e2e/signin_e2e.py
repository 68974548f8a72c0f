#!/usr/bin/env python3
"""End-to-end test of GitHub sign-in through the real window, against the Worker test double.

Run inside `dbus-run-session` with an unlocked gnome-keyring and `xvfb-run -a`, with HOME and the
XDG folders in a throw-away home (tests/e2e/run_window_e2e.sh --keyring does that):

    signin_e2e.py APP OUT_DIR WORKER_DOUBLE

The page is clicked like a user would; it polls the double itself. Afterwards the double's record,
the keyring, config.json, the page's DOM and every file under HOME are checked: the bridge token
is in the keyring and nowhere else.
"""
import json
import os
import queue
import subprocess
import sys
import threading
import time
import traceback

from e2e_driver import INVOKE, app_env, check, run_app

DEVICE_ID = "3f2c9a4e-8b1d-4c6a-9e2f-7a5b0c1d2e3f"
DEVICE_CODE = "dc_e2e_3584"
USER_CODE = "WDJB-MJHT"
VERIFICATION_URI = "https://github.com/login/device"
LOGIN = "octocat"
SECRET = "brg_e2e_secret"

# The last reply of a path answers every further request.
SCRIPT = {
    "/api/device/oauth/start": [{"status": 200, "body": json.dumps({
        "device_code": DEVICE_CODE, "user_code": USER_CODE, "verification_uri": VERIFICATION_URI,
        "expires_in": 900, "interval": 1})}],
    "/api/device/oauth/poll": [
        {"status": 200, "body": json.dumps({"status": "pending"})},
        {"status": 200, "body": json.dumps({"status": "authorized", "login": LOGIN, "bridge_token": SECRET})},
    ],
}

# The page's whole text as a user could see or copy it, its markup, form values and storage.
PAGE_TEXTS = """
const texts = [document.documentElement.innerText, document.documentElement.outerHTML];
for (const field of document.querySelectorAll('input, textarea, select')) texts.push(field.value);
for (const store of [localStorage, sessionStorage])
  for (let i = 0; i < store.length; i++) texts.push(store.key(i), store.getItem(store.key(i)));
return texts;
"""

# Records every user code the page shows, in order.
WATCH_CODES = """
const done = arguments[arguments.length - 1];
window.__e2eCodes = [];
const note = () => {
  const text = document.querySelector('code.user-code')?.textContent;
  if (text && window.__e2eCodes[window.__e2eCodes.length - 1] !== text) window.__e2eCodes.push(text);
};
new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });
done(true);
"""


class WorkerDouble:
    """The double as a child process: its port from the first line, its record after stdin closes."""

    def __init__(self, binary, script_path, extra_args=()):
        self.proc = subprocess.Popen([binary, "--script", script_path, *extra_args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        try:
            first = self.lines.get(timeout=180)
            if first is None or not first.startswith("port "):
                raise RuntimeError(f"worker_double did not report its port ({first!r})")
            self.port = int(first.split()[1])
        except Exception:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def stop(self):
        """Ends the double; answers the requests it received (None if it could not say)."""
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=10)
            return None
        self.reader.join(timeout=10)
        records = []
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                break
            if line is not None:
                records.append(json.loads(line))
        return records


def write(path, text, mode=0o600):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def prepare_home(env, worker_url, opened_log):
    """config.json naming the double, and a URL handler that only records what it was asked to open
    (without it the machine's browser would start)."""
    config_home, data_home = env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"]
    config = {"worker_url": worker_url, "device_id": DEVICE_ID, "device_name": "e2e-signin",
              "allowed_roots": [], "github_login": None}
    write(os.path.join(config_home, "vorlanthe", "config.json"), json.dumps(config, indent=2))
    recorder = os.path.join(env["HOME"], "record-url.sh")
    write(recorder, f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened_log}"\n', 0o700)
    write(os.path.join(data_home, "applications", "vorlanthe-e2e-browser.desktop"),
          "[Desktop Entry]\nType=Application\nName=Recording browser\n"
          f"Exec={recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n")
    write(os.path.join(config_home, "mimeapps.list"),
          "[Default Applications]\nx-scheme-handler/https=vorlanthe-e2e-browser.desktop\n"
          "x-scheme-handler/http=vorlanthe-e2e-browser.desktop\n")


def wait_for_file(path, timeout=180.0):
    """The file's text once it exists (the URL handler runs on its own)."""
    deadline = time.monotonic() + timeout
    while True:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read()
            if text.endswith("\n"):
                return text
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {path}")
        time.sleep(0.2)


def scenario(d, worker_url, env, opened_log):
    d.wait_for("the title", "return document.title === 'Vorlanthe';")
    d.wait_for("the page's bridge", "return typeof window.__VORLANTHE__?.invoke === 'function';")
    # The page has taken the settings: its form shows the double's address (sign-in saves the form).
    d.wait_for("the Worker URL in the form",
               "return Array.from(document.querySelectorAll('input')).some((i) => i.value === arguments[0]);",
               [worker_url])
    label = d.wait_for("the sign-in button", "return document.querySelector('button.sign-in')?.innerText;")
    check("Sign in with GitHub" in label, f"the sign-in button is offered ({label!r})")

    d.execute_async(WATCH_CODES)
    d.click("button.sign-in")
    # The page polls on its own (pending first, then authorized): the code may be gone again by the
    # time a loaded machine looks, so the page's record of it is read.
    login = d.wait_for("the signed-in identity",
                       "const l = document.querySelector('strong.login'); return l && l.textContent;")
    codes = d.execute("return window.__e2eCodes;")
    check(codes == [USER_CODE], f"the user code appeared ({codes})")
    check(login == f"@{LOGIN}", f"the identity shows {login!r}")
    check(d.execute("return document.querySelector('code.user-code') === null;"), "the code panel is gone")

    state = d.execute_async(INVOKE, ["get_state", {}])
    check(state.get("ok") and state["value"]["authenticated"] is True, "get_state answers authenticated")
    check(state["value"]["config"]["github_login"] == LOGIN, "get_state carries the login")

    texts = d.execute(PAGE_TEXTS)
    check(all(SECRET not in (t or "") for t in texts), "the bridge token is nowhere in the page (text, markup, fields, storage)")

    opened = wait_for_file(opened_log).split()
    check(opened == [VERIFICATION_URI], f"the verification page was handed to the URL handler ({opened})")

    found = subprocess.run(["secret-tool", "lookup", "service", "vorlanthe", "account", DEVICE_ID],
                           capture_output=True, text=True, timeout=30, env=env)
    check(found.returncode == 0 and found.stdout.rstrip("\n") == SECRET, "the bridge token is in the keyring under the device id")


def check_requests(records):
    check(records is not None, "the Worker double ended and reported its requests")
    starts = [r for r in records if r["target"] == "/api/device/oauth/start"]
    polls = [r for r in records if r["target"] == "/api/device/oauth/poll"]
    check(len(starts) == 1 and starts[0]["method"] == "POST" and starts[0]["body"] == "",
          f"one POST to the start endpoint, without a body ({starts})")
    check(len(polls) >= 2 and all(r["method"] == "POST" for r in polls), f"the page polled until authorized ({len(polls)} polls)")
    bodies = [json.loads(r["body"]) for r in polls]
    check(all(b == {"device_code": DEVICE_CODE, "device_id": DEVICE_ID} for b in bodies),
          f"every poll carries the device code and the device id ({bodies})")
    check(records.index(starts[0]) < records.index(polls[0]), "the flow started before the first poll")


def check_files(env, driver_log):
    with open(os.path.join(env["XDG_CONFIG_HOME"], "vorlanthe", "config.json")) as f:
        text = f.read()
    config = json.loads(text)
    check(config["github_login"] == LOGIN and config["device_id"] == DEVICE_ID, "config.json holds the login and the same device id")
    check(SECRET not in text, "config.json does not hold the bridge token")
    holders = []
    for root, _, names in os.walk(env["HOME"]):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    if SECRET.encode() in f.read():
                        holders.append(path)
            except OSError as e:
                holders.append(f"{path} (unreadable: {e})")
    check(not holders, f"no file under the home holds the bridge token ({holders})")
    with open(driver_log, "rb") as f:
        check(SECRET.encode() not in f.read(), "the app's output does not show the bridge token")


def main():
    app, out_dir, double_binary = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    env = app_env(os.environ["HOME"])  # the runner's home: the keyring lives there too
    script_path = os.path.join(out_dir, "e2e-signin-worker.json")  # holds the token: not under HOME
    write(script_path, json.dumps(SCRIPT))
    opened_log = os.path.join(env["HOME"], "opened-urls")
    driver_log = os.path.join(out_dir, "e2e-signin-driver.log")  # run_app's name for it
    passed = False
    double = None
    try:
        double = WorkerDouble(double_binary, script_path)
        worker_url = f"http://127.0.0.1:{double.port}"
        prepare_home(env, worker_url, opened_log)
        passed = run_app(app, env, out_dir, "signin", lambda d: scenario(d, worker_url, env, opened_log))
        if passed:
            records, double = double.stop(), None
            check_requests(records)
            check_files(env, driver_log)
    except Exception:
        traceback.print_exc()
        passed = False
    finally:
        if double is not None:
            double.stop()
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
