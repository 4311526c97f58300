// The console's VM card beyond its start: what the VM list reports (run state, VPN
// state, exit address and country, the SSH login, the broken states) and the stop,
// factory-reset and delete actions, the last two behind their confirmation dialogs.
// The card's settings (name, upgrade, resources, display) are in vmprefs.js.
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

// The run state: the VM list's, or while the VM's start runs, the step it has reached.
function vmStatus(vm) {
  const broken = vmBroken(vm);
  if (broken) {
    return `<div class="state broken" data-broken="${broken}">${I.warn}<span>${t('card.' + broken)}</span></div>`;
  }
  const starting = startingCard(vm);
  const on = starting ? starting.state === 'running' : vm.state === 'running';
  const word = on ? (starting ? starting.vpn : vpnWord(vm)) : '';
  const vpn = on
    ? `<div class="vpn ${word}" data-vpn="${word}">${word === 'up' ? I.ok : word === 'down' ? I.fail : I.spin}<span>${t('card.vpn_' + word)}</span></div>`
    : '';
  const exit = exitText(vm);
  const state = on
    ? `<div class="state ok" data-state="running">${I.ok}${t('dash.running')}</div>`
    : starting
      ? `<div class="state starting" data-state="starting">${I.spin}${t('dash.starting')}</div>`
      : `<div class="state idle" data-state="stopped">${I.min}${t('dash.stopped')}</div>`;
  return `${state}
    ${vpn}${exit ? `<div class="exit">${esc(t('card.exit', { exit }))}</div>` : ''}${sshRow(vm)}${lanRow(vm)}${shareRow(vm)}`;
}

// The password for "pass", else the command.
function sshText(vm, what) {
  return what === 'pass' ? vm.ssh_pass : vm.ssh_cmd;
}

// How to log in to a running VM from a terminal: the command, which accepts only the
// VM's pinned host key, and the login password, each with a copy button. The password
// stays out of the document until the user asks to see it, and is hidden again once
// the VM is off.
function sshRow(vm) {
  if (vm.state !== 'running' || !vm.ssh_cmd) {
    if (S.sshShown === vm.id) S.sshShown = '';
    return '';
  }
  const id = esc(vm.id);
  const copy = (what, title) => {
    const done = S.copied && S.copied === sshText(vm, what);
    return `<button class="idcopy${done ? ' done' : ''}" data-act="ssh-copy" data-id="${id}" data-what="${what}" title="${esc(title)}">${done ? I.check + t('id.copied') : I.copy}</button>`;
  };
  const shown = S.sshShown === vm.id;
  const pass = vm.ssh_pass
    ? `<span class="idchip ssh-pass"><span class="idk">${t('ssh.pass')}</span><code>${shown ? esc(vm.ssh_pass) : '••••••••'}</code>
      <button class="idcopy" data-act="ssh-show" data-id="${id}" aria-pressed="${shown}">${t(shown ? 'ssh.hide' : 'ssh.show')}</button>${copy('pass', t('ssh.copy_pass'))}</span>`
    : '';
  return `<div class="ssh-row" data-ssh="${id}"><span class="idk">SSH${tipBtn('ssh')}</span>
    <span class="idchip ssh-cmd"><code>${esc(vm.ssh_cmd)}</code>${copy('cmd', t('ssh.copy_cmd'))}</span>${pass}</div>`;
}

// Stop while the VM runs; the upgrade while it is off; resources, display and reset
// while the hypervisor has it; delete always.
function vmManage(vm) {
  const dis = S.busy ? 'disabled' : '';
  const id = esc(vm.id);
  const on = vm.state === 'running';
  const button = (act, key) => `<button class="btn" data-act="${act}" data-id="${id}" ${dis}>${t(key)}</button>`;
  const stop = on ? button('stop-vm', 'card.stop') + fusionButton(vm) : '';
  const kept = vmBroken(vm)
    ? ''
    : (on ? '' : button('upgrade-ask', 'card.upgrade')) + button('vmcfg-open', 'card.config') +
      button('display-open', 'card.display') + button('reset-ask', 'card.reset');
  return `<div class="vm-manage">${stop}${kept}<button class="btn danger" data-act="delete-ask" data-id="${id}" ${dis}>${t('card.delete')}</button></div>`;
}

// Opens the VM's Claude Desktop as a window of this computer; one launch at a time.
function fusionButton(vm) {
  const dis = S.busy || S.fxBusy ? 'disabled' : '';
  const label = t(S.fxBusy === vm.id ? 'fx.busy' : 'fx.btn');
  const tip = t('fx.tip', { a: t('fx.app.claude') });
  return `<button class="btn" data-act="fusion-launch" data-id="${esc(vm.id)}" title="${esc(tip)}" ${dis}>${label}${tipBtn('fusion', true)}</button>`;
}

listen('fusion-progress', (e) => {
  if (S.fxBusy && e.payload && e.payload.msg) toast(e.payload.msg, 60000);
});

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
  'ssh-show'(ds) {
    S.sshShown = S.sshShown === ds.id ? '' : ds.id;
    render();
  },
  // The text is looked up here, so the password never sits in the document for the copy.
  'ssh-copy'(ds) {
    const vm = S.vms.vms.find((v) => v.id === ds.id);
    const text = vm && sshText(vm, ds.what);
    if (text) return ACT['copy-id']({ v: text });
  },
  'stop-vm'(ds) {
    return runBusy(t('busy.stopping'), () => invoke('stop_vm', { id: ds.id }), ds.id);
  },
  async 'fusion-launch'(ds) {
    if (S.fxBusy || tipFirst('fusion', { act: 'fusion-launch', id: ds.id })) return;
    const a = t('fx.app.claude');
    S.fxBusy = ds.id;
    render();
    toast(t('fx.starting', { a }), 60000);
    try {
      const reply = await invoke('fusion_launch', { id: ds.id, which: 'claude' });
      const text = typeof reply === 'string' ? reply : '';
      toast(!text || (curLang() !== 'zh' && /[\u3400-\u9fff]/.test(text)) ? t('fx.opened', { a }) : text);
    } catch (e) {
      toast(parseErr(e).msg, 8000);
    } finally {
      S.fxBusy = '';
      render();
    }
  },
  'reset-ask'(ds) {
    openDialog({ type: 'reset', id: ds.id });
  },
  'reset-do'() {
    const id = takeDialogVm('reset');
    if (!id) return;
    return runBusy(t('busy.resetting'), async () => {
      await invoke('reset_vm', { id });
      toast(t('toast.reset_done', { name: vmName(id) }));
    }, id);
  },
  'delete-ask'(ds) {
    openDialog({ type: 'delete', id: ds.id });
  },
  async 'delete-do'() {
    const id = takeDialogVm('delete');
    if (!id) return;
    await runBusy(t('busy.deleting'), async () => toast(beText(await invoke('delete_vm', { id }))), id);
    if (!S.vms.vms.length && S.view === 'dash') go(homeView());
  },
});
