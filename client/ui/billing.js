// The subscriptions and billing page, and the quota dialog: what was bought, until
// when and by which VM it is used, the payments made, and the purchased slots held by
// VMs that are not on this computer (orphans), which the user can release.
'use strict';

const DAY_S = 86400;
const WEEK_S = 7 * DAY_S;

Object.assign(S, {
  subsKnown: false,  // S.subs came from the service (keepSubs), not the empty start
});

// The VMs bought and created, wherever the page shows them: counted in the
// subscription list once it is known (each subscription a VM bought, held by the VM
// created with it), so they always agree with the list; until then the account's.
function slotCounts() {
  if (S.subsKnown) return { bought: S.subs.length, made: S.subs.filter((s) => s.device_id || s.in_use).length };
  const a = S.account || {};
  return { bought: Number(a.vm_count) || 0, made: Number(a.device_count) || 0 };
}

// The subscriptions card: the list, or why there is none to show yet.
function subsBody(now) {
  if (S.subs.length) {
    return `<div class="sub-row sub-heads"><span>${t('bill.h_sub')}</span><span>${t('bill.h_status')}</span><span>${t('bill.h_until')}</span><span></span></div>${S.subs.map((s, i) => subRow(s, i, now)).join('')}`;
  }
  if (S.subsKnown) return `<p class="muted sub-none">${t('bill.no_subs')}</p>`;
  if (S.loadErr) return `<p class="muted sub-none">${t('bill.subs_failed')} <button class="btn small" data-act="go-billing">${t('buy.reload')}</button></p>`;
  return `<p class="muted sub-none">${I.spin} ${t('bill.subs_loading')}</p>`;
}

const localVm = (deviceId) => S.vms.vms.find((v) => v.device_id === deviceId);

// Devices that hold a slot although no VM of this computer has them.
function orphans() {
  return (S.cloud || []).filter((d) => !d.local && !localVm(d.device_id));
}

function isOrphan(deviceId) {
  if (!deviceId || localVm(deviceId)) return false;
  return (S.cloud || []).some((d) => d.device_id === deviceId && !d.local);
}

// Plain text: the caller escapes it.
function subVmName(deviceId) {
  const vm = localVm(deviceId);
  if (vm) return vm.name;
  const dev = (S.cloud || []).find((d) => d.device_id === deviceId);
  if (dev && dev.name) return t('bill.other_vm_n', { name: dev.name, d: day(dev.created) });
  return t('bill.other_vm');
}

// The status column of a subscription at `now` (Unix seconds): its tone, which picks
// the icon, its text, and whether renewing is the thing to do now.
function subStatus(s, now) {
  const left = Number(s.expires_at) - now;
  if (s.status === 'grace') return { tone: 'warn', text: t('bill.grace'), urge: true };
  if (s.status !== 'active') return { tone: 'fail', text: t('bill.expired'), urge: true };
  if (left < WEEK_S) {
    const text = left < DAY_S ? t('bill.expires_today') : t('bill.days_left', { n: Math.ceil(left / DAY_S) });
    return { tone: 'warn', text, urge: true };
  }
  return { tone: 'ok', text: t('bill.active'), urge: false };
}

const STATUS_MARK = { warn: I.warn, fail: I.fail, ok: '<span class="run-dot" aria-hidden="true"></span>' };

function orphanBox(extra) {
  const n = orphans().length;
  if (!n) return '';
  return `<div class="box warnbox orphans">${I.warn}<div><p><b>${t('rel.note_t', { n })}</b></p><p>${t('rel.note_p')}</p>${extra || ''}</div></div>`;
}

function subRow(s, i, now) {
  const dis = S.busy ? 'disabled' : '';
  const st = subStatus(s, now);
  const vm = s.device_id
    ? `<div class="sub-vm">${esc(t('bill.used_by', { name: subVmName(s.device_id) }))}</div>
       <div class="sub-ids">${idChip('vm', s.device_id)}${isOrphan(s.device_id) ? `<button class="btn small link" data-act="release-ask" data-id="${esc(s.device_id)}" ${dis}>${t('rel.btn')}</button>` : ''}</div>`
    : `<div class="sub-vm muted">${t('bill.free')}</div>`;
  return `<div class="sub-row" data-sub="${esc(s.id)}">
    <div class="sub-main"><div class="sub-title"><b>${t('bill.sub_n', { n: i + 1 })}</b>${idChip('sub', s.id)}</div>
      <div class="sub-plan">${esc(s.plan_name)} · ${money(s.price_cents)} ${t('bill.per_month')}</div>${vm}</div>
    <div class="sub-status ${st.tone}">${STATUS_MARK[st.tone]}<span>${esc(st.text)}</span></div>
    <div class="sub-until">${esc(day(s.expires_at))}</div>
    <div class="sub-act"><button class="btn${st.urge ? ' primary' : ''}" data-act="renew" data-id="${esc(s.id)}" ${dis}>${t('bill.renew')}</button></div>
  </div>`;
}

function billRow(r) {
  return `<div class="bill-row"><span class="bill-date">${esc(day(r.paid_at))}</span>
    <span class="bill-plan">${esc(r.plan_name)} × ${esc(r.quantity)}</span>
    <span class="bill-amt">${money(r.amount_cents)}</span>
    <span class="bill-paid">${I.ok}${t('bill.paid')}</span>${idChip('order', r.order_id)}</div>`;
}

function vBilling() {
  const { bought, made } = slotCounts();
  const subs = subsBody(Date.now() / 1000);
  const bills = S.bills.length
    ? S.bills.map(billRow).join('')
    : `<div class="bill-empty"><img src="images/mascot-sleep.svg" width="96" height="96" alt=""><b>${t('bill.no_bills')}</b><span class="muted">${t('bill.no_bills_d')}</span></div>`;
  return `<div class="billing">
    <div class="bill-head"><div><h1>${t('nav.billing')}</h1>
      <p class="muted">${t('bill.intro', { bought, made })}</p></div>
      <button class="btn primary" data-act="buy-open">${t('buy.cta')}</button></div>
    ${loadErrLine()}${orphanBox()}
    <div class="card bill-subs">${subs}</div>
    <h2 class="card-label">${t('bill.records')}</h2>
    <div class="card bill-records">${bills}</div></div>`;
}

// The subscriptions a new VM may use, each with `n`, its place in the whole list as
// this page numbers it: not expired and used by no device.
function freeSubs(subs) {
  return subs
    .map((s, i) => Object.assign({}, s, { n: i + 1 }))
    .filter((s) => s.status !== 'expired' && !s.device_id && !s.in_use);
}

// Shown when no purchased slot is free for a new VM.
function openQuota() {
  openDialog({ type: 'quota' });
  loadCloud().then(() => {
    if (S.dialog && S.dialog.type === 'quota') render();
  });
}

DIALOGS.quota = () => {
  return `<h3 id="dt">${t('quota.title')}</h3><p>${t('quota.p', { n: slotCounts().bought })}</p>
    ${orphanBox(`<button class="btn small" data-act="dlg-billing">${t('rel.go')}</button>`)}
    ${acts(`<a href="#" data-act="dlg-settings">${t('quota.manage')}</a>`,
      `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="dlg-buy" data-focus>${t('buy.cta')}</button>`)}`;
};

Object.assign(ACT, {
  'dlg-billing'() {
    return go('billing');
  },
  'go-billing'() {
    return go('billing');
  },
  'dlg-settings'() {
    S.setGroup = 'vms';
    return go('settings');
  },
});

VIEWS.billing = vBilling;
