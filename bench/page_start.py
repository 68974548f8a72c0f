#!/usr/bin/env python3
"""How soon the page answers after it has loaded, and what its web process holds at idle, against
a plain WebKitGTK window of the same size showing a trivial page (bench_page_bare_window).

    bench/page_start.py APP BARE_WINDOW [--rounds N] [--settle SECONDS] [--page-alone DIST] [--compare APP2]

APP is the application built with VORLANTHE_WEBDRIVER (it takes --automation), BARE_WINDOW the
baseline from this folder (build target bench_page_bare_window). Each round starts each window
cold through WebKitWebDriver in a fresh home, in alternating order, under a private D-Bus session
and a virtual X display (the script starts both when DISPLAY is not set). Per start it records:
- complete: when the document's readyState is first seen "complete", after the session was asked;
- answered: from complete to the first answer: the application's first command ("get_state"
  through the page's bridge), the baseline's first script;
- the web process's RSS and PSS once the page has been idle for SETTLE seconds, and the processor
  time the window's processes took in the last 3 of them.
The application paints its page on the processor (WEBKIT_SKIA_ENABLE_CPU_RENDERING); the baseline
runs twice, with WebKit's default (GPU painting) and painting as the application does. With
--page-alone DIST the page's own files also run in the bare window (no host: the Browser Preview),
painted as the application paints; --compare APP2 runs another build of the application (an
earlier commit, say) in the same rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from e2e_driver import INVOKE, Driver, end_tree, free_port, wait_for_driver  # noqa: E402

FIRST_SCRIPT = "const done = arguments[arguments.length - 1]; done(1);"
IDLE = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 0)));
"""
IDLE_WINDOW = 3.0
COMPLETE = "return document.readyState === 'complete' && location.protocol !== 'about:';"


def reexec_under_display():
    if os.environ.get("DISPLAY"):
        return
    for tool in ("dbus-run-session", "xvfb-run", "WebKitWebDriver"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup installs it)")
    env = dict(os.environ, NO_AT_BRIDGE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x900x24",
                                    sys.executable, "-B", *sys.argv], env)


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name (state first), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rindex(")") + 2:].split()


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        fields = stat_fields(entry) if entry.isdigit() else None
        if fields:
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def cpu_seconds(pids):
    total = 0
    for fields in filter(None, map(stat_fields, pids)):
        total += int(fields[11]) + int(fields[12])  # user and system time
    return total / os.sysconf("SC_CLK_TCK")


def web_process_memory(root):
    """(RSS, PSS) in MiB summed over the web processes under `root`, and how many there are."""
    rss = pss = 0
    count = 0
    for pid in descendants(root):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if not f.read().startswith("WebKitWebProces"):
                    continue
            with open(f"/proc/{pid}/smaps_rollup") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        rss += int(fields["Rss"].split()[0])
        pss += int(fields["Pss"].split()[0])
        count += 1
    return rss / 1024, pss / 1024, count


