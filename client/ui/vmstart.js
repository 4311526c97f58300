// Bringing a VM online from its card: the "open" and "reconnect" actions, the busy
// card with the progress message, the bar and the sub-step list of the start, what
// the VM's card says while its start runs, and the problem card a failed start
// leaves on its VM.
'use strict';

// The sub-steps of a start, in the order the backend passes them, with the seconds
// after which each counts as slow.
const STEPS = [
  ['config', 20], ['net_check', 15], ['vm_prepare', 20], ['vm_start', 30], ['os_boot', 60],
  ['net_config', 30], ['vpn', 45], ['exit', 30], ['sso', 90],
];
const STEP_SLOW = Object.fromEntries(STEPS);
const STEP_IDS = STEPS.map(([id]) => id);
// Sub-steps that only some starts pass: listed once they have begun.
const STEPS_OPTIONAL = ['exit', 'sso'];

// Phase words that have an English text of their own when a payload has no sub-step.
const PHASES = ['precheck', 'velto', 'image', 'import', 'config', 'boot', 'vpn', 'migrate', 'update', 'done'];

// Codes whose problem card says what went wrong in its own words; the others are generic.
const PROBLEM_CODES = ['VPN_FAILED', 'VPN_TIMEOUT', 'GATEWAY_UNREACHABLE', 'AGENT_TIMEOUT', 'VM_MISSING', 'NO_EXIT_IP',
  'CLIENT_TOO_OLD', 'SUBSCRIPTION_EXPIRED', 'DEVICE', 'NO_QUOTA'];
const VPN_CODES = ['VPN_FAILED', 'VPN_TIMEOUT', 'GATEWAY_UNREACHABLE'];

function progressMsg(p) {
  if (!p) return '';
  if (curLang() !== 'en') return p.msg || '';
  if (p.sub) return t('step.' + p.sub) + '…';
  return PHASES.includes(p.step) ? t('pm.' + p.step) : '';
}

// Step timing: the first payload of a new sub-step closes the previous one; a
// repeated sub-step keeps its clock. "done", and the report that the VPN is up,
// close the current one: every step passed so far is then done.
function stepsOnProgress(p) {
  const now = Date.now();
  if (!S.steps) S.steps = { cur: '', t: {}, dur: {}, vpnUp: false };
  const st = S.steps;
  const close = () => {
    if (st.cur) st.dur[st.cur] = Math.round((now - st.t[st.cur]) / 1000);
  };
  const vpnUp = p.step === 'vpn' && !p.sub && p.pct === 100;
  if (p.step === 'done' || vpnUp) {
    close();
    st.cur = '';
    if (vpnUp) st.vpnUp = true;
    return;
  }
  if (!p.sub || p.sub === st.cur || S.stepsSkip.includes(p.sub)) return;
  close();
  if (st.t[p.sub] === undefined) st.t[p.sub] = now;
  st.cur = p.sub;
}

// The rows of the step list, [{id, state}] with the state "done", "run" or "wait",
// from the first step that began; none before it. A step the start went past without
// entering is left out, as is an optional one that has not begun. Once no step is
// current (the start ended, or its VPN is up) every row is done.
function stepRows() {
  const st = S.steps;
  if (!st) return [];
  const ids = STEP_IDS.filter((id) => !S.stepsSkip.includes(id));
  const first = ids.findIndex((id) => st.t[id] !== undefined);
  if (first < 0) return [];
  const cur = st.cur ? ids.indexOf(st.cur) : ids.length;
  const rows = [];
  ids.forEach((id, at) => {
    const seen = st.t[id] !== undefined;
    if (at < first || (at < cur && !seen) || (at > cur && !seen && STEPS_OPTIONAL.includes(id))) return;
    rows.push({ id, state: at < cur ? 'done' : at === cur ? 'run' : 'wait' });
  });
  return rows;
}

// The share of the listed steps that is done, 0 to 100; null without a list.
function stepsPct(rows) {
  if (!rows.length) return null;
  return Math.round((100 * rows.filter((r) => r.state === 'done').length) / rows.length);
}

// What the card of `vm` says while its start runs, from the step the start has
// reached: {state: "starting"} while the hypervisor starts it, {state: "running", vpn}
// from then on, with vpn "connecting" until the VPN is up. Null when no start of this
// VM runs (until the VM list has been read again after it) or it has not reached the
// start of the VM yet: the VM list's own state holds.
function startingCard(vm) {
  const st = S.steps;
  if (!vm.id || S.busyVm !== vm.id || !st || !Object.keys(st.t).length) return null;
  const at = st.cur ? STEP_IDS.indexOf(st.cur) : STEP_IDS.length;
  const boot = STEP_IDS.indexOf('vm_start');
  if (at < 0 || (at < boot && !st.vpnUp)) return null;
  if (at === boot) return { state: 'starting' };
  return { state: 'running', vpn: st.vpnUp ? 'up' : 'connecting' };
}

