// The shared folder on the VM card: the folder, a button that shows it in the file
// manager, and for a stopped VM the change: a folder chosen in the system's dialog,
// its check (both folders' counts and the warnings), keep or move the files, then
// the change and what it moved.
'use strict';

function shareRow(vm) {
  if (!vm.share_dir) return '';
  const id = esc(vm.id);
  const change = vm.state !== 'running' && !startingCard(vm)
    ? `<button class="btn share-btn" data-act="share-change" data-id="${id}" aria-label="${esc(t('share.title'))}">${t('share.change')}</button>`
    : '';
  return `<div class="share-row" data-share="${id}"><span class="idk">${t('share.label')}${tipBtn('share')}</span>
    <code class="share-dir" title="${esc(vm.share_dir)}">${esc(vm.share_dir)}</code>
    <button class="btn share-btn" data-act="share-open" data-id="${id}" aria-label="${esc(t('share.open_aria'))}">${t('share.open')}</button>${change}</div>`;
}

Object.assign(DIALOGS, {
  share(d) {
    const warn = d.warnings.map((w) => `<p class="share-warn">${I.warn}<span>${t('share.w_' + w)}</span></p>`).join('');
    const choice = d.oldFiles > 0
      ? `<div class="share-choice" role="radiogroup">
          <label><input type="radio" name="share-move" data-act="share-mode" data-move="1"${d.move ? ' checked' : ''} ${d.busy ? 'disabled' : ''}>${t('share.move', { n: d.oldFiles })}</label>
          <label><input type="radio" name="share-move" data-act="share-mode" data-move="0"${d.move ? '' : ' checked'} ${d.busy ? 'disabled' : ''}>${t('share.keep')}</label></div>`
      : '';
    const dis = d.busy ? 'disabled' : '';
    return `<h3 id="dt">${t('share.title')}</h3>
      <p class="muted">${t('share.from_to')}</p>
      <p><code class="share-dir">${esc(d.old)}</code> → <code class="share-dir">${esc(d.path)}</code></p>
      <p class="share-counts">${t('share.counts', { old: d.oldFiles, new: d.newFiles })}</p>
      ${warn}${choice}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts('', `<button class="btn" data-act="dlg-close" ${dis}>${t('common.cancel')}</button><button class="btn primary" data-act="share-go" data-focus ${dis}>${d.busy ? t('share.changing') : t('share.go')}</button>`)}`;
  },
});

Object.assign(ACT, {
  async 'share-open'(ds) {
    try {
      await invoke('open_share_dir', { id: ds.id });
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  async 'share-change'(ds) {
    const vm = S.vms.vms.find((v) => v.id === ds.id);
    if (!vm) return;
    try {
      const path = await invoke('pick_share_dir', { id: vm.id, title: t('share.pick') });
      if (path === null || path === undefined) return;
      const c = await invoke('share_check', { id: vm.id, path });
      openDialog({
        type: 'share', id: vm.id, old: vm.share_dir, path: c.path, oldFiles: c.old_files, newFiles: c.new_files,
        warnings: c.warnings || [], move: c.old_files > 0, busy: false, err: '',
      });
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  'share-mode'(ds) {
    const d = S.dialog;
    if (!d || d.type !== 'share' || d.busy) return;
    d.move = ds.move === '1';
    render();
  },
  async 'share-go'() {
    const d = S.dialog;
    if (!d || d.type !== 'share' || d.busy) return;
    d.busy = true;
    d.err = '';
    render();
    try {
      const r = await invoke('set_share_dir', { id: d.id, path: d.path, moveFiles: d.move && d.oldFiles > 0 });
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