def start(binary, args, home, settle, first, extra_env):
    env = dict(os.environ, **extra_env)
    env.update({"HOME": home, "XDG_CONFIG_HOME": f"{home}/.config", "XDG_DATA_HOME": f"{home}/.local/share",
                "XDG_CACHE_HOME": f"{home}/.cache", "NO_AT_BRIDGE": "1",
                # A sanitizer build of the application: no leak report at its forced end.
                "ASAN_OPTIONS": "detect_leaks=0"})
    port = free_port()
    proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    d = Driver(port)
    try:
        wait_for_driver(d, proc)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation", *args]},
            "timeouts": {"script": 180_000}}}}
        asked = time.monotonic()
        d.session = d.request("POST", "/session", caps, timeout=180)["sessionId"]
        while not d.execute(COMPLETE):
            pass
        complete = time.monotonic()
        d.execute_async(*first)
        answered = time.monotonic()
        d.execute_async(IDLE)
        # What the page holds, and spends, once it has nothing left to do: painting the first
        # frames goes on for seconds on a loaded machine, so the processor is counted at the end.
        tree = descendants(proc.pid)
        time.sleep(max(settle - IDLE_WINDOW, 0))
        cpu_before, idle_from = cpu_seconds(tree), time.monotonic()
        time.sleep(IDLE_WINDOW)
        cpu = (cpu_seconds(tree) - cpu_before) / (time.monotonic() - idle_from) * 100
        rss, pss, count = web_process_memory(proc.pid)
        return {"complete": (complete - asked) * 1000, "answered": (answered - complete) * 1000,
                "rss": rss, "pss": pss, "processes": count, "cpu": cpu}
    finally:
        if d.session:
            try:
                d.request("DELETE", f"/session/{d.session}", timeout=60.0)
            except Exception:
                pass
        end_tree(proc)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("bare")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--settle", type=float, default=10.0)
    parser.add_argument("--page-alone")
    parser.add_argument("--compare")
    opts = parser.parse_args()
    reexec_under_display()

    cpu_painting = {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}
    command = [INVOKE, ["get_state", {}]]
    kinds = {
        "app": (os.path.abspath(opts.app), [], command, {}),
        "bare": (os.path.abspath(opts.bare), [], [FIRST_SCRIPT], {}),
        "bare cpu": (os.path.abspath(opts.bare), [], [FIRST_SCRIPT], cpu_painting),
    }
    if opts.compare:
        kinds["compared"] = (os.path.abspath(opts.compare), [], command, {})
    if opts.page_alone:
        kinds["page alone"] = (os.path.abspath(opts.bare), ["--page", os.path.abspath(opts.page_alone)],
                               [FIRST_SCRIPT], cpu_painting)
    results = {kind: [] for kind in kinds}
    order = list(kinds)
    for round_no in range(opts.rounds):
        for kind in order if round_no % 2 == 0 else reversed(order):
            binary, args, first, extra_env = kinds[kind]
            home = tempfile.mkdtemp(prefix="vorlanthe-bench-page-")
            try:
                r = start(binary, args, home, opts.settle, first, extra_env)
            finally:
                shutil.rmtree(home, ignore_errors=True)
            results[kind].append(r)
            print(f"round {round_no + 1} {kind:10}: complete {r['complete']:6.0f} ms, answered after "
                  f"{r['answered']:5.0f} ms, web process RSS {r['rss']:6.1f} MiB, PSS {r['pss']:6.1f} MiB"
                  f" ({r['processes']} process), idle processor {r['cpu']:4.1f}%", flush=True)

    def median(kind, key):
        return statistics.median(r[key] for r in results[kind])

    print(f"\nmedians over {opts.rounds} rounds (load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores):")
    for kind in kinds:
        print(f"  {kind:10}: complete {median(kind, 'complete'):6.0f} ms, first answer {median(kind, 'answered'):5.0f} ms "
              f"after complete, RSS {median(kind, 'rss'):6.1f} MiB, PSS {median(kind, 'pss'):6.1f} MiB, "
              f"idle processor {median(kind, 'cpu'):4.1f}%")
    for kind in kinds:
        for base in ("bare", "bare cpu"):
            if kind in ("bare", "bare cpu"):
                continue
            print(f"  {kind} - {base}: first answer {median(kind, 'answered') - median(base, 'answered'):+.0f} ms "
                  f"(x{median(kind, 'answered') / max(median(base, 'answered'), 0.01):.1f}), "
                  f"RSS {median(kind, 'rss') - median(base, 'rss'):+.1f} MiB "
                  f"(x{median(kind, 'rss') / median(base, 'rss'):.2f}), "
                  f"PSS {median(kind, 'pss') - median(base, 'pss'):+.1f} MiB "
                  f"(x{median(kind, 'pss') / median(base, 'pss'):.2f})")


if __name__ == "__main__":
    main()
