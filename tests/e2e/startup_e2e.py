#!/usr/bin/env python3
"""End-to-end test of a start whose data folder cannot be used: `$XDG_DATA_HOME/vorlanthe` is a
file. The window must still start, and the page must show why the stores are unavailable.

Run inside `dbus-run-session -- xvfb-run -a` (tests/e2e/run_window_e2e.sh does that):

    startup_e2e.py APP OUT_DIR
"""
import os
import sys

from e2e_driver import INVOKE, app_env, check, run_app

FILE_CONTENT = b"not a folder\n"


def scenario(d, data_folder):
    d.wait_for("the page's bridge", "return typeof window.__VORLANTHE__?.invoke === 'function';")
    state = d.execute_async(INVOKE, ["get_state", {}])
    check(state.get("ok") and state["value"]["connection_state"] == "disconnected",
          f"the window starts and answers get_state ({state.get('error')})")

    # A command that needs the harness store answers the store's own failure ...
    trust = d.execute_async(INVOKE, ["list_workspace_trust_policies", {}])
    error = trust.get("error", "")
    check(not trust["ok"] and data_folder in error, f"the store's failure names the data folder ({error})")
    # ... and the page, which asks for it when it loads, shows that text.
    d.wait_for("the store's failure in the page", "return document.body.innerText.includes(arguments[0]);", [error])
    check(True, "the page shows the store's failure")


def main():
    app, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    env = app_env(os.environ["HOME"])  # the runner's throw-away home
    data_folder = os.path.join(env["XDG_DATA_HOME"], "vorlanthe")
    os.makedirs(env["XDG_DATA_HOME"], exist_ok=True)
    with open(data_folder, "wb") as f:
        f.write(FILE_CONTENT)
    passed = run_app(app, env, out_dir, "startup", lambda d: scenario(d, data_folder))
    if passed:
        with open(data_folder, "rb") as f:
            passed = f.read() == FILE_CONTENT
        check(passed, "the file in the data folder's place is left as it was")
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
