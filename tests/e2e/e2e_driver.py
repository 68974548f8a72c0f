"""Shared helpers of the window e2e tests: a small WebDriver client for WebKitWebDriver and the
run of one automation session against the application.

Every WebDriver request has a client time-out; `run_app` deletes the session and ends the
driver's whole process tree (the app and its web processes) whatever happens.
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import time
import traceback

REQUEST_TIMEOUT = 30.0
# The W3C identifier of an element reference in WebDriver answers.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


class Driver:
    def __init__(self, port):
        self.port = port
        self.session = None

    def request(self, method, path, body=None, timeout=REQUEST_TIMEOUT):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body)
            headers = {"Content-Type": "application/json"} if data is not None else {}
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            payload = json.loads(resp.read() or b"{}")
        finally:
            conn.close()
        value = payload.get("value")
        if resp.status >= 400:
            raise RuntimeError(f"{method} {path}: HTTP {resp.status}: {value}")
        return value

    def s(self, method, path, body=None, timeout=REQUEST_TIMEOUT):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script, args=None):
        return self.s("POST", "/execute/sync", {"script": script, "args": args or []})

    def execute_async(self, script, args=None):
        return self.s("POST", "/execute/async", {"script": script, "args": args or []})

    def wait_for(self, what, script, args=None, timeout=30.0):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            last = self.execute(script, args)
            if last:
                return last
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")

    def find(self, css):
        """The element reference of the first element matching a CSS selector."""
        return self.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def click(self, css):
        """A real click (the driver synthesizes the pointer events) on the element."""
        self.s("POST", f"/element/{self.find(css)}/click", {})


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_driver(driver, proc, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"WebKitWebDriver exited with status {proc.returncode}")
        try:
            if driver.request("GET", "/status", timeout=2.0).get("ready") is not None:
                return
        except (OSError, RuntimeError, ValueError):
            pass
        time.sleep(0.2)
    raise RuntimeError("WebKitWebDriver did not start")


def end_tree(proc):
    """Ends the driver and everything it started (the app and its web processes)."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            break
        time.sleep(0.5)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        pass


INVOKE = """
const [command, args, done] = arguments;
window.__VORLANTHE__.invoke(command, args).then(
  (value) => done({ ok: true, value }),
  (error) => done({ ok: false, error: String(error) }));
"""

TWO_FRAMES = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print(f"ok: {message}", flush=True)


def app_env(home):
    """The environment for the driver and the app: every folder they write lies under `home`."""
    env = dict(os.environ)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "NO_AT_BRIDGE": "1",
        # The app is a sanitizer build; GTK and WebKit keep caches alive until exit.
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    return env


def run_app(app, env, log_path, scenario):
    """Starts WebKitWebDriver, opens a session on the app (started with --automation) and runs
    `scenario(driver)`. Returns True when the scenario passed; the session and the driver's tree
    are ended in every case."""
    port = free_port()
    log = open(log_path, "wb")
    proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    d = Driver(port)
    passed = False
    try:
        wait_for_driver(d, proc)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]}}}}
        d.session = d.request("POST", "/session", caps, timeout=90.0)["sessionId"]  # a loaded machine starts slowly
        scenario(d)
        passed = True
    except Exception:
        traceback.print_exc()
    finally:
        if d.session:
            try:
                d.request("DELETE", f"/session/{d.session}", timeout=10.0)
            except Exception as e:  # the tree is ended below anyway
                print(f"note: deleting the session failed: {e}", flush=True)
        end_tree(proc)
        log.close()
    return passed
