// Start-up: the listeners, the first drawing, the backend events, the timers and the
// session. The last of the frame's scripts, so everything it draws with is defined.
//
// The first view shows only once the fonts and pictures it draws with are loaded, so
// that it never appears in stand-in fonts or without its pictures and then moves;
// until then a cover in the page's background colour lies over it, and a start that
// takes longer shows the boot view on the cover.
'use strict';

const SPLASH_AFTER_MS = 700;
const FIRST_VIEW_WAIT_MS = 8000;

// Resolves once the pictures in `root` and the fonts its shown text needs are loaded
// (or failed). Each font is asked for with the characters set in it, which loads just
// the parts of the split fonts that hold them; the font set's own readiness is no
// guide, as it does not wait for parts that the text has not asked for yet.
function drawn(root) {
  const chars = new Map();  // CSS font -> the characters set in it
  const add = (el, text) => {
    if (!text || !el.getClientRects().length) return;
    const cs = getComputedStyle(el);
    const font = `${cs.fontStyle} ${cs.fontWeight} ${cs.fontSize} ${cs.fontFamily}`;
    if (!chars.has(font)) chars.set(font, new Set());
    for (const c of text) chars.get(font).add(c);
  };
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) add(n.parentElement, n.nodeValue.trim());
  for (const field of root.querySelectorAll('input, textarea')) add(field, field.value || field.placeholder);
  const fonts = Array.from(chars, ([font, set]) => document.fonts.load(font, Array.from(set).join('')).catch(() => {}));
  const pictures = Array.from(root.querySelectorAll('img')).map((img) => img.decode().catch(() => {}));
  return Promise.all([...fonts, ...pictures]);
}

// The boot view on the cover, shown once its logo is there.
function showSplash() {
  const cover = document.getElementById('cover');
  cover.innerHTML = bootMarkup();
  drawn(cover).then(() => cover.classList.add('ready'));
}

async function showFirstView() {
  await Promise.race([drawn(document.getElementById('app')), new Promise((r) => setTimeout(r, FIRST_VIEW_WAIT_MS))]);
  document.documentElement.classList.remove('page-wait');
  document.getElementById('cover').remove();
}

async function start() {
  const app = document.getElementById('app');
  app.addEventListener('click', onClick);
  app.addEventListener('input', onInput);
  document.addEventListener('keydown', onKey);
  installGuards();
  startAppearance();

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
  startNetPanel();

  const splash = setTimeout(showSplash, SPLASH_AFTER_MS);
  try {
    S.session = await invoke('session_info');
    // A server given at launch (test builds) comes before the remembered one.
    const server = S.session.launch_server || S.session.server_url;
    if (server) S.form.server = server;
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
  } finally {
    clearTimeout(splash);
    await showFirstView();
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
