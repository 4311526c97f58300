// The client's own updates on the page: the offer from the update check (S.update),
// the background update's state that the backend sends (S.bg), the one-time notice
// after an update took effect, the prompt when a release needs the user, the header
// button and the two dialogs: `update` (what is offered and why the user is asked)
// and `updating` (the interactive install, fed by progress of step "update", S.upd).
'use strict';

// Block reasons that last until the user acts; "focused" and "busy" pass by themselves.
const UPD_LASTING = ['vm_running', 'no_permission', 'silent_failed'];
// Where the page remembers, for the life of its window, the update it announced.
const UPD_NOTICE_KEY = 'velto.updated';

// The version on offer: the check's answer, else the one the background update holds.
function updateOffer() {
  if (S.update && S.update.version) return S.update;
  const bg = S.bg;
  if (bg && bg.version && bg.phase !== 'idle') return { version: bg.version, notes: '' };
  return null;
}

// Why the offered release needs the user, or '' when it does not: its install failed
// last time, the background download failed, or the downloaded release is held back
// for a lasting reason.
function updateNeedsUser() {
  const offer = updateOffer();
  const bg = S.bg;
  if (!offer || !bg) return '';
  if (bg.last_failed && bg.last_failed === offer.version) return 'last_failed';
  if (bg.phase === 'failed') return 'failed';
  if (bg.phase === 'ready' && bg.version === offer.version && UPD_LASTING.includes(bg.blocked)) return bg.blocked;
  return '';
}

// An interactive install is under way (its dialog may be closed once it failed).
const updRunning = () => !!S.upd && !S.upd.err;

async function checkClientUpdate() {
  let offer = null;
  try {
    offer = await invoke('check_client_update');
  } catch (e) { /* read as no offer */ }
  S.update = offer && offer.version ? offer : null;
  render();
}

// The backend's update state, from "client-update" and client_update_status.
function onClientUpdate(state) {
  if (!state || typeof state !== 'object') return;
  S.bg = state;
  if (state.just_updated) announceUpdated(state.just_updated);
  render();
}

// The notice that this run is the new version: once per window, not again on reload.
function announceUpdated(version) {
  try {
    if (sessionStorage.getItem(UPD_NOTICE_KEY) === version) return;
    sessionStorage.setItem(UPD_NOTICE_KEY, version);
  } catch (e) { /* without storage the notice may come again after a reload */ }
  toast(t('upd.just', { v: version }), 8000);
}

// The 4-second check: prompts once per version and reason while the page is quiet.
let updPrompted = '';
function maybePromptUpdate() {
  if (!S.session.logged_in || ['boot', 'auth', 'installing'].includes(S.view)) return;
  if (S.dialog || S.busy || S.renaming || updRunning() || inEditable(document.activeElement)) return;
  const reason = updateNeedsUser();
  if (!reason) return;
  const key = updateOffer().version + '|' + reason;
  if (updPrompted === key) return;
  updPrompted = key;
  openDialog({ type: 'update', reason });
}

function updateButton() {
  const offer = updateOffer();
  if (!offer || !S.session.logged_in) return '';
  return `<button class="btn small upd-btn" data-act="update-open">${esc(t('upd.btn', { v: offer.version }))}</button>`;
}

// The background update's progress on the offered version, as one line.
function updBgLine(version) {
  const bg = S.bg;
  if (!bg || bg.version !== version) return '';
  if (bg.phase === 'downloading') return t('upd.bg_dl', { pct: Math.floor(Number(bg.pct) || 0) });
  if (bg.phase === 'ready') return t('upd.bg_ready');
  return '';
}

