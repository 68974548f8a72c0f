#!/usr/bin/env python3
"""End-to-end tests of two troubled starts through the real start-up:
1. the data folder cannot be used (`$XDG_DATA_HOME/vorlanthe` is a file): the window still starts,
   and the page shows why the stores are unavailable;
2. config.json cannot be read: the window starts with the default settings, the file is kept
   beside it as config.json.unreadable, and the page shows the reading error as an error
   activity, which start-up had before the page listened.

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


UNREADABLE = b'{ "worker_url": "https://mine.example.dev", \n'


def unreadable_config(d, config_file):
    d.wait_for("the page's bridge", "return typeof window.__VORLANTHE__?.invoke === 'function';")
    d.wait_for("the reading error in the page's activity",
               "return [...document.querySelectorAll('.activity-row.kind-error .activity-message')]"
               ".some((m) => m.textContent.includes(arguments[0]));", [config_file + ".unreadable"])
    message = d.execute("return document.querySelector('.activity-row.kind-error .activity-message').textContent;")
    check(message.startswith(f"Settings file {config_file} could not be read ("),
          f"the error activity names the file and why ({message})")
    rows = d.execute("return document.querySelectorAll('.activity-row').length;")
    check(rows == 1, f"shown once ({rows} rows)")
    state = d.execute_async(INVOKE, ["get_state", {}])
    check(state.get("ok") and state["value"]["config"]["worker_url"] != "https://mine.example.dev",
          "the window runs on the default settings")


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

    env = app_env(os.path.join(os.environ["HOME"], "second"))
    config_file = os.path.join(env["XDG_CONFIG_HOME"], "vorlanthe", "config.json")
    os.makedirs(os.path.dirname(config_file), exist_ok=True)
    with open(config_file, "wb") as f:
        f.write(UNREADABLE)
    ok = run_app(app, env, out_dir, "startup-config", lambda d: unreadable_config(d, config_file))
    if ok:
        with open(config_file + ".unreadable", "rb") as f:
            ok = f.read() == UNREADABLE
        check(ok, "the unreadable file is kept whole beside it")
    passed = passed and ok
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
