// Loaders shared by the views: each fetches one thing into S and keeps the old value
// when the call fails, unless noted.
'use strict';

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
    const { code, msg, raw } = parseErr(e);
    if (code === 'UNAUTHORIZED' || raw.includes('未登录') || raw.includes('登录已过期')) {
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
    if (Array.isArray(r)) S.ann = r;
  } catch (e) { /* the announcements stay as they were */ }
}

// A fresh subscription list; from then on the page counts the VMs bought and created
// by it (slotCounts), so that no figure disagrees with the list shown beside it.
function keepSubs(list) {
  S.subs = list;
  S.subsKnown = true;
}

async function loadSubs() {
  try {
    const r = await invoke('subscriptions');
    if (Array.isArray(r)) keepSubs(r);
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
  S.subs = [];
  S.subsKnown = false;
  S.view = 'auth';
  S.dialog = null;
  S.authError = silent ? t('auth.expired') : '';
  render();
}
