// A headless Chromium steered over standard input, one JSON request per line, so
// that the page tests (pytest) can drive the real page step by step. Each answer is
// one line: {"id": n, "ok": value} or {"id": n, "err": "text"}.
//
// Requests ("op" and its fields):
//   open       url, width, height, colorScheme,  a fresh browser context and page, its local
//              storage, answers, clock           storage holding `storage` before the page runs,
//                                                `answers` given before its first call, and with
//                                                `clock` the page's timers on Playwright's clock
//   clock      pause | run                       stop the page's time (a second ahead, then one
//                                                more second on with the timers due by then fired
//                                                at that stop), or move it on by `run` ms, firing
//                                                the timers that fall due
//   reload                                       load the page again
//   eval       js                                the value of a page expression (awaited)
//   click      sel                               click the first match
//   fill       sel, text                         replace a field's text
//   type       sel, text, delay                  type into the element key by key
//   press      sel, key                          a key on the element
//   wait       sel, state, timeout               until the element is attached/visible/hidden
//   waitFn     js, timeout                       until the expression is truthy
//   waitValue  js, want, has, start, what,       until the expression's value (one evaluation in
//              timeout                           the page) is there: not null, equal to `want`,
//                                                holding `has` or starting with `start`; that value
//   emulate    colorScheme                       change the system preference
//   screenshot path                              the page, after the web fonts are ready
//   problems                                     console errors and page errors seen so far
//   answer     answers                           bridge commands answered here from now on
//   calls                                        the bridge calls so far, oldest first
//   waitCall   cmd, count, timeout               until `count` calls of `cmd` have their reply;
//                                                those calls
//   emit       event, payload                    a backend event, through the page's bridge
//   held                                         the commands of the calls held now
//   release    cmd, reply                        answers the held calls of `cmd` with `reply`
//   trace      path, categories                  with a path, Chromium's trace of the page starts
//                                                (written there); without, it ends
//   cdp        method, params                    a DevTools protocol command on the page, its result
//   close                                        end the browser and this program
//
// Every bridge call of the page passes through here and is recorded as {cmd, args,
// reply}; a window call's cmd is "window:" and the call's name. `answers` maps a command name to the reply it gets instead of the
// backend's: {"ok": value}, {"err": "CODE|message"}, {"fail": true} (the request
// fails as a broken connection does), {"hold": true} (no answer until `release`) or
// null (the backend answers again).
import readline from 'node:readline';

import { launchChromium } from './chromium.mjs';

const INVOKE = '/__velto/invoke/';
const WINDOW = '/__velto/window/';

const browser = await launchChromium();

let context = null;
let page = null;
let problems = [];
let answers = {};
let calls = [];
let callWaiters = [];
let held = [];  // {cmd, answer(reply)} of calls waiting for `release`

const answered = (cmd) => calls.filter((c) => c.cmd === cmd && 'reply' in c);

function callAnswered() {
  callWaiters = callWaiters.filter((w) => !w());
}

function setAnswers(items) {
  for (const [cmd, reply] of Object.entries(items || {})) {
    if (reply === null) delete answers[cmd];
    else answers[cmd] = reply;
  }
}

async function bridgeCall(route) {
  const req = route.request();
  const path = new URL(req.url()).pathname;
  const cmd = path.startsWith(WINDOW)
    ? 'window:' + decodeURIComponent(path.slice(WINDOW.length))
    : decodeURIComponent(path.slice(INVOKE.length));
  let args = null;
  try {
    args = JSON.parse(req.postData() || 'null');
  } catch (e) { /* recorded as null */ }
  const call = { cmd, args };
  calls.push(call);
  try {
    let canned = answers[cmd];
    if (canned && canned.hold) canned = await new Promise((answer) => held.push({ cmd, answer }));
    if (canned && canned.fail) {
      call.reply = canned;
      await route.abort('failed');
    } else if (canned) {
      call.reply = canned;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(canned) });
    } else {
      // Long operations (a VM's creation, a start) outlast the fetch's 30 s default.
      const res = await route.fetch({ timeout: 0 });
      const body = await res.text();
      try {
        call.reply = JSON.parse(body);
      } catch (e) {
        call.reply = body;
      }
      await route.fulfill({ response: res, body });
    }
  } catch (e) { /* the page went away meanwhile */ }
  callAnswered();
}