function updateDialog(d) {
  const offer = updateOffer();
  if (!offer) return '';
  const v = offer.version;
  const why = d.reason
    ? `<div class="box warnbox">${I.warn}<div><p>${esc(t('upd.why_' + d.reason, { v, err: (S.bg && S.bg.err) || '' }))}</p></div></div>`
    : '';
  const line = updBgLine(v);
  const current = S.update && S.update.current ? S.update.current : S.session.app_version;
  const notes = offer.notes ? `<div class="md upd-notes">${mdLite(offer.notes)}</div>` : '';
  return `<h3 id="dt">${esc(t('upd.title', { v }))}</h3>
    <p class="muted">${esc(t('upd.current', { v: current || '-' }))}</p>${why}${notes}
    ${line ? `<p class="hint">${esc(line)}</p>` : ''}<p class="hint">${t('upd.restart')}</p>
    ${acts('', `<button class="btn" data-act="dlg-close">${t('upd.later')}</button><button class="btn primary" data-act="install-update" data-focus ${S.busy ? 'disabled' : ''}>${t('set.upd_install')}</button>`)}`;
}

// The line of the install dialog for its current report.
function updMessage(u) {
  if (u.stage === 'download' && u.pct >= 100) return t('upd.verify');
  if (curLang() !== 'en' && u.msg) return u.msg;
  if (u.stage === 'download') return t('upd.dl', { pct: Math.floor(u.pct) });
  if (u.stage === 'install') return t('upd.installing');
  return t('pm.update');
}

function updatingDialog() {
  const u = S.upd;
  if (!u) return '';
  if (u.err) {
    return `<h3 id="dt">${t('upd.failed')}</h3><div class="err-line" role="alert">${esc(u.err)}</div>
      ${acts('', `<button class="btn primary" data-act="dlg-close" data-focus>${t('common.close')}</button>`)}`;
  }
  const pct = u.stage === 'install' ? 100 : Math.max(0, Math.min(100, u.pct));
  const mb = (n) => (n / 1048576).toFixed(1);
  const detail = u.stage === 'download' && u.total && u.pct < 100
    ? [t('upd.bytes', { done: mb(u.done), total: mb(u.total) }), u.dl && u.dl.speed > 0 ? fmtSpeed(u.dl.speed) : ''].filter(Boolean).join(' · ')
    : '';
  const cancel = u.stage !== 'install' ? `<a href="#" class="cancel" data-act="cancel-task">${t('common.cancel')}</a>` : '';
  return `<h3 id="dt">${esc(t('upd.updating', { v: u.version }))}</h3>
    <div class="overall" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(pct)}"><i style="width:${pct.toFixed(1)}%"></i></div>
    <p class="upd-msg">${esc(updMessage(u))}</p>${detail ? `<p class="hint upd-bytes">${esc(detail)}</p>` : ''}
    ${acts(cancel, '')}`;
}

// A progress payload of step "update" while the install dialog is open.
function updOnProgress(p) {
  const u = S.upd;
  if (p.stage) u.stage = p.stage;
  u.pct = Number(p.pct) || 0;
  u.msg = p.msg || '';
  if (u.stage === 'download' && typeof p.done === 'number') {
    u.done = p.done;
    u.total = Number(p.total) || 0;
    u.dl = speedSample(u.dl, p.done);
  }
  render();
}

Object.assign(DIALOGS, { update: updateDialog, updating: updatingDialog });

Object.assign(ACT, {
  'update-open'() {
    openDialog({ type: 'update', reason: updateNeedsUser() });
  },
  async 'install-update'() {
    if (S.busy || updRunning()) return;
    const offer = updateOffer();
    S.upd = { version: offer ? offer.version : '', stage: '', pct: 0, msg: '', done: 0, total: 0, dl: null, err: '' };
    openDialog({ type: 'updating' });
    try {
      // On success the backend has handed over to the updater and the client exits.
      await invoke('install_client_update');
    } catch (e) {
      const { code, msg } = parseErr(e);
      if (code === 'CANCELLED') {
        S.upd = null;
        if (S.dialog && S.dialog.type === 'updating') S.dialog = null;
        toast(t('toast.cancelled'));
      } else {
        S.upd.err = msg;
      }
      render();
    }
  },
});
