// The shared folder on the VM card: the folder, a button that shows it in the file
// manager, and for a stopped VM the change: a dialog that takes a folder chosen in the
// system's dialog or the VM's default folder, shows its check (both folders' counts and
// the warnings) with keep or move for the files, then makes the change and says what
// it moved. While the VM runs, a hint says why the change is not offered.
'use strict';

function shareRow(vm) {
  if (!vm.share_dir) return '';
  const id = esc(vm.id);
  const change = vm.state !== 'running' && !startingCard(vm)
    ? `<button class="btn share-btn" data-act="share-change" data-id="${id}" aria-label="${esc(t('share.title'))}">${t('share.change')}</button>`
    : `<span class="share-hint muted">${t('share.off_hint')}</span>`;
  return `<div class="share-row" data-share="${id}"><span class="idk">${t('share.label')}${tipBtn('share')}</span>
    <code class="share-dir" title="${esc(vm.share_dir)}">${esc(vm.share_dir)}</code>
    <button class="btn share-btn" data-act="share-open" data-id="${id}" aria-label="${esc(t('share.open_aria'))}">${t('share.open')}</button>${change}</div>`;
}

// The change dialog: first the two ways to a folder, then the checked folder with its
// counts, warnings and the keep-or-move choice; another folder can still be chosen.
Object.assign(DIALOGS, {
  share(d) {
    const dis = d.busy || d.checking ? 'disabled' : '';
    const picks = `<div class="share-picks"><button class="btn" data-act="share-pick" data-focus ${dis}>${t('share.pick_btn')}</button>
      <button class="btn" data-act="share-default" title="${esc(t('share.default_tip'))}" ${dis}>${t('share.default')}</button></div>`;
    let checked = '';
    if (d.path !== null) {
      const warn = d.warnings.map((w) => `<p class="share-warn">${I.warn}<span>${t('share.w_' + w)}</span></p>`).join('');
      const choice = d.oldFiles > 0
        ? `<div class="share-choice" role="radiogroup">
            <label><input type="radio" name="share-move" data-act="share-mode" data-move="1"${d.move ? ' checked' : ''} ${dis}>${t('share.move', { n: d.oldFiles })}</label>
            <label><input type="radio" name="share-move" data-act="share-mode" data-move="0"${d.move ? '' : ' checked'} ${dis}>${t('share.keep')}</label></div>`
        : '';
      checked = `<p class="share-counts">${t('share.counts', { old: d.oldFiles, new: d.newFiles })}</p>${warn}${choice}`;
    }
    const target = d.path === null ? `<span class="muted">${t('share.none_yet')}</span>` : `<code class="share-dir share-new">${esc(d.path)}</code>`;
    const go = d.path === null || dis ? 'disabled' : '';
    return `<h3 id="dt">${t('share.title')}</h3>
      <p class="muted">${t('share.from_to')}</p>
      <p><code class="share-dir">${esc(d.old)}</code> → ${target}</p>
      ${picks}${checked}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts('', `<button class="btn" data-act="dlg-close" ${d.busy ? 'disabled' : ''}>${t('common.cancel')}</button><button class="btn primary" data-act="share-go" ${go}>${d.busy ? t('share.changing') : t('share.go')}</button>`)}`;
  },
});

function shareDialog() {
  const d = S.dialog;
  return d && d.type === 'share' ? d : null;
}

// Checks the folder the user chose (an empty path: the VM's default folder, which the
// check makes when it is missing) and shows what the change would do; a refusal stays
// in the dialog.
async function shareCheck(d, path) {
  d.checking = true;
  d.err = '';
  render();
  try {
    const c = await invoke('share_check', { id: d.id, path });
    Object.assign(d, { path: c.path, ask: path, oldFiles: c.old_files, newFiles: c.new_files, warnings: c.warnings || [], move: c.old_files > 0 });
  } catch (e) {
    Object.assign(d, { path: null, ask: null, err: parseErr(e).msg });
  }
  d.checking = false;
  if (S.dialog === d) render();
}

Object.assign(ACT, {
  async 'share-open'(ds) {
    try {
      await invoke('open_share_dir', { id: ds.id });
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  'share-change'(ds) {
    const vm = S.vms.vms.find((v) => v.id === ds.id);
    if (!vm) return;
    openDialog({
      type: 'share', id: vm.id, old: vm.share_dir, path: null, ask: null, oldFiles: 0, newFiles: 0, warnings: [], move: false,
      busy: false, checking: false, err: '',
    });
  },
  async 'share-pick'() {
    const d = shareDialog();
    if (!d || d.busy || d.checking) return;
    let path;
    try {
      path = await invoke('pick_share_dir', { id: d.id, title: t('share.pick') });
    } catch (e) {
      d.err = parseErr(e).msg;
      render();
      return;
    }
    if (path === null || path === undefined || S.dialog !== d) return;
    await shareCheck(d, path);
  },
  // The default folder goes by its empty path, to the check and to the change alike.
  async 'share-default'() {
    const d = shareDialog();
    if (!d || d.busy || d.checking) return;
    await shareCheck(d, '');
  },
  'share-mode'(ds) {
    const d = shareDialog();
    if (!d || d.busy) return;
    d.move = ds.move === '1';
    render();
  },
  async 'share-go'() {
    const d = shareDialog();
    if (!d || d.busy || d.checking || d.path === null) return;
    d.busy = true;
    d.err = '';
    render();
    try {
      const r = await invoke('set_share_dir', { id: d.id, path: d.ask, moveFiles: d.move && d.oldFiles > 0 });
      if (S.dialog === d) S.dialog = null;
      const left = r.conflicts.length + r.failed.length;
      toast(left ? t('share.done_left', { n: r.moved, left }) : r.moved ? t('share.done', { n: r.moved }) : t('share.changed'));
    } catch (e) {
      d.busy = false;
      d.err = parseErr(e).msg;
    }
    await loadVms();
    render();
  },
});
