// The chat page's `md` beside markdown-it (safe settings: no HTML, bare links made
// links, its default tables and strikethrough) on the same inputs, both in one blank
// Chromium page so that they run on the same engine. Each figure is the median of 15
// batches, a batch being as many calls as take 20 ms or more, the two taking turns;
// `md`'s cache is emptied before every call. Prints the milliseconds per input and
// the ratio.
//
// Usage: node bench/chat/md_vs_markdown_it.mjs INPUTS.json, the file mapping a name to
// a text or a list of texts (a list is rendered one text after the other).
import { readFileSync } from 'node:fs';

import { launchChromium, pageWithScripts } from '../../client/tests/page/chromium.mjs';

const inputs = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const browser = await launchChromium();
try {
  const page = await pageWithScripts(browser, ['theme-boot.js', 'i18n.js', 'backend-texts.js', 'main.js',
    'chat-md.js', 'node_modules/markdown-it/dist/browser/markdown-it.umd.min.js']);
  console.log(`${'input'.padEnd(30)} ${'bytes'.padStart(8)} ${'md ms'.padStart(9)} ${'markdown-it ms'.padStart(14)} ${'md/markdown-it'.padStart(14)}`);
  for (const [name, input] of Object.entries(inputs)) {
    const r = await page.evaluate((texts) => {
      const mit = window.markdownit({ html: false, linkify: true });
      const ours = () => { for (const s of texts) { mdCacheClear(); md(s, '', false); } };
      const theirs = () => { for (const s of texts) mit.render(s); };
      // Calls per batch: as many as take 20 ms or more.
      const batch = (fn) => {
        for (let i = 0; i < 3; i++) fn();
        for (let k = 1; ; k *= 2) {
          const t0 = performance.now();
          for (let i = 0; i < k; i++) fn();
          if (performance.now() - t0 >= 20) return k;
        }
      };
      const timed = (fn, k) => {
        const t0 = performance.now();
        for (let i = 0; i < k; i++) fn();
        return (performance.now() - t0) / k;
      };
      const median = (xs) => xs.sort((a, c) => a - c)[xs.length >> 1];
      // Both give markup for every input.
      for (const s of texts) {
        if (!md(s, '', false) || !mit.render(s)) throw new Error('an empty rendering');
      }
      // The two take turns, so that the machine's load weighs on both alike.
      const [ko, kt] = [batch(ours), batch(theirs)];
      const [xo, xt] = [[], []];
      for (let b = 0; b < 15; b++) {
        xo.push(timed(ours, ko));
        xt.push(timed(theirs, kt));
      }
      return { bytes: texts.reduce((n, s) => n + s.length, 0), ours: median(xo), theirs: median(xt) };
    }, Array.isArray(input) ? input : [input]);
    console.log(`${name.padEnd(30)} ${String(r.bytes).padStart(8)} ${r.ours.toFixed(3).padStart(9)} ${r.theirs.toFixed(3).padStart(14)} ${(r.ours / r.theirs).toFixed(2).padStart(14)}`);
  }
} finally {
  await browser.close();
}
