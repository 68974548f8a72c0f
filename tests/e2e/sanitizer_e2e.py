#!/usr/bin/env python3
"""Shows that a crash of the app in the window tests fails its test. The app, in the real window
with the page loaded, overflows its main thread's stack (a preloaded test library does that on a
signal; the app has no such door); the sanitizer's handler, not one that GTK, WebKit or
JavaScriptCore installed over it, must report it to the test's folder, and `run_app` must fail.

Run inside `dbus-run-session -- xvfb-run -a` (tests/e2e/run_window_e2e.sh does that):

    sanitizer_e2e.py APP OUT_DIR PRELOAD_LIBRARY
"""
import os
import signal
import sys
import time

from e2e_driver import INVOKE, STEP_TIMEOUT, app_env, app_pids, check, run_app, sanitizer_reports

# The signal after which the preloaded library overflows the stack (stack_overflow_preload.cpp).
OVERFLOW_SIGNAL = signal.SIGRTMIN + 8


def scenario(d, app, home, crashed):
    d.wait_for("the page's bridge", "return typeof window.__VORLANTHE__?.invoke === 'function';")
    # A command answered first: the app's JavaScript engine is running by then (it installs its
    # own SIGSEGV handler when it starts).
    check(d.execute_async(INVOKE, ["get_state", {}]).get("ok"), "the app answers a command")
    pids = app_pids(app, home)
    check(len(pids) == 1, f"one app process runs ({pids})")
    os.kill(pids[0], OVERFLOW_SIGNAL)
    deadline = time.monotonic() + STEP_TIMEOUT  # the report is written before the app ends
    while time.monotonic() < deadline and pids[0] in app_pids(app, home):
        time.sleep(0.2)
    check(pids[0] not in app_pids(app, home), "the app crashed")
    crashed.append(pids[0])


def main():
    app, out_dir, preload = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    home = os.environ["HOME"]  # the runner's throw-away home
    env = app_env(home)
    env["LD_PRELOAD"] = preload
    # The preloaded library comes before the sanitizer's runtime in the load order.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
    crashed = []
    passed = run_app(app, env, out_dir, "sanitizer-proof", lambda d: scenario(d, app, home, crashed))
    ok = True
    try:
        check(crashed, "the crash was brought about")
        check(not passed, "run_app fails a run in which the app crashed")
        report_prefix = os.path.join(out_dir, "e2e-sanitizer-proof-sanitizer")
        reports = sanitizer_reports(report_prefix)
        check(reports == [f"{report_prefix}.{crashed[0]}"], f"the app's sanitizer report lies in the test's folder ({reports})")
        with open(reports[0], errors="replace") as f:
            check("AddressSanitizer: stack-overflow" in f.read(), "the report names the stack overflow")
    except AssertionError as e:
        print(f"FAILED: {e}", flush=True)
        ok = False
    print("PASSED" if ok else "FAILED", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