function waitCall({ cmd, count = 1, timeout = 45000 }) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      callWaiters = callWaiters.filter((w) => w !== check);
      const seen = calls.filter((c) => c.cmd === cmd);
      reject(new Error(`timed out after ${timeout} ms waiting for ${count} answered ${cmd} call(s): ` +
        `${seen.length} made, ${answered(cmd).length} answered`));
    }, timeout);
    const check = () => {
      const seen = answered(cmd);
      if (seen.length < count) return false;
      clearTimeout(timer);
      resolve(seen);
      return true;
    };
    if (!check()) callWaiters.push(check);
  });
}

// Ends the page and its context and forgets what was set up and seen with it.
async function closePage() {
  if (context) await context.close();
  context = null;
  page = null;
  problems = [];
  calls = [];
  callWaiters = [];
  held = [];
  answers = {};
}

async function open({ url, width = 1200, height = 780, colorScheme = 'light', storage = {}, answers: given = {}, clock = false }) {
  await closePage();
  setAnswers(given);
  context = await browser.newContext({ viewport: { width, height }, colorScheme, locale: 'en-US' });
  await context.addInitScript((items) => {
    if (sessionStorage.getItem('__seeded')) return;  // once per test, not again on reload
    sessionStorage.setItem('__seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  if (clock) await context.clock.install();
  await context.route('**' + INVOKE + '**', bridgeCall);
  await context.route('**' + WINDOW + '**', bridgeCall);
  page = await context.newPage();
  page.on('console', (m) => { if (m.type() === 'error') problems.push('console: ' + m.text()); });
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  await page.goto(url);
  return page.url();
}

// Polls from here: the page's content security policy refuses the string
// evaluation that waitForFunction would do inside the page. An expression that throws
// (an element not drawn yet) or a navigation under way (a reload) counts as "not yet";
// the wait in vain says so.
async function evaluateNow(js) {
  try {
    return { value: await page.evaluate(js) };
  } catch (e) {
    return { error: String(e && e.message ? e.message : e).split('\n')[0] };
  }
}

const lastSeen = (now) => ('error' in now ? `an error (${now.error})` : JSON.stringify(now.value));

// What the page shows, for the message of a wait in vain.
async function pageShows() {
  try {
    const text = await page.evaluate(() => (document.body ? document.body.innerText : ''));
    const flat = text.replace(/\s+/g, ' ').trim();
    return flat.length > 1200 ? flat.slice(0, 1200) + '…' : flat;
  } catch (e) {
    return `(unreadable: ${e.message})`;
  }
}

async function waitFn({ js, timeout = 45000 }) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    const now = await evaluateNow(js);
    if (now.value) return now.value;
    last = lastSeen(now);
    if (Date.now() > end) {
      throw new Error(`timed out after ${timeout} ms waiting for ${js}; it was ${last}` +
        `; the page shows: ${await pageShows()}`);
    }
    await page.waitForTimeout(25);
  }
}

// Equal as Python's == has it for JSON values: objects whatever their keys' order.
function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((k) => Object.hasOwn(b, k) && same(a[k], b[k]));
}

function holds(value, has) {
  if (typeof value === 'string') return value.includes(has);
  if (Array.isArray(value)) return value.some((v) => same(v, has) || (typeof v === 'string' && typeof has === 'string' && v.includes(has)));
  return false;
}

