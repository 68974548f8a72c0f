"""Shared helpers of the window e2e tests: a small WebDriver client for WebKitWebDriver and the
run of one automation session against the application.

Every WebDriver request has a client time-out; `run_app` deletes the session and ends the
driver's whole process tree (the app and its web processes) whatever happens, and fails the run
when the app (a sanitizer build) wrote a sanitizer report.
"""
import glob
import http.client
import json
import os
import signal
import socket
import subprocess
import time
import traceback

# How long a step waits for the page to show what it needs: generous, so that a machine ten times
# slower (two cores, or a loaded one) still passes; a step returns as soon as its state is there.
STEP_TIMEOUT = 180.0
# A script the page runs (execute/async) may take as long as a step; a request outlasts its script.
SCRIPT_TIMEOUT = STEP_TIMEOUT
REQUEST_TIMEOUT = SCRIPT_TIMEOUT + 30.0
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

    def wait_for(self, what, script, args=None, timeout=STEP_TIMEOUT):
        # A shorter bound asked by a caller is only a floor of patience: waits never fail early.
        deadline = time.monotonic() + max(timeout, STEP_TIMEOUT)
        last = None
        while time.monotonic() < deadline:
            last = self.execute(script, args)
            if last:
                return last
            time.sleep(0.2)
        raise AssertionError(f"timed out waiting for {what} (last: {last!r})")

    def resize(self, width, height):
        """Sets the window's size and waits until the page is laid out at it."""
        self.s("POST", "/window/rect", {"width": width, "height": height})
        self.wait_for(f"the page at {width}x{height}",
                      "return window.innerWidth === arguments[0] && window.innerHeight === arguments[1];",
                      [width, height])
        self.execute_async(TWO_FRAMES)

    def find(self, css):
        """The element reference of the first element matching a CSS selector, once the page shows one."""
        self.wait_for(f"the element {css}", "return !!document.querySelector(arguments[0]);", [css])
        return self.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def click(self, css):
        """A real click (the driver synthesizes the pointer events) on the element, once it is shown
        and enabled; an element the page replaced meanwhile is looked up again."""
        self.wait_for(f"{css} to be clickable", """const e = document.querySelector(arguments[0]);
            return !!e && !e.disabled && e.getClientRects().length > 0;""", [css])
        deadline = time.monotonic() + STEP_TIMEOUT
        while True:
            try:
                self.s("POST", f"/element/{self.find(css)}/click", {})
                return
            except RuntimeError as e:
                retry = "stale element" in str(e) or "not interactable" in str(e) or "no such element" in str(e)
                if not retry or time.monotonic() >= deadline:
                    raise
            time.sleep(0.2)


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def wait_for_driver(driver, proc, timeout=STEP_TIMEOUT):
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


def in_turn(seen, expected, passing=()):
    """Whether `seen` shows the states of `expected` in their order, where any state named in
    `passing` may be missing: the page is in it only between two other states, and a fast machine
    goes through it between two looks."""
    if not expected:
        return not seen
    head, rest = expected[0], expected[1:]
    if seen and seen[0] == head and in_turn(seen[1:], rest, passing):
        return True
    return head in passing and in_turn(seen, rest, passing)


def check(condition, message):
    if not condition:
        raise AssertionError(message)
    print(f"ok: {message}", flush=True)


def bubblewrap_works():
    """WebKit runs its web process under bubblewrap, which needs `/` to be a mount point. A bare
    chroot (a freshly made root, say) is not one, and there every web process fails to start."""
    try:
        return subprocess.run(["bwrap", "--ro-bind", "/", "/", "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=20).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def app_env(home):
    """The environment for the driver and the app: every folder they write lies under `home`."""
    env = dict(os.environ)
    if not bubblewrap_works():
        # Only where no sandbox can be made at all; on an installed machine the tests keep it.
        print("note: bubblewrap cannot make a sandbox here; the web process runs unsandboxed", flush=True)
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "NO_AT_BRIDGE": "1",
    })
    return env


# JavaScriptCore, once it runs in the app, puts its own SIGSEGV handler (one without an alternate
# stack) over the sanitizer's, so a stack overflow ended the app without a report. Level 2 keeps
# the sanitizer's handlers in place for every crash signal, whoever asks for the signal later.
SANITIZER_SIGNALS = ("segv", "sigbus", "abort", "sigill", "sigfpe", "sigtrap")


def sanitizer_env(report_prefix):
    """Options for the app's sanitizers: reports go to `report_prefix`.PID (UBSan's, as GCC 12 links
    it, come on the app's output all the same). No leak check: GTK and WebKit keep caches alive
    until exit."""
    handlers = ":".join(f"handle_{sig}=2" for sig in SANITIZER_SIGNALS)
    return {
        "ASAN_OPTIONS": f"detect_leaks=0:{handlers}:log_path={report_prefix}",
        "UBSAN_OPTIONS": f"print_stacktrace=1:log_path={report_prefix}",
    }


def sanitizer_reports(report_prefix):
    return sorted(glob.glob(glob.escape(report_prefix) + ".*"))


def run_app(app, env, out_dir, name, scenario):
    """Starts WebKitWebDriver, opens a session on the app (started with --automation) and runs
    `scenario(driver)`. The driver's log is OUT_DIR/e2e-NAME-driver.log, the app's sanitizer
    reports OUT_DIR/e2e-NAME-sanitizer.PID. Returns True when the scenario passed and the app
    wrote no sanitizer report; the session and the driver's tree are ended in every case."""
    report_prefix = os.path.join(out_dir, f"e2e-{name}-sanitizer")
    for stale in sanitizer_reports(report_prefix):
        os.remove(stale)
    env = dict(env)
    for key, value in sanitizer_env(report_prefix).items():  # after the caller's own options
        env[key] = f"{env[key]}:{value}" if env.get(key) else value
    port = free_port()
    log = open(os.path.join(out_dir, f"e2e-{name}-driver.log"), "wb")
    proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True)
    d = Driver(port)
    passed = False
    try:
        wait_for_driver(d, proc)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": app, "args": ["--automation"]},
            "timeouts": {"script": int(SCRIPT_TIMEOUT * 1000)}}}}
        d.session = d.request("POST", "/session", caps, timeout=STEP_TIMEOUT)["sessionId"]  # a loaded machine starts slowly
        scenario(d)
        passed = True
    except Exception:
        traceback.print_exc()
    finally:
        if d.session:
            try:
                d.request("DELETE", f"/session/{d.session}", timeout=60.0)
            except Exception as e:  # the tree is ended below anyway
                print(f"note: deleting the session failed: {e}", flush=True)
        end_tree(proc)
        log.close()
    reports = sanitizer_reports(report_prefix)
    for path in reports:
        with open(path, errors="replace") as f:
            print(f"FAILED: the app wrote a sanitizer report ({path}):\n{f.read()}", flush=True)
    # UBSan writes its report to the app's output, which the driver's log holds.
    with open(log.name, errors="replace") as f:
        undefined = [line for line in f if " runtime error: " in line]
    for line in undefined:
        print(f"FAILED: the app reported undefined behaviour (in {log.name}): {line.rstrip()}", flush=True)
    return passed and not reports and not undefined


def app_pids(app, home):
    """Processes running the app binary with this HOME (other tests may run the same binary)."""
    want = os.path.realpath(app)
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath(f"/proc/{entry}/exe") != want:
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if f"HOME={home}".encode() in f.read().split(b"\0"):
                    pids.append(int(entry))
        except OSError:
            continue
    return pids
