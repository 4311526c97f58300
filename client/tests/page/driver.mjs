// A headless Chromium steered over standard input, one JSON request per line, so
// that the page tests (pytest) can drive the real page step by step. Each answer is
// one line: {"id": n, "ok": value} or {"id": n, "err": "text"}.
//
// Requests ("op" and its fields):
//   open       url, width, height, colorScheme,  a fresh browser context and page, its local
//              storage                           storage holding `storage` before the page runs
//   reload                                       load the page again
//   eval       js                                 the value of a page expression (awaited)
//   click      sel                                click the first match
//   fill       sel, text                          replace a field's text
//   type       sel, text, delay                   type into the element key by key
//   press      sel, key                           a key on the element
//   wait       sel, state, timeout                until the element is attached/visible/hidden
//   waitFn     js, timeout                        until the expression is truthy
//   emulate    colorScheme                        change the system preference
//   screenshot path                               the page, after the web fonts are ready
//   problems                                     console errors and page errors seen so far
//   close                                        end the browser and this program
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(import.meta.url);
const modules = process.env.VELTO_UI_MODULES || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../ui/node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
    '--disable-sync', '--no-first-run'],
});

let context = null;
let page = null;
let problems = [];

async function open({ url, width = 1200, height = 780, colorScheme = 'light', storage = {} }) {
  if (context) await context.close();
  problems = [];
  context = await browser.newContext({ viewport: { width, height }, colorScheme, locale: 'en-US' });
  await context.addInitScript((items) => {
    if (sessionStorage.getItem('__seeded')) return;  // once per test, not again on reload
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  await page.goto(url);
  return page.url();
}

// Polls from here: the page's content security policy refuses the string
// evaluation that waitForFunction would do inside the page.
async function waitFn({ js, timeout = 20000 }) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(js);
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + js);
    await page.waitForTimeout(25);
  }
}

const ops = {
  open,
  reload: () => page.reload().then(() => page.url()),
  eval: ({ js }) => page.evaluate(js),
  click: ({ sel }) => page.click(sel),
  fill: ({ sel, text }) => page.fill(sel, text),
  type: ({ sel, text, delay = 0 }) => page.type(sel, text, { delay }),
  press: ({ sel, key }) => page.press(sel, key),
  wait: ({ sel, state = 'visible', timeout = 20000 }) => page.waitForSelector(sel, { state, timeout }).then(() => true),
  waitFn,
  emulate: ({ colorScheme }) => page.emulateMedia({ colorScheme }),
  screenshot: async ({ path: file }) => {
    await page.evaluate(() => document.fonts.ready.then(() => true));
    await page.screenshot({ path: file });
    return file;
  },
  problems: () => problems,
};

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  if (!line.trim()) continue;
  const req = JSON.parse(line);
  if (req.op === 'close') break;
  try {
    const value = await ops[req.op](req);
    out({ id: req.id, ok: value === undefined ? null : value });
  } catch (e) {
    out({ id: req.id, err: String(e && e.message ? e.message : e) });
  }
}
await browser.close();