function fmtSecs(n) {
  if (n < 60) return t('time.s', { n });
  return t('time.ms', { m: Math.floor(n / 60), s: String(n % 60).padStart(2, '0') });
}

function stepsCard(rows) {
  const st = S.steps;
  if (!rows.length) return '';
  let slowLine = '';
  const items = rows.map(({ id, state }) => {
    let mark = '<span class="dot"></span>';
    let time = '';
    let cls = state;
    if (state === 'done') {
      mark = I.ok;
      time = st.dur[id] !== undefined ? fmtSecs(st.dur[id]) : '';
    } else if (state === 'run') {
      const secs = Math.floor((Date.now() - st.t[id]) / 1000);
      const slow = secs > STEP_SLOW[id];
      cls = slow ? 'run slow' : 'run';
      mark = slow ? I.warn : I.spin;
      time = fmtSecs(secs);
      if (slow) slowLine = `<p class="hint step-slow">${t('step.slow', { why: t('step.' + id + '.why') })}<a href="#" data-act="export-diag">${t('step.export')}</a>${t('step.contact')}</p>`;
    }
    return `<li class="step ${cls}" data-step="${id}">${mark}<span>${t('step.' + id)}</span><span class="t">${time}</span></li>`;
  });
  return `<ol class="steps">${items.join('')}</ol>${slowLine}`;
}

// The bar fills with the share of the listed steps that is done; without a list
// (an operation without sub-steps) it only shows that work goes on.
function busyBar(pct) {
  if (pct === null) return '<div class="bar"><i></i></div>';
  return `<div class="bar det" role="progressbar" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}"><i style="width:${pct}%"></i></div>`;
}

function busyCard() {
  if (!S.busy) return '';
  const msg = progressMsg(S.progress) || S.busy;
  const cancel = S.cancelable ? ` <a href="#" class="cancel" data-act="cancel-task">${t('common.cancel')}</a>` : '';
  const rows = stepRows();
  return `<div class="card busy" role="status">${busyBar(stepsPct(rows))}
    <p class="busy-msg"><span class="m">${esc(msg)}</span>${cancel}</p>${stepsCard(rows)}</div>`;
}

// The problem card of a VM whose last start failed: the code's own title, and for the
// VPN codes the reason the message gives after it (its argument "why" in the page's
// language, else what follows the message's first "：").
function problemCard(vm) {
  const e = S.err;
  if (!e || e.vmId !== vm.id) return '';
  const code = PROBLEM_CODES.includes(e.code) ? e.code : 'OTHER';
  const args = e.parts && e.parts[0] && e.parts[0].args;
  const cut = e.msg.indexOf('：');
  let reason = e.msg;
  if (VPN_CODES.includes(e.code) && args && args.why) reason = beText(args.why);
  else if (VPN_CODES.includes(e.code) && cut >= 0) reason = e.msg.slice(cut + 1);
  return `<div class="problem" role="alert" data-code="${esc(code)}">${I.fail}<div><b>${t('problem.' + code)}</b>
    <p>${esc(reason)}</p></div></div>`;
}

const vpnDown = (vm) => vm.state === 'running' && (vm.vpn === 'down' || vm.vpn === 'failed');

function vmActions(vm) {
  const dis = S.busy ? 'disabled' : '';
  const reconnect = vpnDown(vm)
    ? `<button class="btn" data-act="reconnect-vm" data-id="${esc(vm.id)}" ${dis}>${I.refresh}${t('vm.reconnect')}</button>`
    : '';
  return `<div class="vm-acts">${reconnect}<button class="btn primary" data-act="open-vm" data-id="${esc(vm.id)}" ${dis}>${t('vm.open')}</button></div>`;
}

// A 1-second redraw while a sub-step runs, so its clock advances.
setInterval(() => {
  if (S.steps && S.steps.cur && (S.busy || S.view === 'installing')) render();
}, 1000);

Object.assign(ACT, {
  // A VM that runs already only has its window brought forward: the start then ends
  // without any progress report, and the page says what happened.
  'open-vm'(ds) {
    return runBusy(t('busy.starting'), async () => {
      await invoke('start_vm', { id: ds.id });
      if (!S.progress) toast(t('toast.vm_front', { name: vmName(ds.id) }));
    }, ds.id, true);
  },
  'reconnect-vm'(ds) {
    return runBusy(t('busy.reconnecting'), () => invoke('reconnect_vm', { id: ds.id }), ds.id, true, ['vm_prepare', 'vm_start', 'os_boot']);
  },
  async 'cancel-task'() {
    try {
      await invoke('cancel_task');
      toast(t('toast.cancelling'));
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
});
