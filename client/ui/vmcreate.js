// Creating a VM from the page: the set-up view's create button, the dialog that names
// the new VM and picks the subscription it uses (or the quota dialog when no purchased
// VM is left to create), the creation view with its four rows, and the dialog that
// asks before the hypervisor is installed.
'use strict';

// The creation view's rows and the phase words each one stands for.
const CREATE_ROWS = [
  ['prep', ['precheck', 'velto']],
  ['image', ['image']],
  ['vm', ['import', 'config', 'boot', 'vpn']],
  ['done', ['done']],
];
// Overall progress at the start of a phase of the third row.
const CREATE_AT = { import: 80, config: 88, boot: 92, vpn: 96 };

function createRowOf(step) {
  const i = CREATE_ROWS.findIndex(([, steps]) => steps.includes(step));
  return i < 0 ? 0 : i;
}

// The overall bar of the creation view, 0 to 100.
function createPct(p) {
  if (!p) return 0;
  if (p.step === 'done') return 100;
  if (p.step === 'image') return 10 + 0.7 * (Number(p.pct) || 0);
  if (CREATE_AT[p.step] !== undefined) return CREATE_AT[p.step];
  if (p.step === 'velto') return 2 + 0.08 * (Number(p.pct) || 0);
  return 2;
}

function imageLine(p) {
  if (!p || p.step !== 'image' || !p.total) return '';
  const mb = (n) => (n / 1048576).toFixed(0);
  const speed = S.dl ? S.dl.speed : 0;
  const left = speed > 0 ? Math.ceil((p.total - p.done) / speed / 60) : null;
  const parts = [t('create.dl', { done: mb(p.done), total: mb(p.total), pct: Math.floor(Number(p.pct) || 0) })];
  if (speed > 0) parts.push(fmtSpeed(speed));
  if (left !== null) parts.push(t('create.left', { m: left }));
  const delta = p.delta ? `<p class="hint">${t('create.delta')}</p>` : '';
  return `<p class="dl-line">${esc(parts.join(' · '))}</p>${delta}`;
}

// While the image downloads: the file a user may place by hand instead, and where.
function localImageHint() {
  const img = S.image;
  if (!img || !img.file_name || !img.local_dir) return '';
  return `<div class="box local-image"><p>${t('create.local', { file: esc(img.file_name), dir: esc(img.local_dir) })}</p>
    <button class="btn" data-act="use-local-image">${t('create.use_local')}</button></div>`;
}

// The payload the creation view stands at: the last progress report, or before the
// first one the start of the creation, or of the new machine's row when a retry
// starts the VM an earlier attempt left.
function createShown() {
  if (S.progress) return S.progress;
  return { step: S.create && S.create.vmId ? 'import' : 'precheck' };
}

function vInstalling() {
  const c = S.create || {};
  const p = S.progress;
  const cur = c.err ? c.row : createRowOf(createShown().step);
  const rows = CREATE_ROWS.map(([id], i) => {
    let cls = 'wait';
    let mark = '<span class="dot"></span>';
    if (i < cur || (p && p.step === 'done')) {
      cls = 'done';
      mark = I.ok;
    } else if (i === cur) {
      cls = c.err ? 'fail' : 'run';
      mark = c.err ? I.fail : I.spin;
    }
    const extra = i === cur && id === 'image' && !c.err ? imageLine(p) + localImageHint() : '';
    return `<li class="step ${cls}" data-row="${id}">${mark}<div><span>${t('create.row_' + id)}</span>${extra}</div></li>`;
  }).join('');
  const pct = Math.max(0, Math.min(100, createPct(c.vmId ? createShown() : p)));
  const foot = c.err
    ? `<div class="err-line" role="alert">${esc(c.err)}</div>
       ${acts('', `<button class="btn" data-act="create-back">${t('create.back')}</button><button class="btn primary" data-act="create-retry">${t('create.retry')}</button>`)}`
    : `<p class="busy-msg"><span class="m">${esc(progressMsg(p) || t('create.starting'))}</span> <a href="#" class="cancel" data-act="cancel-task">${t('common.cancel')}</a></p>`;
  return `<div class="creating">
    <h1>${t('create.title', { name: esc(c.name || '') })}</h1>
    <p class="muted">${t('create.sub')}</p>
    <div class="card"><div class="overall" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${Math.round(pct)}"><i style="width:${pct.toFixed(1)}%"></i></div>
      <ol class="steps create-rows">${rows}</ol>${foot}</div></div>`;
}

