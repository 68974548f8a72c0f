#!/usr/bin/env python3
"""End-to-end test of the change history in the real window: a file change made through the
history (the test build's stand-in for the file-change actions) shows as an activity row, a real
click on its Undo button puts the old content back through rollback_change, and the page shows
the core's answers: the rollback activity, the reverted notice, and the conflict on a second try.

    history_e2e.py APP OUT_DIR
"""
import os
import sys

from e2e_driver import INVOKE, app_env, check, run_app

HOME = os.environ["HOME"]
ROOT = os.path.join(HOME, "project")
NOTES = os.path.join(ROOT, "notes.txt")

# Collects every "bridge-activity" entry in the page, for the test to read.
LISTEN_ACTIVITY = """
const done = arguments[arguments.length - 1];
window.__e2eActivity = [];
window.__VORLANTHE__.listen("bridge-activity", (e) => window.__e2eActivity.push(e)).then(() => done(true));
"""

# The members of the first record as the page receives it (the WebDriver's answer reorders them).
RECORD_KEYS = """
const done = arguments[arguments.length - 1];
window.__VORLANTHE__.invoke("get_change_history", {}).then((list) => done(Object.keys(list[0])));
"""

UNDO = ".activity-row .btn.undo"
NOTICE_IS = "return document.querySelector('.activity-row.notice .activity-message')?.textContent === arguments[0];"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def scenario(d):
    d.wait_for("the page", "return typeof window.__VORLANTHE__?.invoke === 'function';")
    added = d.execute_async(INVOKE, ["add_allowed_root", {"path": ROOT}])
    check(added.get("ok"), f"the project is an Allowed Root ({added.get('error')})")
    d.execute_async(LISTEN_ACTIVITY)

    changed = d.execute_async(INVOKE, ["e2e_change_file", {"path": NOTES, "content": "new\n"}])
    check(changed.get("ok"), f"a change made through the history ({changed.get('error')})")
    change_id = changed["value"]["change_id"]
    check(read(NOTES) == "new\n", "the file holds the new content")
    history = d.execute_async(INVOKE, ["get_change_history", {}])["value"]
    check([r["change_id"] for r in history] == [change_id], "get_change_history lists the change")
    keys = d.execute_async(RECORD_KEYS)
    check(keys == ["change_id", "tool", "path", "before_sha256", "after_sha256", "backup_file", "added_lines",
                   "removed_lines", "created_at"], f"the page receives the record in its field order ({keys})")

    d.wait_for("the Undo button", "return !!document.querySelector(arguments[0]);", [UNDO])
    d.click(UNDO)
    d.wait_for("the reverted notice", NOTICE_IS, ["Change successfully reverted"])
    check(read(NOTES) == "old\n", "a click on Undo put the old content back")
    rollbacks = d.execute("return window.__e2eActivity.filter((e) => e.kind === 'rollback');")
    check(len(rollbacks) == 1 and rollbacks[0]["message"] == f"Undid change for {NOTES}"
          and rollbacks[0]["target"] == NOTES and rollbacks[0]["capability"] == "rollback",
          f"one rollback activity naming the file ({rollbacks})")
    state = d.execute_async(INVOKE, ["get_state", {}])["value"]
    check([r["change_id"] for r in state["change_history"]] == [change_id], "the change stays listed")

    # The same change again: the file no longer holds what the change left, so the page shows
    # the core's refusal and the file stays as it is.
    d.wait_for("the Undo button again", "return !document.querySelector(arguments[0])?.disabled;", [UNDO])
    d.click(UNDO)
    conflict = ("ROLLBACK_CONFLICT: File was modified locally since this change was made. "
                "Undo aborted to protect local edits.")
    d.wait_for("the conflict notice", NOTICE_IS, [conflict])
    check(read(NOTES) == "old\n", "the refused undo left the file alone")
    count = d.execute("return window.__e2eActivity.filter((e) => e.kind === 'rollback').length;")
    check(count == 1, "a refused undo emits no activity")


def main():
    app, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(ROOT, exist_ok=True)
    with open(NOTES, "w", encoding="utf-8") as f:
        f.write("old\n")
    passed = run_app(app, app_env(HOME), out_dir, "history", scenario)
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
