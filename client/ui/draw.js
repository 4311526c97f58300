// Drawing: the in-place update of the document, render() with what it keeps across a
// redraw, the top bar and the dialog frame.
'use strict';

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

// The tabs the bar shows, in order; Ctrl/⌘ with a digit picks one by its place here.
const tabsOffered = () => NAV.filter(tabReady);

function tabsShown() {
  return S.session.logged_in && !['auth', 'boot', 'installing'].includes(S.view);
}

function header() {
  const mod = IS_MAC ? '⌘' : 'Ctrl+';
  const tabs = tabsShown()
    ? tabsOffered().map((n, i) => {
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
    <div class="top-r">${updateButton()}${annButton()}${who}</div></header>${annBanner()}`;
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
