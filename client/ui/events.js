// Events: clicks, typing and keys on the page, the guards that make it behave like a
// native window, and the handlers of backend events.
'use strict';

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
  if (mod && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'f' && S.view === 'settings' && !S.dialog) {
    e.preventDefault();
    focusField('set-q');
    return;
  }
  if (mod && !e.altKey && !e.shiftKey && /^[1-5]$/.test(e.key)) {
    e.preventDefault();
    if (!tabsShown() || S.dialog || S.busy || S.renaming || inEditable(el)) return;
    const tab = tabsOffered()[Number(e.key) - 1];
    if (!tab) return;
    if (tab.key === 'home') go(homeView());
    else go(tab.views[0]);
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

// No browser context menu, file drops or Ctrl+wheel zoom: the page is a window.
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

/* ---------- events from the backend ---------- */

function onProgress(p) {
  // The client update's install reports to its own dialog while that is open.
  if (p.step === 'update' && S.upd && S.dialog && S.dialog.type === 'updating') {
    updOnProgress(p);
    return;
  }
  S.progress = p;
  stepsOnProgress(p);
  if (p.step === 'image' && typeof p.done === 'number') speedOnProgress(p);
  if (S.view === 'installing' || S.busy) render();
}

function onLog(entry) {
  S.logs.push(entry);
  if (S.logs.length > 400) S.logs.splice(0, S.logs.length - 400);
  hook('logAppend', entry);
}
