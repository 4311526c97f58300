// The page frame: one state object S, views and dialogs as functions that return
// HTML text, an in-place update of the document, one action table ACT reached
// through data-act attributes, and the calls to the backend. A classic script: its
// globals (S, ACT, invoke, listen, esc, parseErr, toast, render, go, …) are shared
// with the scripts loaded after it.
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

// The service's address offered on the sign-in form until state.json names one.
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

// {code, msg} of a rejected command: "CODE|message", the chat agent's error form,
// or a plain text.
function parseErr(e) {
  const m = String(e !== null && e !== undefined && e.message !== undefined ? e.message : e);
  let r = /^([A-Z_]+)\|([\s\S]*)$/.exec(m);
  if (r) return { code: r[1], msg: r[2] };
  r = /VELTO \[虚拟机·对话\] #([a-z]+) ?([\s\S]*)$/.exec(m);
  if (r) {
    const key = 'chat.ge_' + r[1];
    return { code: '', msg: hasText(key) ? t(key, { d: r[2] }) : r[2] };
  }
  return { code: '', msg: m.startsWith(CHAT_ERR_PREFIX) ? m.slice(CHAT_ERR_PREFIX.length) : m };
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
  spin: '<span class="spin" aria-hidden="true"></span>',
};

/* ---------- state ---------- */

