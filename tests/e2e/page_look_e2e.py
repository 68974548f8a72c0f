#!/usr/bin/env python3
"""The page as WebKitGTK shows it in the real window: whole-page screenshots and layout checks.

Run inside `dbus-run-session -- xvfb-run -a` (tests/e2e/run_window_e2e.sh does that):

    page_look_e2e.py APP OUT_DIR UI_DIR

1. The real page with the real core: a long Allowed Root, a refused sign-in (its notice must
   come into view and be announced), and every select showing its word whole.
2. The busy screens of ui/e2e/scenes.mjs (approvals, grants, long paths, activity), which the
   core cannot be made to show here: the page's own bundle from UI_DIR/dist is started in the
   same window's web view on a blank document, with the scripted host of ui/e2e/fake-host.mjs.
Each is shot whole (the window made as tall as the page) in both themes at 420, 460 and 800 px
and kept in OUT_DIR/page-look.
"""
import base64
import json
import os
import re
import struct
import subprocess
import sys

from e2e_driver import INVOKE, TWO_FRAMES, app_env, check, run_app

WIDTHS = (420, 460, 800)
THEMES = ("light", "dark")

# The page's bundle on a blank document, with a scripted host in place of the shell's bridge. The
# blank document keeps the page's security policy, so no script or style element may run: the
# styles go in as a constructed sheet and the bundle (it imports nothing) runs as this very script.
BUNDLE_PRELUDE = """
const [css, scene, theme] = arguments;
document.documentElement.lang = "en";
document.head.innerHTML = '<meta charset="UTF-8"><meta name="viewport" content="width=device-width, initial-scale=1.0"><title>Vorlanthe</title>';
const sheet = new CSSStyleSheet();
sheet.replaceSync(css);
document.adoptedStyleSheets = [sheet];
document.body.innerHTML = '<div id="root"></div>';
// A blank document has no storage: the theme comes from the colour-scheme query.
const realMatch = window.matchMedia.bind(window);
window.matchMedia = (query) =>
  query.includes("prefers-color-scheme") ? { matches: query.includes(theme), media: query } : realMatch(query);
const installHost = %s;
if (scene.script) installHost(scene.script);
// The app icon is a file of the app's origin.
new MutationObserver(() => {
  for (const img of document.querySelectorAll('img[src="./app-icon.svg"]')) img.src = "app://localhost/app-icon.svg";
}).observe(document.body, { subtree: true, childList: true });
"""


def start_bundle(d, installer, bundle, css, scene, theme):
    d.execute(BUNDLE_PRELUDE % installer + '(() => {"use strict";\n' + bundle + "\n})();", [css, scene, theme])


PAGE_HEIGHT = "return Math.ceil(document.documentElement.scrollHeight);"


def png_size(data):
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise AssertionError("the screenshot is no PNG")
    return struct.unpack(">II", data[16:24])


def shoot_whole(d, width, path):
    """Makes the window as tall as the page at `width` and saves a screenshot of it."""
    height = 720
    for _ in range(4):  # the page's height can change with the width
        d.resize(width, height)
        page_height = d.execute(PAGE_HEIGHT)
        inner = d.execute("return window.innerHeight;")
        if page_height <= inner:
            break
        height += page_height - inner
    d.execute("window.scrollTo(0, 0);")
    d.execute_async(TWO_FRAMES)
    shot = base64.b64decode(d.s("GET", "/screenshot"))
    with open(path, "wb") as f:
        f.write(shot)
    seen = d.execute("return [window.innerWidth, window.innerHeight, document.documentElement.scrollHeight];")
    return png_size(shot), seen


