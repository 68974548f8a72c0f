// Full-page screenshots at the window's minimum, start and a wide width, in both themes, with the
// layout checks the real window's test makes too (tests/e2e/page_look_e2e.py).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { existsSync } from "node:fs";
import { launch, noBrowser, requireDist, serve, shotDir, withPage } from "./support.mjs";
import { layoutFaults } from "./layout.mjs";
import { scenes } from "./scenes.mjs";

let server;
let browser;
before(async () => {
  if (noBrowser) return;
  requireDist();
  server = await serve();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test("screenshots at 420, 460 and 800 px in both themes", { skip: noBrowser }, async () => {
  const dir = shotDir();
  for (const scene of scenes) {
    for (const theme of ["light", "dark"]) {
      for (const width of [420, 460, 800]) {
        const options = { script: scene.script, init: { fn: (t) => localStorage.setItem("vorlanthe_theme", t), arg: theme } };
        await withPage(browser, server.origin, options, async ({ page, emit, errors }) => {
          await page.setViewportSize({ width, height: 720 });
          await page.emulateMedia({ reducedMotion: "reduce" });
          for (const event of scene.activity ?? []) await emit("bridge-activity", event);
          if (scene.press) await page.getByRole("button", { name: scene.press }).click();
          await page.locator(scene.ready).first().waitFor();
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const where = `${scene.name} ${theme} ${width}`;
          const column = await page.locator(".page").boundingBox();
          assert.equal(Math.round(column.width), Math.min(width, 480), `${where}: column width`);
          assert.deepEqual(await page.evaluate(layoutFaults), [], `${where}: layout faults`);
          const file = join(dir, `${scene.name}-${theme}-${width}.png`);
          await page.screenshot({ path: file, fullPage: true });
          assert.ok(existsSync(file));
          assert.deepEqual(errors, []);
        });
      }
    }
  }
});
