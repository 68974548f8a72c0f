// Renders public/app-icon.svg to the 1024 px public/app-icon.png in headless Chromium.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { launch, uiDir } from "../e2e/support.mjs";

const svg = readFileSync(join(uiDir, "public", "app-icon.svg"), "utf8");
const browser = await launch({ viewport: { width: 1024, height: 1024 }, deviceScaleFactor: 1 });
try {
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.setContent(
    `<html><body style="margin:0;background:transparent">${svg.replace(
      /width="512" height="512"/,
      'width="1024" height="1024"',
    )}</body></html>`,
  );
  await page.locator("svg").screenshot({ path: join(uiDir, "public", "app-icon.png"), omitBackground: true });
} finally {
  await browser.close();
}
