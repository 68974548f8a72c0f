#!/usr/bin/env python3
"""End-to-end test of approvals in the real window: an action of the test build's probe asks the
user, the approval card shows, a real click answers it, the waiting action receives the answer,
and the session grant it leaves is listed and revoked from the page.

    approvals_e2e.py APP OUT_DIR
"""
import os
import sys

from e2e_driver import INVOKE, app_env, check, run_app

# Collects every "bridge-activity" message in the page, for the test to read.
LISTEN_ACTIVITY = """
const done = arguments[arguments.length - 1];
window.__e2eActivity = [];
window.__VORLANTHE__.listen("bridge-activity", (e) => window.__e2eActivity.push(e.message)).then(() => done(true));
"""


def ask(d, capability, target):
    asked = d.execute_async(INVOKE, ["e2e_ask_approval", {"capability": capability, "target": target}])
    check(asked.get("ok"), f"the probe asks for {capability} ({asked.get('error')})")
    return asked["value"]


def card(approval):
    return f'.approval-card[data-approval-id="{approval["approval_id"]}"]'


def scenario(d):
    d.wait_for("the page", "return typeof window.__VORLANTHE__?.invoke === 'function';")
    state = d.execute_async(INVOKE, ["get_state", {}])["value"]
    check(state["pending_approvals"] == [], "no approval pending at start")
    d.execute_async(LISTEN_ACTIVITY)

    first = ask(d, "create_file", "/tmp/e2e-root")
    d.wait_for("the approval card", "return !!document.querySelector(arguments[0]);", [card(first)])
    state = d.execute_async(INVOKE, ["get_state", {}])["value"]
    check([a["approval_id"] for a in state["pending_approvals"]] == [first["approval_id"]],
          "get_state lists the approval")
    d.click(card(first) + " .btn.allow-session")
    d.wait_for("the answer at the waiting side",
               "return window.__e2eActivity.includes('e2e approval: allow_session');")
    check(True, "the waiting action received allow_session")
    d.wait_for("the card to go", "return !document.querySelector(arguments[0]);", [card(first)])
    state = d.execute_async(INVOKE, ["get_state", {}])["value"]
    check(state["pending_approvals"] == [], "nothing left pending")
    grants = state["session_grants"]
    check(len(grants) == 1 and grants[0]["capability"] == "create_file"
          and grants[0]["scope"] == {"type": "directory", "path": "/tmp/e2e-root"}, f"one session grant ({grants})")
    d.wait_for("the grant in the page", "return !!document.querySelector('.grant-row');")
    d.click(".grant-row .icon-btn.danger")
    d.wait_for("the grant to go from the page", "return !document.querySelector('.grant-row');")
    state = d.execute_async(INVOKE, ["get_state", {}])["value"]
    check(state["session_grants"] == [], "the grant revoked from the page")

    # A command's card offers no session answer; deny reaches the waiting side too.
    second = ask(d, "run_command", "/tmp/e2e-root")
    d.wait_for("the command's card", "return !!document.querySelector(arguments[0]);", [card(second)])
    check(not d.execute("return !!document.querySelector(arguments[0]);", [card(second) + " .btn.allow-session"]),
          "no session answer for a command")
    d.click(card(second) + " .btn.deny")
    d.wait_for("the deny at the waiting side", "return window.__e2eActivity.includes('e2e approval: deny');")
    check(True, "the waiting action received deny")

    # Disconnect withdraws what is pending: the waiting side hears no answer.
    third = ask(d, "write_file", "/tmp/e2e-root/a.txt")
    d.wait_for("the third card", "return !!document.querySelector(arguments[0]);", [card(third)])
    d.execute_async(INVOKE, ["disconnect", {}])
    d.wait_for("the withdrawal at the waiting side", "return window.__e2eActivity.includes('e2e approval: no answer');")
    late = d.execute_async(INVOKE, ["respond_approval", {"approvalId": third["approval_id"], "decision": "allow_once"}])
    check(not late["ok"] and late["error"] == "Approval request not found or already handled",
          f"a late answer finds nothing ({late})")
    state = d.execute_async(INVOKE, ["get_state", {}])["value"]
    check(state["session_grants"] == [] and state["pending_approvals"] == [], "disconnect cleared grants and approvals")

    trust = d.execute_async(INVOKE, ["list_workspace_trust_policies", {}])
    check(trust.get("ok") and trust["value"] == [], f"no registered workspace has a trust card ({trust})")


def main():
    app, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    passed = run_app(app, app_env(os.environ["HOME"]), out_dir, "approvals", scenario)
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
