// Navigation: the first view after sign-in, moving between views with what each one
// loads, long VM operations with the busy card, and the poll of what the service says
// (the image and client versions, the announcements).
'use strict';

function homeView() {
  if (S.vms.vms.length) return 'dash';
  return S.account && S.account.vm_count > 0 ? 'setup' : 'empty';
}

// The first view after sign-in (or at start when signed in). The sign-in page stays,
// busy, until this view is known, and its busy state ends as the view shows.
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
    S.busy = '';
    S.view = homeView();
    if (S.view === 'setup') runPrecheck();
    render();
    return;
  }
  S.busy = '';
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
  S.sshShown = ''; // a shown VM password is hidden again once the user leaves the page
  render();
  try {
    if (view === 'billing') {
      // Both lists or neither: on a failure the page keeps what it showed, with the reason.
      const [subs, bills] = await Promise.all([invoke('subscriptions'), invoke('billing')]);
      if (Array.isArray(subs)) keepSubs(subs);
      if (Array.isArray(bills)) S.bills = bills;
      await Promise.all([loadAccount(), loadVms(), loadCloud()]);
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
  S.busyVm = vmId || '';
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
    const { code, msg, parts } = parseErr(e);
    if (code === 'CANCELLED') toast(t('toast.cancelled'));
    else if (code === 'RUN_LIMIT') {
      await loadVms();
      openDialog({ type: 'runlimit', vmId });
    } else if (code === 'NEED_CORVANE') openDialog({ type: 'corvane', installOnly: true });
    else S.err = { vmId, code, msg, parts };
  } finally {
    // The busy card goes with the answer: events the answer overtook find it gone
    // rather than drawn on a card that no longer follows them.
    S.busy = '';
    S.cancelable = false;
    render();
    await loadVms();
    S.busyVm = '';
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
  if (!S.busy && !updRunning()) hook('checkClientUpdate');
  loadAnnouncements().then(render);
  render();
}
