// The VM card's own settings: which VM the console shows (a click on its card), its
// name (edited in place), the system upgrade behind its dialog, the resources dialog
// (CPU count and memory, or automatic) and the display dialog (zoom inside the VM and
// in fusion windows, and its reset), with the button that opens the folder for
// hand-placed system files.
'use strict';

/* ---------- selection and name ---------- */

// The card's name: a button that starts the rename, or the field while it runs.
function vmNameHtml(vm) {
  if (S.renaming && S.renaming.id === vm.id) {
    return `<input class="rename" id="rename-${esc(vm.id)}" maxlength="40" spellcheck="false" autocomplete="off" data-enter="rename-save" data-id="${esc(vm.id)}" value="${esc(S.renaming.name)}" aria-label="${esc(t('card.rename'))}">`;
  }
  return `<button class="vm-name" data-act="rename-start" data-id="${esc(vm.id)}" title="${esc(t('card.rename'))}">${esc(vm.name)}</button>`;
}

/* ---------- dialogs ---------- */

// Memory sizes offered: from the minimum below the maximum in steps of 1024 MB, the
// maximum, and the automatic and current sizes, each once, smallest first.
function memChoices(r) {
  const sizes = new Set([r.max_mem_mb, r.auto_mem_mb, r.mem_mb]);
  for (let m = r.min_mem_mb; m < r.max_mem_mb; m += 1024) sizes.add(m);
  return [...sizes].filter((m) => Number.isFinite(m) && m > 0).sort((a, b) => a - b);
}

const gbText = (mb) => (mb % 1024 === 0 ? `${mb / 1024} GB` : `${mb} MB`);

function zoomRow(d, key, label, hint) {
  const dis = S.busy ? 'disabled' : '';
  const buttons = d.zooms
    .map((z) => `<button class="${d[key] === z ? 'on' : ''}" data-act="disp-zoom" data-k="${key}" data-v="${z}" aria-pressed="${d[key] === z}" ${dis}>${z}%</button>`)
    .join('');
  return `<div class="field"><span>${t(label)}</span><div class="seg small" role="group" data-zoom="${key}">${buttons}</div><p class="hint">${t(hint)}</p></div>`;
}

Object.assign(DIALOGS, {
  upgrade(d) {
    return `<h3 id="dt">${t('upgrade.title', { name: esc(vmName(d.id)) })}</h3><p>${t('upgrade.p')}</p>
      <p class="hint">${t('upgrade.images')}</p>
      ${acts(`<button class="btn" data-act="open-image-dir">${t('upgrade.open_images')}</button>`,
        `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="upgrade-do" data-focus>${t('upgrade.btn')}</button>`)}`;
  },
  vmcfg(d) {
    const dis = d.busy ? 'disabled' : '';
    let body = `<p class="muted">${t('vmcfg.loading')}</p>`;
    if (d.r) {
      const cpus = Array.from({ length: Math.max(1, d.r.max_cpus) }, (_, i) => i + 1)
        .map((n) => `<option value="${n}" ${n === Number(d.cpus) ? 'selected' : ''}>${n}</option>`)
        .join('');
      const mems = memChoices(d.r)
        .map((m) => `<option value="${m}" ${m === Number(d.mem) ? 'selected' : ''}>${gbText(m)}</option>`)
        .join('');
      const pick = d.auto ? 'disabled' : dis;
      body = `<label class="check-line"><input type="checkbox" data-act="vmcfg-auto" ${d.auto ? 'checked' : ''} ${dis}><span>${t('vmcfg.auto')}</span></label>
        <p class="hint">${t('vmcfg.auto_hint', { cpus: d.r.auto_cpus, mem: gbText(d.r.auto_mem_mb) })}</p>
        <label class="field"><span>${t('vmcfg.cpus')}</span><select id="vmcfg-cpus" data-dlg="cpus" ${pick}>${cpus}</select></label>
        <label class="field"><span>${t('vmcfg.mem')}</span><select id="vmcfg-mem" data-dlg="mem" ${pick}>${mems}</select></label>
        <p class="hint">${t('vmcfg.off')}</p>`;
    }
    return `<h3 id="dt">${t('vmcfg.title', { name: esc(vmName(d.id)) })}</h3>${body}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts('', `<button class="btn" data-act="dlg-close" ${dis}>${t('common.cancel')}</button><button class="btn primary" data-act="vmcfg-save" ${d.r ? dis : 'disabled'}>${d.busy ? I.spin : ''}${t('vmcfg.save')}</button>`)}`;
  },
  display(d) {
    const body = d.zooms
      ? `${zoomRow(d, 'vm_zoom', 'disp.vm', 'disp.vm_hint')}${zoomRow(d, 'fusion_zoom', 'disp.fusion', 'disp.fusion_hint')}${S.busy ? `<p class="hint">${t('disp.busy')}</p>` : ''}`
      : `<p class="muted">${t('vmcfg.loading')}</p>`;
    return `<h3 id="dt">${t('disp.title', { name: esc(vmName(d.id)) })}</h3>${body}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts(`<button class="btn" data-act="disp-reset" ${S.busy || !d.zooms ? 'disabled' : ''}>${t('disp.reset')}</button>`,
        `<button class="btn primary" data-act="dlg-close" data-focus>${t('common.close')}</button>`)}`;
  },
});

