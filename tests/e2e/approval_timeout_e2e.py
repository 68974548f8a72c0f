#!/usr/bin/env python3
"""End-to-end test of an approval left unanswered in the real window: connected to the Worker
double run as its own process, with get_device_info set to ask, the double dispatches it and the
card shows; then nothing drives the page (no WebDriver request) until the question's 60 seconds
are up. The app must still run all that while, the Worker must hear the operation end as expired,
and the page must show the time-out as the app words it, with no card left.

Run inside `dbus-run-session` with an unlocked gnome-keyring and `xvfb-run -a` (run_window_e2e.sh
--keyring does that):

    approval_timeout_e2e.py APP OUT_DIR WORKER_DOUBLE
"""
import os
import sys
import time

from connect_e2e import connect, dispatch, ready_to_connect, run_with_worker, terminal
from e2e_driver import INVOKE, STEP_TIMEOUT, app_pids, check

OPERATION = "op-e2e-unanswered"
CARD = ".approval-card .btn.allow-once"
TIMED_OUT = "Approval timed out after 60s for get_device_info"


def scenario(d, worker, root, app):
    ready_to_connect(d, root)
    connect(d, worker)
    asked = d.execute_async(INVOKE, ["set_permission_policy", {"capability": "get_device_info", "policy": "ask"}])
    check(asked.get("ok"), f"get_device_info asks ({asked.get('error')})")
    home = os.environ["HOME"]
    pids = app_pids(app, home)
    check(len(pids) == 1, f"one app process runs ({pids})")

    dispatch(worker, OPERATION)
    d.wait_for("the approval card", "return !!document.querySelector(arguments[0]);", [CARD])
    left_at = time.monotonic()
    # From here until the time-out only the double and /proc are asked: no WebDriver request, so
    # the page runs no script of ours.
    done = None
    while done is None and pids[0] in app_pids(app, home) and time.monotonic() - left_at < STEP_TIMEOUT + 60:
        done = terminal(worker.texts(), OPERATION)
        time.sleep(0.5)
    waited = time.monotonic() - left_at
    check(pids[0] in app_pids(app, home), f"the app still runs after {waited:.0f} s with the card unanswered")
    check(done is not None, f"the operation ended within {waited:.0f} s")
    check(done["state"] == "approval_expired" and (done.get("error") or {}).get("code") == "APPROVAL_TIMEOUT",
          f"the Worker hears the operation expire unanswered ({done['state']}, {done.get('error')})")
    states = [m["state"] for m in worker.messages()[0] if m.get("type") == "operation_state"
              and m.get("operation_id") == OPERATION]
    check(states[:1] == ["waiting_approval"] and "running" not in states, f"it waited for the approval and never ran ({states})")

    d.wait_for("the card to go", "return !document.querySelector('.approval-card');")
    d.wait_for("the time-out in the activity",
               "return [...document.querySelectorAll('.activity-row')].some((r) => r.innerText.includes(arguments[0]));",
               [TIMED_OUT])
    check(True, f"the page says {TIMED_OUT!r}")
    state = d.execute_async(INVOKE, ["get_state", {}])["value"]
    check(state["pending_approvals"] == [] and state["connection_state"] == "connected",
          "nothing is left pending and the bridge stays connected")


if __name__ == "__main__":
    sys.exit(run_with_worker("approval-timeout", scenario))
