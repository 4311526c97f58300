// Host exec on the VM card: the button with its status dot, and the dialog that
// switches it on or off, sets the folder, launch command and host command names,
// and opens a folder with the coding assistant in a new terminal.
'use strict';

// "off"; "stopped" while the VM is not running, which is no fault; else the link's
// status ("ok", "waiting", "error"; anything else waits).
function hostxState(vm) {
  const h = vm.hostx || {};
  if (!h.enabled) return 'off';
  if (vm.state !== 'running') return 'stopped';
  return ['ok', 'waiting', 'error'].includes(h.status) ? h.status : 'waiting';
}

// Why the link is not ready, while it is waiting or failed.
function hostxWhy(vm, state) {
  if (state !== 'waiting' && state !== 'error') return '';
  return vm.hostx.why_i18n ? beText(vm.hostx.why_i18n) : vm.hostx.why || '';
}

function hostxButton(vm) {
  if (!vm.hostx) return '';
  const state = hostxState(vm);
  const why = hostxWhy(vm, state);
  return `<button class="btn hostx-btn" data-act="hostx-open" data-id="${esc(vm.id)}" data-hostx="${state}"${why ? ` title="${esc(why)}"` : ''}><span class="hostx-dot ${state}"></span>${t('hostx.btn')}${tipBtn('hx', true)}</button>`;
}

function hostxVm(id) {
  return S.vms.vms.find((v) => v.id === id);
}

Object.assign(DIALOGS, {
  hostx(d) {
    const vm = hostxVm(d.id);
    if (!vm) return `<h3 id="dt">${t('hostx.title', { name: esc(d.id) })}</h3>${acts('', `<button class="btn" data-act="dlg-close">${t('common.close')}</button>`)}`;
    const h = vm.hostx || {};
    const state = hostxState(vm);
    const dis = d.busy ? 'disabled' : '';
    const names = h.cli && h.cli.length ? h.cli : ['claude', 'cc'];
    const field = (id, key, model, max, ph) =>
      `<label class="field"><span>${t(key)}</span><input id="${id}" type="text" maxlength="${max}" spellcheck="false" autocomplete="off" data-dlg="${model}" value="${esc(d[model])}"${ph ? ` placeholder="${esc(t(ph))}"` : ''} ${dis}></label>`;
    let status = t('hostx.st_' + state);
    if (state === 'ok') status += t('hostx.active', { n: h.active || 0 }) + (h.mount ? t('hostx.mount', { m: h.mount }) : '');
    else if (hostxWhy(vm, state)) status += t('fmt.paren', { s: hostxWhy(vm, state) });
    const others = names.slice(1);
    const usage = `<div class="hostx-usage"><p>${t('hostx.use', { cmd: esc(names[0]) })}</p>${others.length ? `<p>${t('hostx.use_others', { names: esc(others.join(' / ')) })}</p>` : ''}<p>${t('hostx.use_check', { cmd: esc(names[0] + ' --velto-check') })}</p></div>`;
    const main = h.enabled
      ? `<button class="btn" data-act="hostx-off" ${dis}>${t('hostx.off')}</button><button class="btn primary" data-act="hostx-save" ${dis}>${t('hostx.save')}</button>`
      : `<button class="btn primary" data-act="hostx-save" ${dis}>${t('hostx.on')}</button>`;
    const open = `<button class="btn" data-act="hostx-folder" ${state === 'ok' && !d.busy ? '' : 'disabled'}>${t('hostx.open')}</button>`;
    return `<h3 id="dt">${t('hostx.title', { name: esc(vm.name) })}</h3><p class="muted">${t('hostx.p')}</p>
      <div class="hostx-status" data-hostx="${state}"><span class="hostx-dot ${state}"></span>${esc(status)}</div>
      ${field('hostx-dir', 'hostx.dir', 'dir', 1000, 'hostx.dir_ph')}
      ${field('hostx-cmd', 'hostx.cmd', 'cmd', 300, '')}
      ${field('hostx-cli', 'hostx.cli', 'cli', 200, '')}
      ${usage}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts(open, `<button class="btn" data-act="dlg-close" ${dis}>${t('common.close')}</button>${main}`)}`;
  },
});

// Saves the dialog with host exec on or off; the VM list is reloaded either way.
async function hostxSave(enabled) {
  const d = S.dialog;
  if (!d || d.type !== 'hostx' || d.busy) return;
  const vm = hostxVm(d.id);
  const was = !!(vm && vm.hostx && vm.hostx.enabled);
  d.busy = true;
  d.err = '';
  render();
  try {
    await invoke('hostx_set', {
      id: d.id,
      enabled,
      dir: d.dir !== d.dir0 ? d.dir : d.dir0,
      cmd: d.cmd !== d.cmd0 ? d.cmd : null,
      cli: d.cli !== d.cli0 ? d.cli : null,
    });
    if (S.dialog === d) S.dialog = null;
    toast(t(enabled === was ? 'hostx.saved' : enabled ? 'hostx.now_on' : 'hostx.now_off'));
  } catch (e) {
    d.busy = false;
    d.err = parseErr(e).msg;
  }
  await loadVms();
  render();
}

Object.assign(ACT, {
  'hostx-open'(ds) {
    const vm = hostxVm(ds.id);
    if (!vm || !vm.hostx || tipFirst('hx', { act: 'hostx-open', id: vm.id })) return;
    const h = vm.hostx;
    const cli = (h.cli && h.cli.length ? h.cli : ['claude', 'cc']).join(' ');
    const cmd = h.cmd || 'claude';
    openDialog({ type: 'hostx', id: vm.id, dir: h.dir || '', dir0: h.dir || '', cmd, cmd0: cmd, cli, cli0: cli, err: '', busy: false });
  },
  'hostx-save'() {
    return hostxSave(true);
  },
  'hostx-off'() {
    return hostxSave(false);
  },
  async 'hostx-folder'() {
    const d = S.dialog;
    if (!d || d.type !== 'hostx' || d.busy) return;
    d.err = '';
    try {
      const dir = await invoke('hostx_pick_dir', { prompt: t('hostx.pick') });
      if (dir === null || dir === undefined) return;
      await invoke('hostx_open_terminal', { id: d.id, dir });
      toast(t('hostx.opened'));
    } catch (e) {
      d.err = parseErr(e).msg;
    }
    render();
  },
});