// The open dialog of `type`, or null once the user closed it or opened another.
const openDialogOf = (type, d) => (S.dialog === d && d.type === type ? d : null);

/* ---------- actions ---------- */

Object.assign(ACT, {
  'select-vm'(ds) {
    if (!ds.id || S.vms.selected === ds.id) return;
    S.vms.selected = ds.id;
    render();
    invoke('select_vm', { id: ds.id }).catch(() => {});
  },
  'rename-start'(ds) {
    if (S.busy) return;
    S.renaming = { id: ds.id, name: vmName(ds.id) };
    render();
  },
  async 'rename-save'(ds) {
    const field = document.getElementById('rename-' + ds.id);
    if (!S.renaming || !field) return;
    try {
      const name = await invoke('rename_vm', { id: ds.id, name: field.value });
      const vm = S.vms.vms.find((v) => v.id === ds.id);
      if (vm) vm.name = name;
      S.renaming = null;
      render();
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  'upgrade-ask'(ds) {
    openDialog({ type: 'upgrade', id: ds.id });
  },
  'upgrade-do'() {
    const id = takeDialogVm('upgrade');
    if (!id) return;
    return runBusy(t('busy.upgrading'), async () => {
      try {
        const version = await invoke('upgrade_vm', { id });
        toast(t('toast.upgraded', { v: version }), 6000);
      } catch (e) {
        const { code, msg } = parseErr(e);
        if (code !== 'UP_TO_DATE') throw e;
        toast(msg);
      }
    }, id, true);
  },
  async 'open-image-dir'() {
    try {
      await invoke('open_image_dir');
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  async 'vmcfg-open'(ds) {
    const d = { type: 'vmcfg', id: ds.id, r: null, auto: true, cpus: 0, mem: 0, err: '', busy: false };
    openDialog(d);
    try {
      const r = await invoke('vm_resources', { id: ds.id });
      if (!openDialogOf('vmcfg', d)) return;
      Object.assign(d, { r, auto: !r.custom, cpus: r.cpus, mem: r.mem_mb });
    } catch (e) {
      if (!openDialogOf('vmcfg', d)) return;
      d.err = parseErr(e).msg;
    }
    render();
  },
  'vmcfg-auto'() {
    const d = openDialogOf('vmcfg', S.dialog);
    if (!d || d.busy) return;
    d.auto = !d.auto;
    render();
  },
  async 'vmcfg-save'() {
    const d = openDialogOf('vmcfg', S.dialog);
    if (!d || !d.r || d.busy) return;
    d.busy = true;
    d.err = '';
    render();
    try {
      await invoke('set_vm_resources', { id: d.id, cpus: d.auto ? 0 : Number(d.cpus), memMb: d.auto ? 0 : Number(d.mem) });
    } catch (e) {
      d.busy = false;
      d.err = parseErr(e).msg;
      if (openDialogOf('vmcfg', d)) render();
      return;
    }
    if (openDialogOf('vmcfg', d)) S.dialog = null;
    toast(t('vmcfg.saved'));
    await loadVms();
    render();
  },
  async 'display-open'(ds) {
    const d = { type: 'display', id: ds.id, zooms: null, vm_zoom: 100, fusion_zoom: 100, err: '' };
    openDialog(d);
    try {
      const r = await invoke('display_prefs', { id: ds.id });
      if (openDialogOf('display', d)) Object.assign(d, r);
    } catch (e) {
      if (openDialogOf('display', d)) d.err = parseErr(e).msg;
    }
    render();
  },
  async 'disp-zoom'(ds) {
    const d = openDialogOf('display', S.dialog);
    if (!d || S.busy) return;
    d[ds.k] = Number(ds.v);
    d.err = '';
    render();
    try {
      await invoke('set_display_prefs', { id: d.id, vmZoom: d.vm_zoom, fusionZoom: d.fusion_zoom });
    } catch (e) {
      d.err = parseErr(e).msg;
      if (openDialogOf('display', d)) render();
    }
  },
  async 'disp-reset'() {
    const d = openDialogOf('display', S.dialog);
    if (!d || S.busy) return;
    try {
      await invoke('reset_display_prefs', { id: d.id });
    } catch (e) {
      d.err = parseErr(e).msg;
      if (openDialogOf('display', d)) render();
      return;
    }
    Object.assign(d, { vm_zoom: 100, fusion_zoom: 100, err: '' });
    if (openDialogOf('display', d)) render();
    toast(t('disp.reset_done'));
  },
});
