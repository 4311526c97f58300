// The store: the purchase dialog, renewals and the payment-wait dialog, which polls
// the order until the service reports it paid, cancelled or refunded. Payment itself
// happens in the system browser; only one order is followed at a time.
'use strict';

Object.assign(S, {
  plans: [],      // the service's plans, loaded once on the first opening
  plansLoad: '',  // how the last load of the plans went: '', 'loading', 'failed' or 'done'
  plansErr: '',   // why it failed
  planId: '',     // the chosen plan
  qty: 1,         // VMs to buy, 1 to 10
  order: null,    // the order being paid, with the page's own flag `renew`
  payTimer: null,
});

const PAY_POLL_MS = 2500;
const QTY_MAX = 10;

function planCard(p) {
  const on = p.id === S.planId;
  return `<button class="plan${on ? ' on' : ''}" data-act="plan" data-id="${esc(p.id)}" aria-pressed="${on}">
    <span class="plan-name">${esc(p.name)}</span>
    <span class="plan-price"><b>${money(p.price_cents)}</b> ${t('buy.per')}</span>${on ? `<span class="plan-tick">${I.check}</span>` : ''}</button>`;
}

function selectedPlan() {
  return S.plans.find((p) => p.id === S.planId) || null;
}

// The plans to choose from; while there are none, whether they are on their way, could
// not be loaded (with a retry) or are simply not on sale, with what to do about it.
function planChoices() {
  if (S.plans.length) return `<div class="plans">${S.plans.map(planCard).join('')}</div>`;
  if (S.plansLoad !== 'failed' && S.plansLoad !== 'done') return `<div class="plans-note" role="status">${I.spin}${t('buy.loading')}</div>`;
  const failed = S.plansLoad === 'failed';
  const retry = `<button class="btn small" data-act="plans-reload">${I.refresh}${t('buy.reload')}</button>`;
  return `<div class="plans-note ${failed ? 'failed' : 'none'}" role="${failed ? 'alert' : 'status'}">${failed ? I.fail : I.min}
    <div><b>${t(failed ? 'buy.failed' : 'buy.none')}</b><p class="muted">${failed ? esc(S.plansErr) : t('buy.none_d')}</p>${retry}</div></div>`;
}

// Asks the service for its plans and picks one when none is chosen yet.
async function loadPlans() {
  S.plansLoad = 'loading';
  S.plansErr = '';
  render();
  try {
    const r = await invoke('plans');
    S.plans = Array.isArray(r) ? r : [];
    S.plansLoad = 'done';
  } catch (e) {
    S.plansLoad = 'failed';
    S.plansErr = parseErr(e).msg;
  }
  if (!selectedPlan()) {
    const p = S.plans[1] || S.plans[0];
    S.planId = p ? p.id : '';
  }
  render();
}

