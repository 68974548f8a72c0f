// Layout faults a user would see, measured in the page with the engine's own fonts; shared by the
// Chromium screenshots and the real window's (tests/e2e/page_look_e2e.py).
export function layoutFaults() {
  const faults = [];
  const visible = (el) => el.getClientRects().length > 0;
  const overflow = document.documentElement.scrollWidth - window.innerWidth;
  if (overflow > 0) faults.push(`page ${overflow}px wider than the window`);
  const canvas = document.createElement("canvas").getContext("2d");
  for (const select of document.querySelectorAll("select")) {
    if (!visible(select)) continue;
    const style = getComputedStyle(select);
    canvas.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const word = select.options[select.selectedIndex]?.text ?? "";
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    if (canvas.measureText(word).width > room + 0.5) faults.push(`select ${select.getAttribute("aria-label")} cuts "${word}"`);
  }
  for (const button of document.querySelectorAll("button")) {
    if (visible(button) && button.scrollWidth > button.clientWidth + 1) faults.push(`button "${button.innerText}" runs out`);
  }
  for (const tail of document.querySelectorAll(".path-tail")) {
    if (visible(tail) && tail.scrollWidth > tail.clientWidth + 1) faults.push(`path cut in its last component: ${tail.textContent}`);
  }
  // A word that fits its line is never split across two (a break after a hyphen or slash is fine).
  for (const el of document.querySelectorAll(".activity-message, .target-text, .command-line, .command-detail, .diff-line, .status-sentence, .last-error")) {
    if (!visible(el)) continue;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const m of node.data.matchAll(/[\p{L}\p{N}_]+/gu)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const lines = new Set(rects.map((r) => Math.round(r.top)));
        const width = rects.reduce((sum, r) => sum + r.width, 0);
        if (lines.size > 1 && width < el.clientWidth) faults.push(`"${m[0]}" split across lines`);
      }
    }
  }
  return faults;
}
