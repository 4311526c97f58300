// Bringing a VM online from its card: the "open" and "reconnect" actions, the busy
// card with the progress message and the sub-step list of the start, and the
// problem card a failed start leaves on its VM.
'use strict';

// The sub-steps of a start, in the order the backend passes them, with the seconds
// after which each counts as slow.
const STEPS = [
  ['config', 20], ['net_check', 15], ['vm_start', 30], ['os_boot', 60],
  ['net_config', 30], ['vpn', 45], ['exit', 30], ['sso', 90],
];
const STEP_SLOW = Object.fromEntries(STEPS);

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
// repeated sub-step keeps its clock; "done" closes the current one.
function stepsOnProgress(p) {
  const now = Date.now();
  if (!S.steps) S.steps = { cur: '', t: {}, dur: {} };
  const st = S.steps;
  const close = () => {
    if (st.cur) st.dur[st.cur] = Math.round((now - st.t[st.cur]) / 1000);
  };
  if (p.step === 'done') {
    close();
    st.cur = '';
    return;
  }
  if (!p.sub || p.sub === st.cur || S.stepsSkip.includes(p.sub)) return;
  close();
  if (st.t[p.sub] === undefined) st.t[p.sub] = now;
  st.cur = p.sub;
}

function fmtSecs(n) {
  if (n < 60) return t('time.s', { n });
  return t('time.ms', { m: Math.floor(n / 60), s: String(n % 60).padStart(2, '0') });
}

function stepsCard() {
  const st = S.steps;
  if (!st || !st.cur) return '';
  const shown = STEPS.map(([id]) => id).filter((id) => !S.stepsSkip.includes(id));
  const first = shown.findIndex((id) => st.t[id] !== undefined);
  const cur = shown.indexOf(st.cur);
  if (first < 0 || cur < 0) return '';
  let slowLine = '';
  const rows = shown.slice(first).map((id, i) => {
    const at = first + i;
    let mark = '<span class="dot"></span>';
    let time = '';
    let cls = 'wait';
    if (at < cur) {
      cls = 'done';
      mark = I.ok;
      time = st.dur[id] !== undefined ? fmtSecs(st.dur[id]) : '';
    } else if (at === cur) {
      const secs = Math.floor((Date.now() - st.t[id]) / 1000);
      const slow = secs > STEP_SLOW[id];
      cls = slow ? 'run slow' : 'run';
      mark = slow ? I.warn : I.spin;
      time = fmtSecs(secs);
      if (slow) slowLine = `<p class="hint step-slow">${t('step.slow', { why: t('step.' + id + '.why') })}<a href="#" data-act="export-diag">${t('step.export')}</a>${t('step.contact')}</p>`;
    }
    return `<li class="step ${cls}" data-step="${id}">${mark}<span>${t('step.' + id)}</span><span class="t">${time}</span></li>`;
  });
  return `<ol class="steps">${rows.join('')}</ol>${slowLine}`;
}

function busyCard() {
  if (!S.busy) return '';
  const msg = progressMsg(S.progress) || S.busy;
  const cancel = S.cancelable ? ` <a href="#" class="cancel" data-act="cancel-task">${t('common.cancel')}</a>` : '';
  return `<div class="card busy" role="status"><div class="bar"><i></i></div>
    <p class="busy-msg"><span class="m">${esc(msg)}</span>${cancel}</p>${stepsCard()}</div>`;
}

// The problem card of a VM whose last start failed: the code's own title, and for the
// VPN codes the reason after the message's first "：".
function problemCard(vm) {
  const e = S.err;
  if (!e || e.vmId !== vm.id) return '';
  const code = PROBLEM_CODES.includes(e.code) ? e.code : 'OTHER';
  const cut = e.msg.indexOf('：');
  const reason = VPN_CODES.includes(e.code) && cut >= 0 ? e.msg.slice(cut + 1) : e.msg;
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
  'open-vm'(ds) {
    return runBusy(t('busy.starting'), () => invoke('start_vm', { id: ds.id }), ds.id, true);
  },
  'reconnect-vm'(ds) {
    return runBusy(t('busy.reconnecting'), () => invoke('reconnect_vm', { id: ds.id }), ds.id, true, ['vm_start', 'os_boot']);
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
