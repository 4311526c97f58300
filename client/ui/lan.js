// LAN services on the VM card: the row of chips under the SSH row, and the dialog
// that adds, switches and deletes a VM's services. The status comes with the VM
// list, which the page reloads every 4 seconds.
'use strict';

const LAN_KNOWN = ['off', 'waiting', 'ok'];

function lanWord(status) {
  if (status === 'unreachable' || status === 'denied') return t('lan.st_fail');
  return t('lan.st_' + (LAN_KNOWN.includes(status) ? status : 'waiting'));
}

// The dot's class: the status word, one of the drawn kinds.
function lanDot(status) {
  return `<span class="lan-dot ${esc(status)}"></span>`;
}

// Why a service is in its state, in the page's language.
function lanWhy(s) {
  return s.why_i18n ? beText(s.why_i18n) : s.why || '';
}

function lanRow(vm) {
  if (vm.state !== 'running' || !vm.ssh_cmd) return '';
  const list = vm.lan || [];
  const chips = list.map((s) => {
    let tip = `${s.name} · 127.0.0.1:${s.vm_port} → ${s.target} · ${lanWord(s.status)}`;
    if (lanWhy(s)) tip += '\n' + lanWhy(s);
    return `<span class="lan-chip${s.enabled ? '' : ' off'}" title="${esc(tip)}">${lanDot(s.status)}${esc(s.name)}<code>:${esc(s.vm_port)}</code></span>`;
  }).join('');
  const body = list.length ? chips : `<span class="lan-empty">${t('lan.empty')}</span>`;
  return `<div class="lan-row" data-lan="${esc(vm.id)}"><span class="idk">${t('lan.label')}${tipBtn('lan')}</span>${body}
    <button class="btn lan-btn" data-act="lan-open" data-id="${esc(vm.id)}">${t(list.length ? 'lan.manage' : 'lan.add')}</button></div>`;
}

function lanVm(id) {
  return S.vms.vms.find((v) => v.id === id);
}

Object.assign(DIALOGS, {
  lan(d) {
    const vm = lanVm(d.id);
    const list = (vm && vm.lan) || [];
    const rows = list.map((s) => `<div class="lan-item${s.enabled ? '' : ' off'}" data-svc="${esc(s.id)}">${lanDot(s.status)}
      <span class="lan-name">${esc(s.name)}</span><code class="lan-map">127.0.0.1:${esc(s.vm_port)} → ${esc(s.target)}</code>
      <span class="lan-word"${lanWhy(s) ? ` title="${esc(lanWhy(s))}"` : ''}>${lanWord(s.status)}</span>
      <button class="btn" data-act="lan-toggle" data-svc="${esc(s.id)}" data-on="${s.enabled ? '0' : '1'}">${t(s.enabled ? 'lan.disable' : 'lan.enable')}</button>
      <button class="btn danger" data-act="lan-delete" data-svc="${esc(s.id)}" aria-label="${esc(t('lan.delete_aria', { name: s.name }))}">${t('lan.delete')}</button></div>`).join('');
    const field = (id, key, model, max, ph, cls) =>
      `<label class="field${cls ? ' ' + cls : ''}"><span>${t(key)}</span><input id="${id}" type="text" maxlength="${max}" spellcheck="false" autocomplete="off" data-dlg="${model}" data-enter="lan-add" value="${esc(d[model])}" placeholder="${esc(ph)}"></label>`;
    return `<h3 id="dt">${t('lan.title')}</h3><p class="muted">${t('lan.p')}</p>
      <div class="lan-list">${rows}</div>
      <div class="lan-form">
        ${field('lan-name', 'lan.f_name', 'name', 40, t('lan.ph_name'), '')}
        ${field('lan-target', 'lan.f_target', 'target', 270, '192.168.1.10:3306', 'mono')}
        ${field('lan-port', 'lan.f_port', 'port', 5, t('lan.ph_port'), 'lan-port')}
        <button class="btn primary" data-act="lan-add">${t('lan.add')}</button>
      </div>
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts(`<span class="muted">${t('lan.note')}</span>`, `<button class="btn" data-act="dlg-close">${t('common.close')}</button>`)}`;
  },
});

function lanDialog() {
  const d = S.dialog;
  return d && d.type === 'lan' ? d : null;
}

Object.assign(ACT, {
  'lan-open'(ds) {
    if (!lanVm(ds.id)) return;
    openDialog({ type: 'lan', id: ds.id, name: '', target: '', port: '', err: '' });
  },
  async 'lan-add'() {
    const d = lanDialog();
    if (!d) return;
    const port = d.port.trim();
    // Five digits can still be more than a port: the page says so in its own words
    // rather than passing the command's argument check's.
    const bad = !/^\d{0,5}$/.test(port) ? 'lan.bad_port' : Number(port) > 65535 ? 'lan.port_high' : '';
    if (bad) {
      d.err = t(bad);
      render();
      return;
    }
    d.err = '';
    try {
      await invoke('lan_add', { id: d.id, name: d.name, target: d.target, vmPort: port ? Number(port) : 0 });
      Object.assign(d, { name: '', target: '', port: '' });
    } catch (e) {
      d.err = parseErr(e).msg;
    }
    await loadVms();
    render();
  },
  async 'lan-toggle'(ds) {
    const d = lanDialog();
    if (!d) return;
    try {
      await invoke('lan_set_enabled', { id: d.id, svc: ds.svc, enabled: ds.on === '1' });
    } catch (e) {
      toast(parseErr(e).msg);
    }
    await loadVms();
    render();
  },
  async 'lan-delete'(ds) {
    const d = lanDialog();
    if (!d) return;
    try {
      await invoke('lan_remove', { id: d.id, svc: ds.svc });
    } catch (e) {
      toast(parseErr(e).msg);
    }
    await loadVms();
    render();
  },
});