function setupCreate() {
  if (!S.pre || !S.pre.can_install) return '';
  return `<button class="btn primary" data-act="create-open">${t('setup.create')}</button>`;
}

// Runs create_vm on the creation view. `pick` is what the new-VM dialog offered and
// chose: {name, subs, sub}; `allow` lets the creation install the hypervisor. A name
// the backend refuses, a missing hypervisor and a full quota return to the view the
// creation was started from.
function startCreate(pick, allow) {
  const from = S.view === 'installing' && S.create ? S.create.from : S.view;
  S.dialog = null;
  S.view = 'installing';
  S.create = { name: pick.name, subs: pick.subs || [], sub: pick.sub || '', allow, from, err: '', row: 0, vmId: '' };
  invoke('image_status').then((r) => { S.image = r; render(); }, () => {});
  return runCreate(S.create, () =>
    invoke('create_vm', { name: pick.name, planId: null, subscriptionId: pick.sub || null, allowCorvaneInstall: allow }));
}

// One attempt of the creation view: `call` creates the VM, or starts the one an earlier
// attempt left recorded (`c.vmId`). A failure that leaves a VM keeps it: the console
// shows its card with the error, and the next attempt starts it instead of creating
// another.
async function runCreate(c, call) {
  const known = new Set(S.vms.vms.map((v) => v.id));
  c.err = '';
  S.dl = null;
  S.progress = null;
  S.steps = null;
  S.stepsSkip = [];
  render();
  try {
    await call();
  } catch (e) {
    const { code, msg, parts } = parseErr(e);
    await loadVms();
    if (!c.vmId) c.vmId = (S.vms.vms.find((v) => !known.has(v.id)) || {}).id || '';
    if (code === 'CANCELLED') {
      toast(t('toast.cancelled'));
      S.create = null;
      await go(createBackView(c));
    } else if (c.vmId || !(await createRefused(c, code, msg))) {
      c.err = msg;
      c.row = createRowOf(createShown().step);
      if (c.vmId) S.err = { vmId: c.vmId, code, msg, parts };
      render();
    }
    return;
  }
  S.create = null;
  if (S.err && S.err.vmId === c.vmId) S.err = null;
  await loadVms();
  await go('dash');
}

// The refusals that send a creation back to where it was started, each with its dialog;
// false for a failure the creation view shows.
async function createRefused(c, code, msg) {
  const pick = newvmPick(c);
  if (code === 'NEED_CORVANE') {
    S.view = c.from;
    openDialog(Object.assign(pick, { type: 'corvane' }));
  } else if (code === 'BAD_NAME') {
    S.view = c.from;
    openDialog(Object.assign(pick, { type: 'newvm', err: msg }));
  } else if (code === 'NO_QUOTA') {
    S.create = null;
    S.view = c.from;
    await loadAccount();
    openQuota();
  } else {
    return false;
  }
  return true;
}

// Where the creation view returns to: the console when a VM is there to show (the one
// a failed attempt left, with its error), else the view it was started from.
function createBackView(c) {
  if (c.vmId) return 'dash';
  return !c.from || c.from === 'setup' ? homeView() : c.from;
}

// The new-VM dialog's choice, carried through the dialogs that follow it.
function newvmPick(d) {
  return { name: d.name, subs: d.subs || [], sub: d.sub || '', subOpen: false, err: '' };
}

function subOption(s) {
  return t('newvm.sub_opt', { n: s.n, plan: s.plan_name, d: day(s.expires_at) });
}

