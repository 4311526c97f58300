// The page frame's first script: the bridge to the backend, the small helpers, the
// icons, the one state object S and the tables that the later scripts fill: ACT
// (actions reached through data-act attributes) and VIEWS (the views' drawers).
// The page is classic scripts sharing one global scope, loaded by index.html in
// order; each of the later ones holds one part of the frame, and start.js, the
// last of them, starts the page once everything it draws with is defined.
//
// Every text that comes from the backend, the service or the user goes through
// esc() before it enters HTML; only texts of the page's own table (t) carry markup.
'use strict';

/* ---------- bridge and environment ---------- */

const IPC = window.__VELTO_IPC__ || null;
// Inside the desktop shell the bridge talks to the web view's message handler.
const IN_SHELL = !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velto);
const IS_MAC = /Mac/i.test(navigator.platform || navigator.userAgent || '');
const WINCTL = new URLSearchParams(location.search).has('winctl');

// The service's address offered on the sign-in form until state.json names one:
// the bundle's copy carries the build's first built-in API base instead.
const DEFAULT_SERVER = 'https://api.velto.app';

function invoke(cmd, args) {
  if (!IPC) return Promise.reject(new Error('客户端后台没有连上'));
  return IPC.invoke(cmd, args || {});
}

function listen(event, callback) {
  return IPC ? IPC.listen(event, callback) : () => {};
}

// Calls a function that a later script may define; nothing when it is not there.
function hook(name, ...args) {
  const fn = window[name];
  return typeof fn === 'function' ? fn(...args) : undefined;
}

/* ---------- small helpers ---------- */

function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function money(cents) {
  return '¥' + (Number(cents) / 100).toFixed(2);
}

function day(seconds) {
  const d = new Date(Number(seconds) * 1000);
  if (curLang() === 'en') return d.toLocaleDateString('en-US', { year: 'numeric', month: 'short', day: 'numeric' });
  const two = (n) => String(n).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

const CHAT_ERR_PREFIX = 'VELTO [虚拟机·对话] ';

// {code, msg, raw, parts} of a rejected command: "CODE|message", the chat agent's
// error form, or a plain text. `raw` is the message as the backend worded it. On the
// English page `msg` is the page's own: made from the parts the backend gave for it
// (beText), else the entry err.CODE for a code whose words come from elsewhere (the
// service), else the message as it came.
function parseErr(e) {
  const m = String(e !== null && e !== undefined && e.message !== undefined ? e.message : e);
  const parts = e && Array.isArray(e.i18n) ? e.i18n : null;
  let r = /^([A-Z_]+)\|([\s\S]*)$/.exec(m);
  if (r) {
    // A step's code may wrap the service's own "CODE|message": the user reads the message.
    const inner = /^([A-Z_]+)\|([\s\S]*)$/.exec(r[2]);
    const msg = inner ? errWords(inner[2], parts, inner[1]) : errWords(r[2], parts, r[1]);
    return { code: r[1], msg, raw: r[2], parts };
  }
  if (parts) return { code: '', msg: errWords(m, parts, ''), raw: m, parts };
  r = /VELTO \[虚拟机·对话\] #([a-z]+) ?([\s\S]*)$/.exec(m);
  if (r) {
    const key = 'chat.ge_' + r[1];
    return { code: '', msg: hasText(key) ? t(key, { d: r[2] }) : r[2], raw: r[2], parts };
  }
  const msg = m.startsWith(CHAT_ERR_PREFIX) ? m.slice(CHAT_ERR_PREFIX.length) : m;
  return { code: '', msg, raw: msg, parts };
}

function errWords(msg, parts, code) {
  if (curLang() !== 'en') return msg;
  return beText(parts || (code ? { text: msg, key: 'err.' + code } : msg));
}

let toastTimer = 0;
function toast(msg, ms = 3500) {
  const el = document.getElementById('toast');
  el.textContent = msg;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms);
}

