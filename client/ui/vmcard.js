// The console's VM card beyond its start: what the VM list reports (run state, VPN
// state, exit address and country, the broken states) and the stop, factory-reset
// and delete actions, the last two behind their confirmation dialogs. The card's
// settings (name, upgrade, resources, display) are in vmprefs.js.
'use strict';

// Why a VM cannot be used as it is: NEED_CORVANE when the hypervisor is not
// installed, VM_MISSING when it no longer has the machine; '' when nothing is broken.
function vmBroken(vm) {
  if (!S.vms.corvane_found) return 'NEED_CORVANE';
  return vm.state === 'missing' ? 'VM_MISSING' : '';
}

// The VPN of a running VM: up, down (also "failed"), or still connecting.
function vpnWord(vm) {
  if (vm.vpn === 'up') return 'up';
  return vm.vpn === 'down' || vm.vpn === 'failed' ? 'down' : 'connecting';
}

// The exit the card shows: the address the VM measured while it runs, else the one
// the service assigned; with the country code and the city when known.
function exitText(vm) {
  const ip = vm.state === 'running' ? vm.exit_ip : vm.assigned_ip;
  const place = [vm.exit_country ? String(vm.exit_country).toUpperCase() : '', vm.exit_city].filter(Boolean).join(' · ');
  return [ip, place].filter(Boolean).join(' · ');
}

function vmStatus(vm) {
  const broken = vmBroken(vm);
  if (broken) {
    return `<div class="state broken" data-broken="${broken}">${I.warn}<span>${t('card.' + broken)}</span></div>`;
  }
  const on = vm.state === 'running';
  const word = on ? vpnWord(vm) : '';
  const vpn = on
    ? `<div class="vpn ${word}" data-vpn="${word}">${word === 'up' ? I.ok : word === 'down' ? I.fail : I.spin}<span>${t('card.vpn_' + word)}</span></div>`
    : '';
  const exit = exitText(vm);
  return `<div class="state ${on ? 'ok' : 'idle'}">${on ? I.ok : I.min}${on ? t('dash.running') : t('dash.stopped')}</div>
    ${vpn}${exit ? `<div class="exit">${esc(t('card.exit', { exit }))}</div>` : ''}`;
}

// Stop while the VM runs; the upgrade while it is off; resources, display and reset
// while the hypervisor has it; delete always.
function vmManage(vm) {
  const dis = S.busy ? 'disabled' : '';
  const id = esc(vm.id);
  const on = vm.state === 'running';
  const button = (act, key) => `<button class="btn" data-act="${act}" data-id="${id}" ${dis}>${t(key)}</button>`;
  const stop = on ? button('stop-vm', 'card.stop') : '';
  const kept = vmBroken(vm)
    ? ''
    : (on ? '' : button('upgrade-ask', 'card.upgrade')) + button('vmcfg-open', 'card.config') +
      button('display-open', 'card.display') + button('reset-ask', 'card.reset');
  return `<div class="vm-manage">${stop}${kept}<button class="btn danger" data-act="delete-ask" data-id="${id}" ${dis}>${t('card.delete')}</button></div>`;
}

function vmName(id) {
  const vm = S.vms.vms.find((v) => v.id === id);
  return vm ? vm.name : id;
}

Object.assign(DIALOGS, {
  reset(d) {
    return `<h3 id="dt">${t('reset.title', { name: esc(vmName(d.id)) })}</h3><p>${t('reset.p')}</p>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger" data-act="reset-do" data-focus>${t('reset.btn')}</button>`)}`;
  },
  delete(d) {
    return `<h3 id="dt">${t('delete.title', { name: esc(vmName(d.id)) })}</h3><p>${t('delete.p')}</p>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger" data-act="delete-do" data-focus>${t('delete.btn')}</button>`)}`;
  },
});

// The dialog's VM, with the dialog closed.
function takeDialogVm(type) {
  const d = S.dialog;
  if (!d || d.type !== type) return '';
  S.dialog = null;
  return d.id;
}

Object.assign(ACT, {
  'stop-vm'(ds) {
    return runBusy(t('busy.stopping'), () => invoke('stop_vm', { id: ds.id }), ds.id);
  },
  'reset-ask'(ds) {
    openDialog({ type: 'reset', id: ds.id });
  },
  'reset-do'() {
    const id = takeDialogVm('reset');
    if (id) return runBusy(t('busy.resetting'), () => invoke('reset_vm', { id }), id);
  },
  'delete-ask'(ds) {
    openDialog({ type: 'delete', id: ds.id });
  },
  async 'delete-do'() {
    const id = takeDialogVm('delete');
    if (!id) return;
    await runBusy(t('busy.deleting'), async () => toast(await invoke('delete_vm', { id })), id);
    if (!S.vms.vms.length && S.view === 'dash') go(homeView());
  },
});