// The drop-down of the free subscriptions; nothing when there is no choice to make.
function subPicker(d) {
  if (!d.subs.length) return '';
  const cur = d.subs.find((s) => s.id === d.sub) || d.subs[0];
  const list = d.subOpen
    ? `<div class="sub-dd-list" role="listbox">${d.subs.map((s) =>
        `<button role="option" class="${s.id === cur.id ? 'on' : ''}" aria-selected="${s.id === cur.id}" data-act="newvm-sub" data-id="${esc(s.id)}">${esc(subOption(s))}</button>`).join('')}</div>`
    : '';
  return `<div class="field"><span>${t('newvm.sub')}</span><div class="sub-dd">
    <button class="sub-dd-btn" data-act="newvm-subs" aria-haspopup="listbox" aria-expanded="${!!d.subOpen}" data-sub="${esc(cur.id)}"><span>${esc(subOption(cur))}</span>${I.chev}</button>${list}</div></div>`;
}

Object.assign(DIALOGS, {
  newvm(d) {
    return `<h3 id="dt">${t('newvm.title')}</h3>
      <label class="field"><span>${t('newvm.name')}</span>
        <input id="newvm-name" type="text" maxlength="64" spellcheck="false" autocomplete="off" data-dlg="name" data-enter="newvm-go" data-focus value="${esc(d.name)}"></label>
      ${subPicker(d)}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="newvm-go">${t('newvm.go')}</button>`)}`;
  },
  corvane(d) {
    const go = d.installOnly ? 'corvane-install' : 'corvane-create';
    return `<h3 id="dt">${t('corvane.title')}</h3><p>${t('corvane.p')}</p><p class="hint">${t('corvane.hint')}</p>
      ${acts(`<a href="#" data-act="corvane-download">${t('corvane.download')}</a>`,
        `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="${go}" data-focus>${t('corvane.install')}</button>`)}`;
  },
});

Object.assign(ACT, {
  // A new VM needs a purchased one that is not created yet; without one the quota
  // dialog says so. The fresh account decides; without one the backend will.
  async 'create-open'() {
    if (S.busy) return;
    const [name, subs, signedIn] = await Promise.all([
      invoke('default_vm_name', { lang: curLang() }).catch(() => ''),
      invoke('subscriptions').then((r) => (Array.isArray(r) ? r : null), () => null),
      loadAccount(),
    ]);
    if (!signedIn) return;
    if (subs) keepSubs(subs);
    const { bought, made } = slotCounts();
    if (bought - made <= 0) return openQuota();
    const free = subs ? freeSubs(subs) : [];
    openDialog({ type: 'newvm', name, subs: free, sub: free.length ? free[0].id : '', subOpen: false, err: '' });
  },
  'newvm-subs'() {
    S.dialog.subOpen = !S.dialog.subOpen;
    render();
  },
  'newvm-sub'(ds) {
    S.dialog.sub = ds.id;
    S.dialog.subOpen = false;
    render();
  },
  'newvm-go'() {
    const d = S.dialog;
    const name = (d.name || '').trim();
    if (!name) {
      d.err = t('newvm.empty');
      render();
      return;
    }
    return startCreate(Object.assign(newvmPick(d), { name }), false);
  },
  'corvane-create'() {
    return startCreate(newvmPick(S.dialog), true);
  },
  'corvane-install'() {
    S.dialog = null;
    return runBusy(t('busy.corvane'), () => invoke('install_corvane'), '', false);
  },
  async 'corvane-download'() {
    try {
      await invoke('open_corvane_download');
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  async 'use-local-image'() {
    try {
      await invoke('use_local_image');
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  'create-retry'() {
    const c = S.create;
    if (c.vmId && S.vms.vms.some((v) => v.id === c.vmId)) return runCreate(c, () => invoke('start_vm', { id: c.vmId }));
    return startCreate(c, c.allow);
  },
  'create-back'() {
    const c = S.create || {};
    S.create = null;
    return go(createBackView(c));
  },
});

Object.assign(VIEWS, { installing: vInstalling });