// The Markdown subset of texts the service writes: bold, italic, https links,
// lists and paragraphs, on the escaped text.
function mdLite(src) {
  const links = [];
  const inline = (s) =>
    s
      .replace(/\[([^\]\n]{1,200})\]\((https:\/\/[^\s)]{1,2000})\)/g, (_, text, url) => {
        links.push(`<a href="#" data-act="ann-link" data-url="${url}">${text}</a>`);
        return `\u0000${links.length - 1}\u0000`;
      })
      .replace(/\*\*([^\n]+?)\*\*/g, '<b>$1</b>')
      .replace(/\*([^*\n]+)\*/g, '<i>$1</i>')
      .replace(/\u0000(\d+)\u0000/g, (_, i) => links[Number(i)]);
  let out = '';
  let para = [];
  let list = [];
  const flushPara = () => {
    if (para.length) out += `<p>${para.map(inline).join('<br>')}</p>`;
    para = [];
  };
  const flushList = () => {
    if (list.length) out += `<ul>${list.map((l) => `<li>${inline(l)}</li>`).join('')}</ul>`;
    list = [];
  };
  for (const line of esc(src).split(/\r?\n/)) {
    const item = /^\s*[-*]\s+(.*)$/.exec(line);
    if (item) {
      flushPara();
      list.push(item[1]);
    } else if (!line.trim()) {
      flushList();
      flushPara();
    } else {
      flushList();
      para.push(line);
    }
  }
  flushList();
  flushPara();
  return out;
}

function inEditable(el) {
  return !!el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable);
}

// Family names go into a CSS string: quotes, backslashes and control characters out.
function cssFamily(name) {
  return '"' + String(name).replace(/["\\\u0000-\u001f]/g, '') + '"';
}

/* ---------- icons (fixed markup; each state has its own shape) ---------- */

const svg = (body, cls = '') =>
  `<svg class="ic ${cls}" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
const I = {
  ok: svg('<circle cx="12" cy="12" r="9"/><path d="m8 12.5 2.7 2.7L16.5 9"/>', 'ok'),
  warn: svg('<path d="M12 3.5 2.8 19.5h18.4z"/><path d="M12 10v4.2M12 17h.01"/>', 'warn'),
  fail: svg('<circle cx="12" cy="12" r="9"/><path d="m9 9 6 6m0-6-6 6"/>', 'fail'),
  check: svg('<path d="m5 12.5 4.5 4.5L19 7.5"/>'),
  copy: svg('<rect x="9" y="9" width="11" height="11" rx="2"/><path d="M5 15V6a2 2 0 0 1 2-2h8"/>'),
  chev: svg('<path d="m6 9 6 6 6-6"/>', 'chev'),
  globe: svg('<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/>'),
  search: svg('<circle cx="11" cy="11" r="6.5"/><path d="m16 16 4.5 4.5"/>'),
  user: svg('<circle cx="12" cy="8.5" r="4"/><path d="M4.5 20a7.5 7.5 0 0 1 15 0"/>'),
  key: svg('<circle cx="8" cy="15" r="4"/><path d="m11 12 9-9m-4 4 3 3"/>'),
  refresh: svg('<path d="M20 11a8 8 0 1 0-2.3 5.7"/><path d="M20 4v7h-7"/>'),
  min: svg('<path d="M6 12h12"/>'),
  max: svg('<rect x="6" y="6" width="12" height="12" rx="1"/>'),
  restore: svg('<rect x="5" y="9" width="10" height="10" rx="1"/><path d="M9 9V5h10v10h-4"/>'),
  close: svg('<path d="m6 6 12 12M18 6 6 18"/>'),
  folder: svg('<path d="M3.5 7a2 2 0 0 1 2-2h4l2 2.5h7a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z"/>'),
  spin: '<span class="spin" aria-hidden="true"></span>',
};

/* ---------- state ---------- */

const S = {
  session: { logged_in: false, email: '', server_url: '', app_version: '', platform: '' },
  view: 'boot',
  dialog: null,
  busy: '',
  busyVm: '',
  cancelable: false,
  progress: null,
  steps: null,
  stepsSkip: [],
  err: null,
  conn: null,
  logs: [],
  vms: { vms: [], selected: '', running: 0, max_running: 3, corvane_found: true, template_ready: false, image_version: '' },
  account: null,
  form: { server: DEFAULT_SERVER, email: '', password: '', code: '' },
  loadErr: '',
  update: null,
  bg: null,
  upd: null,
  setGroup: 'account',
  setQ: '',
  tips: null,
  tipsBuiltin: {},
  tipPop: '',
  tipSeen: {},
  listOpen: false,
  listQuery: '',
  renaming: null,
  routeMenu: null,
  authMode: 'login',
  authError: '',
  advOpen: false,
  bootMsg: null,
  ann: null,
  annRead: [],
  dl: null,
  image: null,
  subs: [],
  bills: [],
  cloud: null,
  diagOn: null,
  closeAction: '',
  installId: '',
  pre: null,
  preErr: '',
  menu: '',
  fonts: null,
  fontsLoading: false,
  fontQ: '',
  fontAll: false,
  copied: '',
};

// The action table: name -> async (dataset, event). Later scripts add entries.
const ACT = {};

// The view table: view name -> function returning the view's HTML. Later scripts add entries.
const VIEWS = {};
