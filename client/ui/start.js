// Start-up: the listeners, the first drawing, the backend events, the timers and the
// session. The last of the frame's scripts, so everything it draws with is defined.
'use strict';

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
