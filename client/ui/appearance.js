// Appearance: the theme, the page zoom, the interface and code fonts, the window
// buttons the page draws, the settings actions that change them, and their set-up
// at start.
'use strict';

/* ---------- theme ---------- */

let darkApplied = null;
// The window takes the theme too (none for "system"), so that its frame, scroll bars
// and menus match, and it opens in it next time.
function applyTheme() {
  const choice = themeChoice();
  const dark = themeDarkFor(choice);
  document.documentElement.setAttribute('data-theme', dark ? 'dark' : 'light');
  winCall('set_theme', { theme: choice === 'system' ? null : choice });
  if (darkApplied !== null && darkApplied !== dark) hook('mmdThemeReset');
  darkApplied = dark;
}

function isDark() {
  return document.documentElement.getAttribute('data-theme') === 'dark';
}

/* ---------- zoom ---------- */

const ZOOMS = ['0.9', '1', '1.1', '1.25'];
function uiZoom() {
  const v = store.get('velto.uiZoom');
  return ZOOMS.includes(v) ? v : '1';
}

// The web view's zoom factor: it scales the layout like a browser zoom, not just
// the text.
function applyZoom(value) {
  winCall('set_zoom', { factor: Number(value) });
}

/* ---------- fonts ---------- */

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

/* ---------- window buttons ---------- */

// A call of the window that shows the page; a failure leaves things as they are.
function winCall(op, args) {
  return IPC ? IPC.window(op, args || {}).catch(() => null) : Promise.resolve(null);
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

/* ---------- actions and start ---------- */

Object.assign(ACT, {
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
});

// At start, before the first drawing: the window buttons, the stored theme, zoom and
// fonts, and the system's appearance followed while the choice is "system".
function startAppearance() {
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
}