Object.assign(DIALOGS, {
  buy() {
    const plan = selectedPlan();
    const total = plan ? money(plan.price_cents * S.qty) : money(0);
    const busy = !!S.busy;
    // Quantity and total only mean something once there is a plan to buy.
    const order = S.plans.length
      ? `<div class="buy-qty"><span>${t('buy.qty')}</span>
        <div class="stepper"><button class="btn" data-act="qty" data-d="-1" aria-label="${esc(t('buy.qty_dec'))}">−</button>
        <output aria-live="polite">${S.qty}</output>
        <button class="btn" data-act="qty" data-d="1" aria-label="${esc(t('buy.qty_inc'))}">+</button></div></div>
      <div class="buy-total"><span>${t('buy.total')}</span><b>${total}</b><span class="muted">${t('bill.per_month')}</span></div>
      <p class="hint">${t('buy.note')}</p>`
      : '';
    return `<h3 id="dt">${t('buy.cta')}</h3><p class="muted">${t('buy.p')}</p>
      <div class="buy-label">${t('buy.choose')}</div>${planChoices()}
      ${order}
      ${loadErrLine()}
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="pay" ${!S.planId || busy ? 'disabled' : ''}>${busy ? I.spin + esc(S.busy) : t('buy.pay')}</button>`)}`;
  },
  paywait() {
    const o = S.order || {};
    const order = o.order_id ? t('pay.order', { id: esc(o.order_id) }) : '';
    return `<h3 id="dt">${t(o.renew ? 'pay.wait_renew' : 'pay.wait_new')}</h3>
      <p>${t('pay.p', { order })}</p>
      <div class="pay-bar" role="progressbar" aria-label="${esc(t('pay.aria'))}"><i></i></div>
      ${acts(`<a href="#" data-act="paywait-reopen">${t('pay.reopen')}</a>`,
        `<button class="btn" data-act="paywait-cancel">${t('common.cancel')}</button><button class="btn primary" data-act="paywait-check" data-focus>${t('pay.check')}</button>`)}`;
  },
});

// Follows a new order: the waiting dialog and the poll.
function waitForPayment(order, renew) {
  S.order = Object.assign({}, order, { renew });
  openDialog({ type: 'paywait' });
  startPayPolling();
}

function startPayPolling() {
  stopPayPolling();
  S.payTimer = setInterval(() => checkPaid(false), PAY_POLL_MS);
}

function stopPayPolling() {
  if (S.payTimer) clearInterval(S.payTimer);
  S.payTimer = null;
}

// Ends the followed order's flow: no poll, no dialog, no order.
function endPayment() {
  stopPayPolling();
  if (S.dialog && S.dialog.type === 'paywait') S.dialog = null;
  S.order = null;
}

// One look at the order. A manual check says why nothing happened; the poll is quiet.
async function checkPaid(manual) {
  const order = S.order;
  if (!order) return;
  let r;
  try {
    r = await invoke('order_status', { orderId: order.order_id });
  } catch (e) {
    if (manual) toast(parseErr(e).msg);
    return;
  }
  // Polls overlap when the service is slow: the first final answer ends the flow.
  if (S.order !== order) return;
  const status = r && r.status;
  if (status === 'paid') {
    endPayment();
    S.qty = 1;
    render();
    await loadAccount();
    if (order.renew) {
      toast(t('toast.renewed'));
      if (S.view === 'billing') await go('billing');
      else render();
      return;
    }
    toast(t('toast.paid', { n: S.account ? S.account.vm_count : 0 }));
    await loadVms();
    await go(S.vms.vms.length ? 'dash' : 'setup');
  } else if (status === 'canceled' || status === 'refunded') {
    endPayment();
    render();
    toast(t(status === 'canceled' ? 'toast.order_cancelled' : 'toast.order_refunded'));
  } else if (manual) {
    toast(t('toast.not_confirmed'));
  }
}

Object.assign(ACT, {
  async 'buy-open'() {
    S.loadErr = '';
    openDialog({ type: 'buy' });
    if (!S.plans.length) await loadPlans();
    await loadAccount();
    render();
  },
  'dlg-buy'(ds, e) {
    return ACT['buy-open'](ds, e);
  },
  'plans-reload'() {
    return loadPlans();
  },
  plan(ds) {
    S.planId = ds.id;
    render();
  },
  qty(ds) {
    S.qty = Math.min(QTY_MAX, Math.max(1, S.qty + Number(ds.d)));
    render();
  },
  async pay() {
    if (S.busy || !S.planId) return;
    S.busy = t('busy.order');
    S.loadErr = '';
    render();
    let order;
    try {
      order = await invoke('create_order', { planId: S.planId, quantity: S.qty, subscriptionId: null });
    } catch (e) {
      S.busy = '';
      S.loadErr = parseErr(e).msg;
      render();
      return;
    }
    S.busy = '';
    waitForPayment(order, false);
  },
  async renew(ds) {
    if (S.busy) return;
    S.busy = t('busy.order_renew');
    render();
    let order;
    try {
      order = await invoke('create_order', { planId: null, quantity: 1, subscriptionId: ds.id });
    } catch (e) {
      S.busy = '';
      render();
      toast(parseErr(e).msg);
      return;
    }
    S.busy = '';
    waitForPayment(order, true);
  },
  'paywait-check'() {
    return checkPaid(true);
  },
  'paywait-cancel'() {
    endPayment();
    render();
  },
  async 'paywait-reopen'() {
    if (!S.order) return;
    try {
      await invoke('reopen_pay_page', { url: S.order.pay_url });
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
});