// The value that met the wait is the one handed back: the test reads what it waited
// for, not a later look at a page that may have drawn again in between.
async function waitValue({ js, want, has, start, what, timeout = 45000 }) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    const now = await evaluateNow(js);
    if ('value' in now) {
      const v = now.value;
      const met = want !== undefined ? same(v, want)
        : has !== undefined ? holds(v, has)
          : start !== undefined ? typeof v === 'string' && v.startsWith(start)
            : v !== null && v !== undefined;
      if (met) return { value: v };
    }
    last = lastSeen(now);
    if (Date.now() > end) {
      const goal = want !== undefined ? ` to be ${JSON.stringify(want)}`
        : has !== undefined ? ` to hold ${JSON.stringify(has)}`
          : start !== undefined ? ` to start with ${JSON.stringify(start)}` : '';
      throw new Error(`timed out after ${timeout} ms waiting for ${what || js}${goal}; it was ${last}` +
        `; the page shows: ${await pageShows()}`);
    }
    await page.waitForTimeout(25);
  }
}

const ops = {
  open,
  reload: () => page.reload().then(() => page.url()),
  eval: ({ js }) => page.evaluate(js),
  click: ({ sel }) => page.click(sel),
  hover: ({ sel }) => page.hover(sel),
  dblclick: ({ sel }) => page.dblclick(sel),
  // Presses the mouse on the middle of `sel`, moves it by dx, dy in a few steps, releases it.
  drag: async ({ sel, dx = 0, dy = 0 }) => {
    const box = await page.locator(sel).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + dx, y + dy, { steps: 5 });
    await page.mouse.up();
    return true;
  },
  fill: ({ sel, text }) => page.fill(sel, text),
  type: ({ sel, text, delay = 0 }) => page.type(sel, text, { delay }),
  press: ({ sel, key }) => page.press(sel, key),
  wait: async ({ sel, state = 'visible', timeout = 45000 }) => {
    try {
      await page.waitForSelector(sel, { state, timeout });
    } catch (e) {
      throw new Error(`${sel} not ${state} within ${timeout} ms (${String(e.message).split('\n')[0]})` +
        `; the page shows: ${await pageShows()}`);
    }
    return true;
  },
  waitFn,
  waitValue,
  emulate: ({ colorScheme }) => page.emulateMedia({ colorScheme }),
  screenshot: async ({ path: file }) => {
    await page.evaluate(() => document.fonts.ready.then(() => true));
    await page.screenshot({ path: file });
    return file;
  },
  problems: () => problems,
  answer: ({ answers: items }) => setAnswers(items),
  calls: () => calls,
  waitCall,
  clock: async ({ pause = false, run = 0 }) => {
    if (pause) {
      // A moment ahead: the page's time runs on while the pause is on its way. A timer
      // of a second can fall due just after that stop, out of step with it; one more
      // step of exactly a second fires every such timer at the step's end, where the
      // time stays, so a redraw each second comes on whole seconds of the stopped time.
      // On a loaded machine the page's time can pass that stop before the request gets
      // there: the clock then stops where it is and refuses to go back ("to the past").
      // The stop is taken where the time stood still, and the step below counts from it.
      let at = (await page.evaluate(() => Date.now())) + 1000;
      for (let tries = 1; ; tries++) {
        try {
          await page.clock.pauseAt(at);
          break;
        } catch (e) {
          if (!/past/i.test(String(e && e.message)) || tries >= 5) throw e;
          at = await page.evaluate(() => Date.now());
        }
      }
      await page.clock.fastForward(1000);
    }
    if (run) await page.clock.runFor(run);
  },
  emit: ({ event, payload = null }) =>
    page.evaluate(([e, p]) => window.__VELTO_IPC__.emit(e, p), [event, payload]),
  // Between tests: the next one starts as in a browser of its own.
  reset: closePage,
  held: () => held.map((h) => h.cmd),
  release: ({ cmd, reply }) => {
    const mine = held.filter((h) => h.cmd === cmd);
    held = held.filter((h) => h.cmd !== cmd);
    for (const h of mine) h.answer(reply);
    return mine.length;
  },
  trace: ({ path: file, categories }) =>
    (file ? browser.startTracing(page, { path: file, categories }) : browser.stopTracing().then(() => true)),
  cdp: async ({ method, params = {} }) => {
    const session = await context.newCDPSession(page);
    try {
      return await session.send(method, params);
    } finally {
      await session.detach();
    }
  },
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