const S = {
  session: { logged_in: false, email: '', server_url: '', app_version: '', platform: '' },
  view: 'boot',
  dialog: null,
  busy: '',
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
  listOpen: false,
  listQuery: '',
  renaming: null,
  routeMenu: null,
  authMode: 'login',
  authError: '',
  advOpen: false,
  bootMsg: null,
  anns: null,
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

/* ---------- appearance: theme, zoom, fonts, window buttons ---------- */

let darkApplied = null;
function applyTheme() {
  const dark = themeDarkFor(themeChoice());
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  if (darkApplied !== null && darkApplied !== dark) hook('mmdThemeReset');
  darkApplied = dark;
}

function isDark() {
  return document.documentElement.getAttribute('data-theme') === 'dark';
}

const ZOOMS = ['0.9', '1', '1.1', '1.25'];
function uiZoom() {
  const v = store.get('velto.uiZoom');
  return ZOOMS.includes(v) ? v : '1';
}

// Scales the layout like a browser zoom, not just the text.
function applyZoom(value) {
  const root = document.documentElement;
  if (value === '1') root.style.removeProperty('zoom');
  else root.style.zoom = value;
}

const BUILTIN_FONTS = {};
function fontGet(kind) {
  return store.get('velto.font.' + kind) || '';
}

function fontApply() {
  const root = document.documentElement;
  for (const [kind, prop] of [['ui', '--sans'], ['code', '--mono']]) {
    const name = fontGet(kind);
    if (name) root.style.setProperty(prop, `${cssFamily(name)}, ${BUILTIN_FONTS[prop]}`);
    else root.style.removeProperty(prop);
  }
}

async function fontsLoad() {
  if (S.fonts || S.fontsLoading) return;
  S.fontsLoading = true;
  render();
  try {
    const list = await invoke('system_fonts');
    S.fonts = Array.isArray(list) ? list : [];
  } catch (e) {
    S.fonts = [];
    toast(parseErr(e).msg);
  }
  S.fontsLoading = false;
  render();
}

function fontPicker(kind) {
  const key = 'font-' + kind;
  const cur = fontGet(kind);
  const fam = cur && S.fonts ? S.fonts.find((f) => f.name === cur) : null;
  const label = fam ? fam.local : cur || t('set.font_default');
  const open = S.menu === key;
  let menu = '';
  if (open) {
    const q = S.fontQ.trim().toLowerCase();
    let list = (S.fonts || []).filter((f) => kind === 'ui' || S.fontAll || f.mono);
    if (q) list = list.filter((f) => f.name.toLowerCase().includes(q) || f.local.toLowerCase().includes(q));
    const stack = kind === 'ui' ? 'var(--sans)' : 'var(--mono)';
    const rows = list.slice(0, 300).map((f) => {
      const on = f.name === cur;
      return `<button class="mi${on ? ' on' : ''}" data-act="set-font" data-kind="${kind}" data-name="${esc(f.name)}" style="font-family: ${esc(cssFamily(f.name))}, ${stack}">
        <span class="mi-t">${esc(f.local)}</span>${f.local !== f.name ? `<span class="mi-d">${esc(f.name)}</span>` : ''}${on ? I.check : ''}</button>`;
    });
    let body = rows.join('');
    if (S.fontsLoading) body = `<div class="mi-note">${I.spin}${t('set.font_loading')}</div>`;
    else if (!rows.length) body = `<div class="mi-note">${t('set.font_none')}</div>`;
    const deflt = q
      ? ''
      : `<button class="mi${cur ? '' : ' on'}" data-act="set-font" data-kind="${kind}" data-name="">
          <span class="mi-t">${t('set.font_default')}</span><span class="mi-d">${t(kind === 'ui' ? 'set.font_default_ui' : 'set.font_default_code')}</span>${cur ? '' : I.check}</button>`;
    const all =
      kind === 'code'
        ? `<div class="mi-sep"></div><label class="mi-switch"><input type="checkbox" data-act="set-font-all" ${S.fontAll ? 'checked' : ''}><span>${t('set.font_all')}</span></label>`
        : '';
    menu = `<div class="menu font-menu" role="listbox">
      <div class="menu-search">${I.search}<input id="font-q-${kind}" type="search" data-fontq placeholder="${esc(t('set.font_search'))}" value="${esc(S.fontQ)}" autocomplete="off" spellcheck="false"></div>
      <div class="menu-list">${deflt}${body}</div>${all}</div>`;
  }
  return `<div class="dd${open ? ' open' : ''}" data-menu="${key}">
    <button class="dd-btn" data-act="font-menu" data-kind="${kind}" aria-expanded="${open}">
      <span style="font-family: ${cur ? esc(cssFamily(cur)) + ', ' : ''}${kind === 'ui' ? 'var(--sans)' : 'var(--mono)'}">${esc(label)}</span>${I.chev}</button>${menu}</div>`;
}

function winCall(op) {
  return IPC && typeof IPC.window === 'function' ? Promise.resolve(IPC.window(op)).catch(() => null) : Promise.resolve(null);
}

// Without the system's own window buttons over the page, the page draws them.
function setupWindowButtons() {
  const root = document.documentElement;
  if (IS_MAC && IN_SHELL && !WINCTL) {
    root.classList.add('tb-mac');
    return;
  }
  if (!WINCTL) return;  // the Linux shell keeps the system's own title bar
  root.classList.add('tb-win');
  const box = document.createElement('div');
  box.className = 'winbtns';
  document.body.appendChild(box);
  let maximized = false;
  const draw = () => {
    box.innerHTML = [
      ['min', t('win.min'), I.min],
      ['max', t('win.max'), maximized ? I.restore : I.max],
      ['close', t('win.close'), I.close],
    ].map(([op, label, icon]) => `<button class="wb wb-${op}" data-op="${op}" title="${esc(label)}" aria-label="${esc(label)}">${icon}</button>`).join('');
  };
  const readMax = () => winCall('is_maximized').then((v) => { maximized = v === true; draw(); });
  box.addEventListener('click', async (e) => {
    const b = e.target.closest('[data-op]');
    if (!b) return;
    const op = b.dataset.op;
    await winCall(op === 'max' ? 'toggle_maximize' : op === 'min' ? 'minimize' : 'close');
    if (op === 'max') readMax();
  });
  window.addEventListener('resize', readMax);
  window.addEventListener('velto-lang', draw);
  draw();
}

/* ---------- in-place update ---------- */

const isModal = (n) => !!n && n.nodeType === 1 && n.classList.contains('modal');

function morphInto(root, html) {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  morphChildren(root, tpl.content);
}

function morphChildren(oldParent, newParent) {
  const fresh = Array.from(newParent.childNodes);
  let i = 0;
  for (const node of fresh) {
    let old = oldParent.childNodes[i];
    // Dialogs are matched by kind, not position, so a dialog whose buttons are being
    // clicked is never replaced when a banner appears or goes above it.
    if (old && isModal(old) !== isModal(node)) {
      if (isModal(old)) {
        oldParent.insertBefore(node, old);
        i++;
        continue;
      }
      const later = Array.from(oldParent.childNodes).slice(i + 1).find(isModal);
      if (later) {
        oldParent.insertBefore(later, old);
        old = later;
      }
    }
    if (!old) oldParent.appendChild(node);
    else morphNode(old, node);
    i++;
  }
  while (oldParent.childNodes.length > i) oldParent.removeChild(oldParent.lastChild);
}

function morphNode(old, node) {
  if (old.nodeType !== node.nodeType || old.nodeName !== node.nodeName) {
    old.replaceWith(node);
    return;
  }
  if (old.nodeType !== 1) {
    if (old.nodeValue !== node.nodeValue) old.nodeValue = node.nodeValue;
    return;
  }
  for (const a of Array.from(old.attributes)) if (!node.hasAttribute(a.name)) old.removeAttribute(a.name);
  for (const a of Array.from(node.attributes)) if (old.getAttribute(a.name) !== a.value) old.setAttribute(a.name, a.value);
  if (old.hasAttribute('data-own')) return;
  const field = old.tagName === 'INPUT' || old.tagName === 'TEXTAREA';
  if (field && old !== document.activeElement) {
    if (old.type === 'checkbox' || old.type === 'radio') old.checked = node.hasAttribute('checked');
    else if (old.tagName === 'INPUT') old.value = node.getAttribute('value') || '';
    else old.value = node.textContent;
  }
  if (old.tagName === 'TEXTAREA') return;  // its text is its value, handled above
  morphChildren(old, node);
}

/* ---------- drawing ---------- */

const VIEWS = {
  boot: vBoot,
  auth: vAuth,
  empty: vEmpty,
  setup: vSetup,
  dash: vDash,
  settings: vSettings,
};

function viewDrawer(view) {
  if (VIEWS[view]) return VIEWS[view];
  return view === 'chat' && typeof window.vChat === 'function' ? window.vChat : null;
}

const NAV = [
  { key: 'home', label: 'nav.console', views: ['dash', 'setup', 'empty', 'net'] },
  { key: 'chat', label: 'nav.chat', views: ['chat'] },
  { key: 'proxy', label: 'nav.proxy', views: ['proxy'] },
  { key: 'billing', label: 'nav.billing', views: ['billing'] },
  { key: 'settings', label: 'nav.settings', views: ['settings'] },
];

// A tab is offered once the page can draw its view.
const tabReady = (n) => n.views.some((v) => viewDrawer(v));

function tabsShown() {
  return S.session.logged_in && !['auth', 'boot', 'installing'].includes(S.view);
}

function header() {
  const mod = IS_MAC ? '⌘' : 'Ctrl+';
  const tabs = tabsShown()
    ? NAV.map((n, i) => {
        if (!tabReady(n)) return '';
        const cur = n.views.includes(S.view);
        const wait = n.key === 'chat' ? Number(hook('chatWaitCount')) || 0 : 0;
        const title = t(n.label) + t('fmt.paren', { s: mod + (i + 1) });
        return `<button class="tab${cur ? ' on' : ''}" data-act="nav" data-key="${n.key}" title="${esc(title)}"${cur ? ' aria-current="page"' : ''}>${t(n.label)}${wait > 0 ? `<span class="badge">${wait}</span>` : ''}</button>`;
      }).join('')
    : '';
  const who = S.session.logged_in
    ? `<span class="who"><span class="who-mail">${esc(S.session.email)}</span><span class="who-ver">${t('hdr.version', { v: esc(S.session.app_version) })}</span></span>`
    : '';
  return `<header class="top">
    <button class="brand" data-act="nav" data-key="home" title="${esc(t('hdr.home'))}"><img src="images/logo.svg" width="26" height="26" alt=""><span>VELTO</span></button>
    <nav class="tabs" aria-label="${esc(t('nav.label'))}">${tabs}</nav>
    <div class="top-r">${who}</div></header>`;
}

function dialogHtml() {
  const d = S.dialog;
  if (!d) return '';
  let body = '';
  if (DIALOGS[d.type]) body = DIALOGS[d.type](d);
  else if (typeof window.chatDialog === 'function') body = window.chatDialog(d);
  if (!body) return '';
  return `<div class="modal" data-act="modal-bg"><div class="dlg dlg-${esc(d.type)}" role="dialog" aria-modal="true" aria-labelledby="dt">${body}</div></div>`;
}

// A row of dialog buttons: something on the left, the button group on the right.
function acts(left, right) {
  return `<div class="acts"><div class="l">${left}</div><div class="r">${right}</div></div>`;
}

// The current view; every view but the boot and sign-in screens sits under the top bar.
function viewHtml() {
  const draw = viewDrawer(S.view);
  if (!draw) return '';
  if (S.view === 'boot' || S.view === 'auth') return draw();
  return `${header()}<main class="page view-enter">${draw()}</main>`;
}

let lastView = '';
function render() {
  const app = document.getElementById('app');
  const focused = document.activeElement;
  const focusId = focused && focused.id && app.contains(focused) ? focused.id : '';
  let selection = null;
  if (focusId) {
    try {
      selection = [focused.selectionStart, focused.selectionEnd, focused.selectionDirection];
    } catch (e) { /* fields without a text selection */ }
  }
  morphInto(app, viewHtml() + dialogHtml());
  queueMicrotask(() => hook('autoTips'));
  const page = app.querySelector('main.page');
  if (S.view !== lastView) {
    lastView = S.view;
    if (page) {
      page.scrollTop = 0;
      page.classList.remove('view-enter');
      void page.offsetWidth;
      page.classList.add('view-enter');
    }
  }
  if (focusId) {
    const el = document.getElementById(focusId);
    if (el && el !== document.activeElement) el.focus();
    if (el && selection && selection[0] !== null) {
      try {
        el.setSelectionRange(...selection);
      } catch (e) { /* fields without a text selection */ }
    }
  }
  afterRender(app);
}

function afterRender(app) {
  const strip = app.querySelector('.vm-strip');
  if (strip) {
    const chip = strip.querySelector('.chip.on');
    if (chip) {
      const left = chip.offsetLeft - strip.offsetLeft;
      if (left - 8 < strip.scrollLeft) strip.scrollLeft = left - 8;
      else if (left + chip.offsetWidth + 8 > strip.scrollLeft + strip.clientWidth)
        strip.scrollLeft = left + chip.offsetWidth + 8 - strip.clientWidth;
    }
    strip.classList.toggle('more', strip.scrollWidth - strip.scrollLeft - strip.clientWidth > 4);
  }
  const log = app.querySelector('.logbox .log-body');
  if (log) log.scrollTop = log.scrollHeight;
  const rename = app.querySelector('input.rename');
  if (rename && document.activeElement !== rename) {
    rename.focus();
    rename.select();
  }
  hook('chatAfterRender');
}

function openDialog(d) {
  S.dialog = d;
  render();
  const first = document.querySelector('.modal [data-focus]');
  if (first) first.focus();
}

function focusField(id) {
  const el = document.getElementById(id);
  if (el) el.focus();
}

/* ---------- views ---------- */

function bootMarkup() {
  return `<div class="boot" role="status" aria-label="${esc(t('app.loading'))}"><img src="images/logo.svg" width="72" height="72" alt="VELTO"><div class="dots"><i></i><i></i><i></i></div></div>`;
}

function vBoot() {
  return bootMarkup();
}

function langSwitch() {
  const cur = curLang();
  return `<div class="lang" role="group" aria-label="${esc(t('auth.lang'))}">${I.globe}
    <button data-act="set-lang" data-v="zh" class="${cur === 'zh' ? 'on' : ''}" lang="zh-CN">中文</button><span>/</span>
    <button data-act="set-lang" data-v="en" class="${cur === 'en' ? 'on' : ''}" lang="en">English</button></div>`;
}

// The configuration-code box: on the sign-in page and in the settings page.
function bootCodeField() {
  const msg = S.bootMsg ? `<div class="${S.bootMsg.ok ? 'ok-line' : 'err-line'}" role="status">${esc(S.bootMsg.text)}</div>` : '';
  return `<label class="field"><span>${t('boot.code')}</span>
      <textarea id="boot-code" class="mono" rows="3" data-model="code" placeholder="velto1.…" spellcheck="false" autocomplete="off">${esc(S.form.code)}</textarea></label>
    <p class="hint">${t('boot.hint')}</p>${msg}
    <button class="btn" data-act="boot-apply" ${S.busy ? 'disabled' : ''}>${t('boot.apply')}</button>`;
}

function vAuth() {
  const reg = S.authMode === 'register';
  const advOpen = S.advOpen || !!S.bootMsg || !!S.form.code;
  const steps = [1, 2, 3]
    .map((i) => `<li><span class="num">${i}</span><div><b>${t('auth.s' + i)}</b><span>${t('auth.s' + i + 'd')}</span></div></li>`)
    .join('');
  const tab = (mode, key) =>
    `<button role="tab" data-act="tab" data-mode="${mode}" aria-selected="${S.authMode === mode}" class="${S.authMode === mode ? 'on' : ''}">${t(key)}</button>`;
  return `<main class="page auth view-enter">
    <div class="auth-drag"></div>
    <section class="auth-hero">
      <img class="banner" src="images/banner-white.svg" width="160" height="38" alt="VELTO">
      <div class="hero-body">
        <img class="mascot" src="images/mascot.svg" width="120" height="120" alt="">
        <h1>${t('auth.hero')}</h1>
        <ol class="auth-steps">${steps}</ol>
      </div>
      <div class="legal">VELTO · ${t('auth.legal')}</div>
    </section>
    <section class="auth-main">
      <div class="auth-card">
        <div class="seg" role="tablist">${tab('login', 'auth.tab_login')}${tab('register', 'auth.tab_register')}</div>
        <h2>${reg ? t('auth.create') : t('auth.welcome')}</h2>
        <p class="muted">${t('auth.sub')}</p>
        <label class="field"><span>${t('auth.email')}</span>
          <input id="auth-email" type="email" autocomplete="username" placeholder="name@example.com" spellcheck="false" data-model="email" data-enter="auth-submit" value="${esc(S.form.email)}"></label>
        <label class="field"><span>${t('auth.password')}</span>
          <input id="auth-pw" type="password" autocomplete="${reg ? 'new-password' : 'current-password'}" placeholder="${esc(t('auth.pw_ph'))}" data-model="password" data-enter="auth-submit" value="${esc(S.form.password)}"></label>
        <div class="err-line" role="alert">${esc(S.authError)}</div>
        <button id="auth-go" class="btn primary block" data-act="auth-submit" ${S.busy ? 'disabled' : ''}>${S.busy ? I.spin + esc(S.busy) : reg ? t('auth.submit_reg') : t('auth.tab_login')}</button>
        <div class="adv${advOpen ? ' open' : ''}">
          <button class="adv-toggle" data-act="auth-adv" aria-expanded="${advOpen}">${I.chev}<span>${t('auth.advanced')}</span></button>
          ${advOpen ? `<div class="adv-body">
            <label class="field"><span>${t('auth.server')}</span>
              <input id="auth-server" type="url" spellcheck="false" autocomplete="off" data-model="server" data-enter="auth-submit" value="${esc(S.form.server)}"></label>
            ${bootCodeField()}</div>` : ''}
        </div>
        ${langSwitch()}
      </div>
    </section></main>`;
}

function vEmpty() {
  return `<div class="empty-hero card">
    <img class="mascot" src="images/mascot.svg" width="132" height="132" alt="">
    <h1>${t('empty.title')}</h1>
    <p class="muted">${t('empty.p')}</p>
    ${loadErrLine()}</div>`;
}

function loadErrLine() {
  return S.loadErr ? `<div class="err-line" role="alert">${esc(S.loadErr)}</div>` : '';
}

const LEVEL_ICON = { ok: I.ok, warn: I.warn, fail: I.fail };

function vSetup() {
  let rows;
  if (S.preErr) {
    rows = `<li class="check fail">${I.fail}<div><b>${esc(t('setup.failed', { msg: S.preErr }))}</b></div></li>`;
  } else if (!S.pre) {
    rows = ['os', 'virt', 'ram', 'disk', 'velto']
      .map((id) => `<li class="check wait">${I.spin}<div><b>${t('pre.' + id)}</b><span>${t('setup.checking')}</span></div></li>`)
      .join('');
  } else {
    rows = S.pre.checks
      .map((c) => {
        const label = hasText('pre.' + c.id) && curLang() === 'en' ? t('pre.' + c.id) : c.label;
        return `<li class="check ${esc(c.level)}">${LEVEL_ICON[c.level] || I.warn}<div><b>${esc(label)}</b><span>${esc(c.detail)}</span></div></li>`;
      })
      .join('');
  }
  return `<div class="setup">
    <h1>${t('setup.title')}</h1>
    <p class="muted">${t('setup.sub')}</p>
    <div class="card"><ul class="checks">${rows}</ul>
      <div class="acts"><div class="l"></div><div class="r">
        <button class="btn" data-act="setup-recheck" ${S.pre || S.preErr ? '' : 'disabled'}>${I.refresh}${t('setup.recheck')}</button>
      </div></div></div>
    ${loadErrLine()}</div>`;
}

function vDash() {
  const cards = S.vms.vms
    .map((vm) => {
      const on = vm.state === 'running';
      return `<div class="card vm"><div class="vm-name">${esc(vm.name)}</div>
        <div class="state ${on ? 'ok' : 'idle'}">${on ? I.ok : I.min}${on ? t('dash.running') : t('dash.stopped')}</div>
        ${idChip('vm', vm.id)}</div>`;
    })
    .join('');
  return `<h1>${t('dash.title')}</h1><div class="vm-grid">${cards}</div>${loadErrLine()}`;
}

/* ---------- settings ---------- */

// Settings items: g (group), c (card), title, desc (HTML, escaped), ctl, extra, kw.
function setItems() {
  const seg = (act, cur, options) =>
    `<div class="seg small">${options
      .map(([v, label]) => `<button data-act="${act}" data-v="${v}" class="${cur === v ? 'on' : ''}">${label}</button>`)
      .join('')}</div>`;
  const billing = viewDrawer('billing') ? `<button class="btn" data-act="nav" data-key="billing">${t('nav.billing')}</button>` : '';
  return [
    {
      g: 'account', c: 'account', kw: 'set.kw_account',
      title: esc(S.session.email), desc: t('set.signed_in'),
      extra: idChip('user', S.account && S.account.user_id),
      ctl: `${billing}<button class="btn danger" data-act="logout-ask">${t('set.logout')}</button>`,
    },
    {
      g: 'account', c: 'account', kw: 'set.kw_pw',
      title: t('set.pw_title'), desc: t('set.pw_sub'),
      ctl: `<button class="btn" data-act="pw-open">${I.key}${t('set.pw_btn')}</button>`,
    },
    {
      g: 'general', c: 'general', title: t('set.lang_title'), desc: t('set.lang_sub'),
      ctl: seg('set-lang', curLang(), [['zh', '中文'], ['en', 'English']]),
    },
    {
      g: 'general', c: 'general', title: t('set.theme'),
      ctl: seg('set-theme', themeChoice(), [['system', t('set.theme_system')], ['light', t('set.theme_light')], ['dark', t('set.theme_dark')]]),
    },
    { g: 'general', c: 'general', title: t('set.font_ui'), ctl: fontPicker('ui') },
    { g: 'general', c: 'general', title: t('set.font_code'), ctl: fontPicker('code') },
    {
      g: 'general', c: 'general', title: t('set.zoom'),
      ctl: seg('set-zoom', uiZoom(), [['0.9', t('set.zoom_09')], ['1', t('set.zoom_1')], ['1.1', t('set.zoom_11')], ['1.25', t('set.zoom_125')]]),
    },
  ];
}

const SET_GROUPS = ['account', 'vms', 'chat', 'notify', 'general', 'about'];
const SET_CARDS = { account: 'set.account', general: 'set.c_general' };

function setRow(it) {
  return `<div class="set-row"><div class="set-text"><div class="set-title">${it.title}</div>${it.desc ? `<div class="set-desc">${it.desc}</div>` : ''}${it.extra ? `<div class="set-extra">${it.extra}</div>` : ''}</div><div class="set-ctl">${it.ctl}</div></div>`;
}

function vSettings() {
  const items = setItems();
  const groups = SET_GROUPS.filter((g) => items.some((it) => it.g === g));
  const group = groups.includes(S.setGroup) ? S.setGroup : groups[0];
  const nav = groups
    .map((g) => `<button class="set-g${g === group ? ' on' : ''}" data-act="set-group" data-g="${g}">${t('set.g_' + g)}</button>`)
    .join('');
  const cards = [];
  for (const it of items.filter((x) => x.g === group)) {
    let card = cards.find((c) => c.c === it.c);
    if (!card) cards.push((card = { c: it.c, rows: [] }));
    card.rows.push(setRow(it));
  }
  return `<div class="settings"><aside class="set-nav"><h1>${t('set.title')}</h1>${nav}</aside>
    <section class="set-body">${cards
      .map((c) => `<h2 class="card-label">${t(SET_CARDS[c.c])}</h2><div class="card set-card">${c.rows.join('')}</div>`)
      .join('')}${loadErrLine()}</section></div>`;
}

// A copyable identifier; nothing when the value is missing, empty or 0.
function idChip(kind, value) {
  if (value === undefined || value === null || value === '' || value === 0) return '';
  const v = String(value);
  const copied = S.copied === v;
  const what = t('id.' + kind);
  return `<span class="idchip"><span class="idk">${what}</span><code title="${esc(v)}">${esc(v)}</code>
    <button class="idcopy${copied ? ' done' : ''}" data-act="copy-id" data-v="${esc(v)}" title="${esc(t('id.copy', { what }))}">${copied ? I.check + t('id.copied') : I.copy}</button></span>`;
}

/* ---------- dialogs ---------- */

const runningCount = () => S.vms.vms.filter((v) => v.state === 'running').length;

const DIALOGS = {
  logout() {
    const n = runningCount();
    return `<h3 id="dt">${t('logout.title')}</h3>
      <p>${t('logout.p', { cond: n ? t('logout.cond_n', { n }) : t('logout.cond_0') })}</p>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger" data-act="logout-confirm" data-focus>${t('logout.btn')}</button>`)}`;
  },
  chpw(d) {
    const dis = d.busy ? 'disabled' : '';
    const field = (id, key, model, auto, ph) =>
      `<label class="field"><span>${t(key)}</span><input id="${id}" type="password" maxlength="128" autocomplete="${auto}" data-dlg="${model}" data-enter="pw-go" value="${esc(d[model])}"${ph ? ` placeholder="${esc(t(ph))}"` : ''} ${dis}></label>`;
    return `<h3 id="dt">${t('pw.title')}</h3><p class="muted">${t('pw.p')}</p>
      ${field('pw-cur', 'pw.cur', 'cur', 'current-password', '')}
      ${field('pw-new', 'pw.new', 'nw', 'new-password', 'auth.pw_ph')}
      ${field('pw-new2', 'pw.new2', 'nw2', 'new-password', '')}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts('', `<button class="btn" data-act="dlg-close" ${dis}>${t('common.cancel')}</button><button class="btn primary" data-act="pw-go" ${dis}>${d.busy ? I.spin : ''}${t('pw.go')}</button>`)}`;
  },
  release(d) {
    const dev = (S.cloud || []).find((c) => c.device_id === d.id);
    const name = dev && dev.name ? dev.name : d.id;
    const created = dev && dev.created ? day(dev.created) : '-';
    return `<h3 id="dt">${t('rel.title', { name: esc(name) })}</h3><p>${t('rel.p')}</p>
      <div class="box warnbox">${I.warn}<div><p>${t('rel.box', { d: esc(created) })}</p>${idChip('vm', d.id)}</div></div>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger" data-act="release-do" data-focus>${t('rel.btn')}</button>`)}`;
  },
  close(d) {
    const radio = (v, label) =>
      `<label class="radio${d.choice === v ? ' on' : ''}"><input type="radio" name="close-choice" data-act="close-pick" data-v="${v}" ${d.choice === v ? 'checked' : ''}><span>${label}</span></label>`;
    return `<h3 id="dt">${t('close.title')}</h3>
      ${radio('tray', t(IS_MAC ? 'close.tray_mac' : 'close.tray'))}${radio('quit', t('close.quit'))}
      <p class="hint">${t('close.hint')}</p>
      ${acts(`<label class="check-line"><input type="checkbox" data-act="close-remember" ${d.remember ? 'checked' : ''}><span>${t('close.remember')}</span></label>`,
        `<button class="btn primary" data-act="close-ok" data-focus>${t('common.ok')}</button>`)}`;
  },
  quit() {
    const n = runningCount();
    const text = n ? `<p>${t('quit.p_n', { n })}</p><p class="hint">${t('quit.minimize')}</p>` : `<p>${t('quit.p_0')}</p>`;
    return `<h3 id="dt">${t('quit.title')}</h3>${text}
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn ${n ? 'danger' : 'primary'}" data-act="quit-confirm" data-focus>${t('quit.btn')}</button>`)}`;
  },
};

/* ---------- loaders ---------- */

async function loadVms() {
  try {
    const r = await invoke('list_vms');
    if (r && Array.isArray(r.vms)) S.vms = r;
    return true;
  } catch (e) {
    return false;
  }
}

async function loadLogs() {
  try {
    const r = await invoke('get_logs', { limit: 200 });
    if (Array.isArray(r)) S.logs = r;
  } catch (e) { /* the box keeps what it has */ }
}

// Fresh account figures; false when the session turned out to be over.
async function loadAccount() {
  try {
    S.account = await invoke('account_info');
    return true;
  } catch (e) {
    const { code, msg } = parseErr(e);
    if (code === 'UNAUTHORIZED' || msg.includes('未登录') || msg.includes('登录已过期')) {
      await doLogout(true);
      return false;
    }
    S.loadErr = msg;
    return true;
  }
}

async function loadAnnouncements() {
  try {
    const r = await invoke('client_announcements');
    if (Array.isArray(r)) S.anns = r;
  } catch (e) { /* the announcements stay as they were */ }
}

async function loadSubs() {
  try {
    const r = await invoke('subscriptions');
    if (Array.isArray(r)) S.subs = r;
  } catch (e) { /* the old list stays */ }
}

async function loadBills() {
  try {
    const r = await invoke('billing');
    if (Array.isArray(r)) S.bills = r;
  } catch (e) { /* the old list stays */ }
}

// What the settings page shows beside the account: the diagnostics switch, the close
// action, the install ID and the subscriptions behind the VM rows.
async function loadSettingsState() {
  try {
    S.diagOn = await invoke('diag_enabled');
    S.closeAction = await invoke('close_action');
  } catch (e) { /* the switch reads as on, the close row as "ask" */ }
  try {
    S.installId = await invoke('install_id');
  } catch (e) { /* no chip */ }
  await loadSubs();
}

async function loadCloud() {
  try {
    const r = await invoke('cloud_devices');
    S.cloud = Array.isArray(r) ? r : null;
  } catch (e) {
    S.cloud = null;
  }
}

async function runPrecheck() {
  S.pre = null;
  S.preErr = '';
  render();
  try {
    S.pre = await invoke('precheck');
  } catch (e) {
    S.preErr = parseErr(e).msg;
  }
  render();
}

async function doLogout(silent) {
  try {
    await invoke('logout');
  } catch (e) { /* signing out locally is enough */ }
  S.session.logged_in = false;
  S.session.email = '';
  S.account = null;
  S.view = 'auth';
  S.dialog = null;
  S.authError = silent ? t('auth.expired') : '';
  render();
}

/* ---------- navigation ---------- */

function homeView() {
  if (S.vms.vms.length) return 'dash';
  return S.account && S.account.vm_count > 0 ? 'setup' : 'empty';
}

// The first view after sign-in (or at start when signed in).
async function enter() {
  const account = loadAccount();
  const anns = loadAnnouncements();
  const tips = hook('loadTips');
  if (tips) tips.then(render, render);
  invoke('image_status').then((r) => { S.image = r; render(); }, () => {});
  hook('checkClientUpdate');
  await loadVms();
  if (!S.vms.vms.length) {
    if (!(await account)) return;
    await anns;
    S.view = homeView();
    if (S.view === 'setup') runPrecheck();
    render();
    return;
  }
  if (S.view !== 'settings' && S.view !== 'billing') S.view = 'dash';
  render();
  account.then((ok) => ok && render());
  anns.then(render);
  if (S.view === 'dash') {
    await loadLogs();
    render();
  }
}

async function go(view) {
  if (view === 'settings' && S.view !== 'settings') S.setQ = '';
  S.view = view;
  S.dialog = null;
  S.listOpen = false;
  S.renaming = null;
  S.menu = '';
  S.loadErr = '';
  render();
  try {
    if (view === 'billing') {
      await Promise.all([loadSubs(), loadBills()]);
      await loadAccount();
      await loadVms();
      await loadCloud();
    } else if (view === 'settings') {
      await loadAccount();
      await loadVms();
      await loadSettingsState();
    } else if (view === 'dash') {
      await loadVms();
      await loadLogs();
    } else if (view === 'setup') {
      runPrecheck();
    } else if (view === 'proxy') {
      await hook('hpReload', true);
    } else if (view === 'chat') {
      await loadVms();
      hook('chatEnter');
    }
  } catch (e) {
    S.loadErr = parseErr(e).msg;
  }
  render();
}

// Runs one long VM operation with the busy card.
async function runBusy(label, fn, vmId, cancelable, skipSteps) {
  S.busy = label;
  S.progress = null;
  S.steps = null;
  S.err = null;
  S.conn = null;
  S.stepsSkip = skipSteps || [];
  S.cancelable = !!cancelable;
  render();
  try {
    await fn();
  } catch (e) {
    const { code, msg } = parseErr(e);
    if (code === 'CANCELLED') toast(t('toast.cancelled'));
    else if (code === 'RUN_LIMIT') {
      await loadVms();
      openDialog({ type: 'runlimit', vmId });
    } else if (code === 'NEED_CORVANE') openDialog({ type: 'corvane', installOnly: true });
    else S.err = { vmId, code, msg };
  } finally {
    S.busy = '';
    S.cancelable = false;
    await loadVms();
    await loadAccount();
    await loadLogs();
    render();
  }
}

let lastPoll = 0;
async function pollVersions() {
  if (!S.session.logged_in || Date.now() - lastPoll < 60000) return;
  lastPoll = Date.now();
  if (S.view === 'dash' || S.view === 'settings') invoke('image_status').then((r) => { S.image = r; render(); }, () => {});
  if (!S.busy && !S.upd) hook('checkClientUpdate');
  render();
}

/* ---------- actions ---------- */

Object.assign(ACT, {
  'modal-bg'(ds, e) {
    if (e.target !== e.target.closest('.modal')) return;
    const type = S.dialog && S.dialog.type;
    if (type === 'paywait' || (type === 'updating' && !(S.upd && S.upd.err))) return;
    if (type === 'tip') return ACT['tip-ok'] && ACT['tip-ok'](ds, e);
    S.dialog = null;
    render();
  },
  'dlg-close'() {
    S.dialog = null;
    render();
  },
  nav(ds) {
    if (ds.key === 'home') return go(homeView());
    const tab = NAV.find((n) => n.key === ds.key);
    if (tab && tabReady(tab)) return go(tab.views[0]);
  },
  tab(ds) {
    S.authMode = ds.mode === 'register' ? 'register' : 'login';
    S.authError = '';
    render();
  },
  'auth-adv'() {
    S.advOpen = !(S.advOpen || !!S.bootMsg || !!S.form.code);
    if (!S.advOpen) {
      S.bootMsg = null;
      S.form.code = '';
    }
    render();
  },
  async 'auth-submit'() {
    if (S.busy) return;
    S.authError = '';
    S.busy = t('busy.signing_in');
    render();
    const cmd = S.authMode === 'register' ? 'register' : 'login';
    try {
      await invoke(cmd, { server: S.form.server, email: S.form.email, password: S.form.password });
    } catch (e) {
      S.busy = '';
      S.authError = parseErr(e).msg;
      render();
      return;
    }
    S.form.password = '';
    try {
      S.session = await invoke('session_info');
    } catch (e) {
      S.session.logged_in = true;
    }
    S.busy = '';
    S.view = 'dash';
    await enter();
  },
  async 'boot-apply'() {
    S.bootMsg = null;
    render();
    try {
      const r = await invoke('apply_boot_code', { code: S.form.code || '' });
      if (r && r.reachable) {
        if (S.session.logged_in) S.session.server_url = r.reachable;
        else S.form.server = r.reachable;
        S.bootMsg = { ok: true, text: t('boot.switched', { url: r.reachable }) };
        S.form.code = '';
      } else {
        S.bootMsg = { ok: true, text: t('boot.unreachable') };
      }
    } catch (e) {
      S.bootMsg = { ok: false, text: parseErr(e).msg };
    }
    render();
  },
  'logout-ask'() {
    openDialog({ type: 'logout' });
  },
  async 'logout-confirm'() {
    S.dialog = null;
    await doLogout(false);
  },
  'pw-open'() {
    openDialog({ type: 'chpw', cur: '', nw: '', nw2: '', err: '', busy: false });
    focusField('pw-cur');
  },
  async 'pw-go'() {
    const d = S.dialog;
    if (!d || d.type !== 'chpw' || d.busy) return;
    const size = [...d.nw].length;
    const fault =
      (!d.cur && ['pw.err_cur', 'pw-cur']) ||
      (size < 8 && ['pw.err_short', 'pw-new']) ||
      (size > 128 && ['pw.err_long', 'pw-new']) ||
      (d.nw === d.cur && ['pw.err_same', 'pw-new']) ||
      (d.nw !== d.nw2 && ['pw.err_diff', 'pw-new2']);
    if (fault) {
      d.err = t(fault[0]);
      render();
      focusField(fault[1]);
      return;
    }
    d.busy = true;
    d.err = '';
    render();
    try {
      await invoke('change_password', { current: d.cur, new: d.nw });
    } catch (e) {
      const { code, msg } = parseErr(e);
      if (code === 'UNAUTHORIZED') return doLogout(true);
      d.busy = false;
      d.err = code === 'BAD_CREDENTIALS' ? t('pw.err_bad') : code === 'NOT_FOUND' || code === 'METHOD_NOT_ALLOWED' ? t('pw.err_na') : msg;
      if (S.dialog === d) {
        render();
        focusField(code === 'BAD_CREDENTIALS' ? 'pw-cur' : 'pw-new');
      }
      return;
    }
    if (S.dialog === d) S.dialog = null;
    render();
    toast(t('pw.done'));
  },
  'release-ask'(ds) {
    openDialog({ type: 'release', id: ds.id });
  },
  async 'release-do'() {
    const id = S.dialog && S.dialog.id;
    S.dialog = null;
    S.busy = t('busy.release');
    render();
    try {
      await invoke('release_cloud_device', { deviceId: id });
      toast(t('toast.released'));
    } catch (e) {
      toast(parseErr(e).msg);
    }
    S.busy = '';
    await loadSubs();
    await Promise.all([loadAccount(), loadCloud()]);
    render();
  },
  async 'ann-link'(ds) {
    try {
      await invoke('open_link', { url: ds.url });
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  async 'copy-id'(ds) {
    try {
      await navigator.clipboard.writeText(ds.v);
    } catch (e) {
      toast(t('toast.copy_manual'));
      return;
    }
    S.copied = ds.v;
    render();
    setTimeout(() => {
      if (S.copied === ds.v) {
        S.copied = '';
        render();
      }
    }, 2000);
  },
  'set-group'(ds) {
    S.setQ = '';
    S.setGroup = ds.g;
    S.menu = '';
    render();
    const list = document.querySelector('.set-body');
    if (list) list.scrollTop = 0;
  },
  'set-lang'(ds) {
    setLang(ds.v);
    render();
  },
  'set-theme'(ds) {
    store.set('velto.theme', ds.v);
    const root = document.documentElement;
    root.classList.add('theme-fade');
    applyTheme();
    render();
    setTimeout(() => root.classList.remove('theme-fade'), 260);
  },
  'set-zoom'(ds) {
    store.set('velto.uiZoom', ds.v);
    applyZoom(uiZoom());
    render();
  },
  'font-menu'(ds) {
    const key = 'font-' + ds.kind;
    S.menu = S.menu === key ? '' : key;
    S.fontQ = '';
    render();
    if (S.menu) {
      focusField('font-q-' + ds.kind);
      fontsLoad();
    }
  },
  'set-font'(ds) {
    if (ds.name) store.set('velto.font.' + ds.kind, ds.name);
    else store.remove('velto.font.' + ds.kind);
    S.menu = '';
    S.fontQ = '';
    fontApply();
    render();
  },
  'set-font-all'() {
    S.fontAll = !S.fontAll;
    render();
  },
  'close-pick'(ds) {
    S.dialog.choice = ds.v;
    render();
  },
  'close-remember'() {
    S.dialog.remember = !S.dialog.remember;
    render();
  },
  async 'close-ok'() {
    const d = S.dialog;
    if (d.remember) {
      try {
        await invoke('set_close_action', { action: d.choice });
        S.closeAction = d.choice;
      } catch (e) { /* asked again next time */ }
    }
    if (d.choice === 'tray') {
      S.dialog = null;
      render();
      await invoke('hide_to_tray').catch(() => {});
      return;
    }
    await loadVms();
    openDialog({ type: 'quit' });
  },
  async 'quit-confirm'() {
    try {
      await invoke('quit_app');
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  'setup-recheck'() {
    runPrecheck();
  },
});

/* ---------- events from the user ---------- */

function onClick(e) {
  const el = e.target.closest('[data-act]');
  let closed = false;
  if (S.tipPop && !e.target.closest('.tip-pop')) {
    S.tipPop = '';
    closed = true;
  }
  if (S.routeMenu && !e.target.closest('.route-menu')) {
    S.routeMenu = null;
    closed = true;
  }
  if (S.dialog && S.dialog.subOpen && !e.target.closest('.sub-dd')) {
    S.dialog.subOpen = false;
    closed = true;
  }
  if (S.menu && !e.target.closest(`[data-menu="${S.menu}"]`)) {
    S.menu = '';
    closed = true;
  }
  if (closed && !el) {
    render();
    return;
  }
  if (!el) {
    if (S.listOpen && !e.target.closest('.vm-list')) {
      S.listOpen = false;
      render();
    }
    return;
  }
  const fn = ACT[el.dataset.act];
  if (!fn) return;
  if (el.tagName === 'A') e.preventDefault();
  if (S.listOpen && el.dataset.act !== 'toggle-list' && !e.target.closest('.vm-list')) S.listOpen = false;
  Promise.resolve()
    .then(() => fn(el.dataset, e))
    .catch((err) => toast(parseErr(err).msg));
}

function onInput(e) {
  const el = e.target;
  const ds = el.dataset;
  if (ds.model !== undefined) S.form[ds.model] = el.value;
  else if (ds.dlg !== undefined && S.dialog) S.dialog[ds.dlg] = el.value;
  else if (ds.fontq !== undefined) {
    S.fontQ = el.value;
    render();
  } else if (ds.modelSetq !== undefined) {
    S.setQ = el.value;
    render();
    const list = document.querySelector('.set-body');
    if (list) list.scrollTop = 0;
  }
}

const composing = (e) => e.isComposing || e.keyCode === 229;

function onKey(e) {
  const el = e.target;
  const mod = e.ctrlKey || e.metaKey;
  if (e.key === 'Enter' && !composing(e)) {
    if (el.tagName === 'INPUT' && el.dataset.enter && ACT[el.dataset.enter]) {
      e.preventDefault();
      Promise.resolve(ACT[el.dataset.enter](el.dataset, e)).catch((err) => toast(parseErr(err).msg));
      return;
    }
    if (el.classList && el.classList.contains('it')) {
      e.preventDefault();
      el.click();
      return;
    }
  }
  if (e.key === 'Escape') {
    if (S.renaming) S.renaming = null;
    else if (S.menu) S.menu = '';
    else if (S.dialog) {
      const type = S.dialog.type;
      if (type === 'paywait' || (type === 'updating' && !(S.upd && S.upd.err))) return;
      S.dialog = null;
    } else if (S.listOpen) S.listOpen = false;
    else return;
    e.preventDefault();
    render();
    return;
  }
  if (mod && !e.altKey && !e.shiftKey && /^[1-5]$/.test(e.key)) {
    e.preventDefault();
    if (!tabsShown() || S.dialog || S.busy || S.renaming || inEditable(el)) return;
    const tab = NAV[Number(e.key) - 1];
    if (tab.key === 'home') go(homeView());
    else if (tabReady(tab)) go(tab.views[0]);
    return;
  }
  if (IN_SHELL) guardShellKeys(e, mod);
}

// Inside the shell the page behaves like a native window, not a browser tab.
function guardShellKeys(e, mod) {
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (k === 'F5' || (mod && e.shiftKey && k === 'r')) e.preventDefault();
  else if (mod && 'rpfgus+=-0'.includes(k) && k.length === 1 && !inEditable(e.target)) e.preventDefault();
}

/* ---------- events from the backend ---------- */

function onProgress(p) {
  S.progress = p;
  hook('stepsOnProgress', p);
  if (S.view === 'installing' || S.busy) render();
}

function onLog(entry) {
  S.logs.push(entry);
  if (S.logs.length > 400) S.logs.splice(0, S.logs.length - 400);
  hook('logAppend', entry);
}

/* ---------- start ---------- */

function installGuards() {
  const root = document.documentElement;
  if (!IS_MAC) root.classList.add('is-win');
  document.addEventListener('contextmenu', (e) => {
    if (!e.target.closest('input, textarea, .selectable, .logbox')) e.preventDefault();
  });
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  window.addEventListener('wheel', (e) => { if (e.ctrlKey) e.preventDefault(); }, { passive: false });
}

async function start() {
  const app = document.getElementById('app');
  app.addEventListener('click', onClick);
  app.addEventListener('input', onInput);
  document.addEventListener('keydown', onKey);
  installGuards();
  setupWindowButtons();
  const css = getComputedStyle(document.documentElement);
  BUILTIN_FONTS['--sans'] = css.getPropertyValue('--sans').trim();
  BUILTIN_FONTS['--mono'] = css.getPropertyValue('--mono').trim();
  applyTheme();
  if (uiZoom() !== '1') applyZoom(uiZoom());
  fontApply();
  if (window.matchMedia) {
    window.matchMedia('(prefers-color-scheme: dark)').addEventListener('change', () => {
      if (themeChoice() === 'system') {
        applyTheme();
        render();
      }
    });
  }

  render();
  listen('progress', (e) => onProgress(e.payload));
  listen('fusion-progress', (e) => { if (S.fusing && e.payload && e.payload.msg) toast(e.payload.msg, 60000); });
  listen('log', (e) => onLog(e.payload));
  listen('poll-tick', () => pollVersions());
  listen('net-unstable', async () => {
    await loadVms();
    if (!S.routeMenu) render();
  });
  listen('client-update', (e) => hook('onClientUpdate', e.payload));
  invoke('client_update_status').then((r) => hook('onClientUpdate', r), () => {});
  listen('confirm-close', () => openDialog({ type: 'close', choice: 'tray', remember: false }));
  listen('hp-changed', () => { if (S.view === 'proxy') hook('hpReload', false); });
  listen('confirm-quit', async () => {
    await loadVms();
    openDialog({ type: 'quit' });
  });

  setInterval(() => pollVersions(), 600000);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && Date.now() - lastPoll > 600000) pollVersions();
  });
  setInterval(refreshTick, 4000);

  try {
    S.session = await invoke('session_info');
    if (S.session.server_url) S.form.server = S.session.server_url;
    if (S.session.email) S.form.email = S.session.email;
    if (S.session.logged_in) await enter();
    else {
      S.view = 'auth';
      render();
    }
  } catch (e) {
    S.view = 'auth';
    S.authError = parseErr(e).msg;
    render();
  }
}

// The 4-second tick: the update prompt, then the VM list while nothing else is going on.
async function refreshTick() {
  hook('maybePromptUpdate');
  const quietDialog = !S.dialog || S.dialog.type === 'lan' || S.dialog.type === 'hostx';
  if (document.hidden || S.busy || S.renaming || !quietDialog || S.listOpen || S.routeMenu) return;
  if (!['dash', 'settings'].includes(S.view) || inEditable(document.activeElement)) return;
  const before = JSON.stringify(S.vms);
  if ((await loadVms()) && JSON.stringify(S.vms) !== before) render();
}

start();