def scenes_from(ui_dir):
    """The shared scenes, the fake host's installer and the layout checks, as node sees them."""
    program = ("import { scenes } from './scenes.mjs'; import { installFakeHost } from './fake-host.mjs';"
               "import { layoutFaults } from './layout.mjs';"
               "console.log(JSON.stringify({ scenes, installHost: installFakeHost.toString(),"
               " layoutFaults: layoutFaults.toString() }));")
    out = subprocess.run(["node", "--input-type=module", "-e", program], cwd=os.path.join(ui_dir, "e2e"),
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return json.loads(out)


def bundle_from(ui_dir):
    dist = os.path.join(ui_dir, "dist")
    with open(os.path.join(dist, "index.html"), encoding="utf-8") as f:
        index = f.read()
    js = re.search(r'<script type="module" crossorigin src="\./(assets/[^"]+\.js)"', index).group(1)
    css = re.search(r'<link rel="stylesheet" crossorigin href="\./(assets/[^"]+\.css)"', index).group(1)

    def read(rel):
        with open(os.path.join(dist, rel), encoding="utf-8") as f:
            return f.read()

    return read(css), read(js)


def real_page(d, shots, home, faults_script):
    d.wait_for("the page", "return !!document.querySelector('.top-bar') && !!window.__VORLANTHE__;")
    root = os.path.join(home, "src", "monorepo", "packages", "frontend-dashboard")
    os.makedirs(root, exist_ok=True)
    added = d.execute_async(INVOKE, ["add_allowed_root", {"path": root}])
    check(added.get("ok"), f"a long Allowed Root is added ({added.get('error')})")
    d.s("POST", "/url", {"url": "app://localhost/index.html"})
    d.wait_for("the root row", "return document.querySelector('.root-path')?.title === arguments[0];", [root])
    tail = d.execute("return document.querySelector('.root-path .path-tail').textContent;")
    check(tail == "frontend-dashboard", f"the root's last folder name is shown whole ({tail!r})")

    for theme in THEMES:
        d.execute("""const [theme] = arguments;
            if (document.documentElement.dataset.theme !== theme) document.querySelector('.theme-btn').click();""", [theme])
        d.wait_for(f"the {theme} theme", "return document.documentElement.dataset.theme === arguments[0];", [theme])
        for width in WIDTHS:
            (w, h), seen = shoot_whole(d, width, os.path.join(shots, f"real-{theme}-{width}.png"))
            check(w == width and h >= seen[2], f"real page {theme} {width}: whole page shot {w}x{h} (view {seen})")
            faults = d.execute(faults_script)
            check(faults == [], f"real page {theme} {width}: no layout faults {faults}")

    # A refused sign-in (no Worker listens) answers a press near the top of the page: its notice,
    # at the bottom, comes into view and is announced.
    d.resize(460, 720)
    d.execute("window.scrollTo(0, 0);")
    d.click(".identity .sign-in")
    notice = d.wait_for("the notice", "return document.querySelector('.activity-row.notice')?.textContent;")
    # The page scrolls after it has drawn the notice: wait for that, as long as any step.
    where_script = """const box = document.querySelector('.activity-row.notice').getBoundingClientRect();
        return [box.top, box.bottom, window.innerHeight, window.scrollY];"""
    in_view = """const [top, bottom, height, scrolled] = (() => { %s })();
        return top >= 0 && bottom <= height && scrolled > 0;""" % where_script
    try:
        d.wait_for("the notice in view", in_view)
    except AssertionError:
        pass  # reported below with where it is
    where = d.execute(where_script)
    check(where[0] >= 0 and where[1] <= where[2] and where[3] > 0, f"the notice {notice!r} is brought into view ({where})")
    spoken = d.execute("return document.querySelector('[aria-live]').textContent;")
    check(spoken == notice, f"the notice is in the live region ({spoken!r})")
    d.execute_async(TWO_FRAMES)
    shot = base64.b64decode(d.s("GET", "/screenshot"))
    with open(os.path.join(shots, "real-refused-sign-in.png"), "wb") as f:
        f.write(shot)


def scripted_scenes(d, shots, ui_dir, shared, faults_script):
    css, bundle = bundle_from(ui_dir)
    for scene in shared["scenes"]:
        for theme in THEMES:
            d.s("POST", "/url", {"url": "about:blank"})
            check(d.execute("return window.__VORLANTHE__ === undefined;"), f"{scene['name']} {theme}: a blank document")
            start_bundle(d, shared["installHost"], bundle, css, scene, theme)
            d.wait_for("the page", "return !!document.querySelector('.top-bar');")
            for event in scene.get("activity", []):
                d.execute("window.__fakeHost.emit('bridge-activity', arguments[0]);", [event])
            if scene.get("press"):
                d.execute("""const [name] = arguments;
                    [...document.querySelectorAll('button')].find((b) => b.innerText.trim() === name).click();""",
                          [scene["press"]])
            d.wait_for(f"{scene['name']} to show", "return !!document.querySelector(arguments[0]);", [scene["ready"]])
            for width in WIDTHS:
                name = f"{scene['name']}-{theme}-{width}"
                (w, h), seen = shoot_whole(d, width, os.path.join(shots, f"{name}.png"))
                check(w == width and h >= seen[2], f"{name}: whole page shot {w}x{h} (view {seen})")
                faults = d.execute(faults_script)
                check(faults == [], f"{name}: no layout faults {faults}")


def scenario(d, out_dir, ui_dir):
    shots = os.path.join(out_dir, "page-look")
    os.makedirs(shots, exist_ok=True)
    shared = scenes_from(ui_dir)
    faults_script = f"return ({shared['layoutFaults']})();"
    real_page(d, shots, os.environ["HOME"], faults_script)
    scripted_scenes(d, shots, ui_dir, shared, faults_script)


def main():
    app, out_dir, ui_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(out_dir, exist_ok=True)
    env = app_env(os.environ["HOME"])
    passed = run_app(app, env, out_dir, "page-look", lambda d: scenario(d, out_dir, ui_dir))
    print("PASSED" if passed else "FAILED", flush=True)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
