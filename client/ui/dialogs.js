// The frame's dialogs, by type; dialogHtml() puts them in their backdrop.
'use strict';

const runningCount = () => S.vms.vms.filter((v) => v.state === 'running').length;

const DIALOGS = {
  logout() {
    const n = runningCount();
    return `<h3 id="dt">${t('logout.title')}</h3>
      <p>${t('logout.p', { cond: n ? t('logout.cond_n', { n }) : t('logout.cond_0') })}</p>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger" data-act="logout-confirm" data-focus>${t('logout.btn')}</button>`)}`;
  },
  chpw(d) {
    const dis = d.busy ? 'disabled' : '';
    const field = (id, key, model, auto, ph) =>
      `<label class="field"><span>${t(key)}</span><input id="${id}" type="password" maxlength="128" autocomplete="${auto}" data-dlg="${model}" data-enter="pw-go" value="${esc(d[model])}"${ph ? ` placeholder="${esc(t(ph))}"` : ''} ${dis}></label>`;
    return `<h3 id="dt">${t('pw.title')}</h3><p class="muted">${t('pw.p')}</p>
      ${field('pw-cur', 'pw.cur', 'cur', 'current-password', '')}
      ${field('pw-new', 'pw.new', 'nw', 'new-password', 'auth.pw_ph')}
      ${field('pw-new2', 'pw.new2', 'nw2', 'new-password', '')}
      <div class="err-line" role="alert">${esc(d.err)}</div>
      ${acts('', `<button class="btn" data-act="dlg-close" ${dis}>${t('common.cancel')}</button><button class="btn primary" data-act="pw-go" ${dis}>${d.busy ? I.spin : ''}${t('pw.go')}</button>`)}`;
  },
  release(d) {
    const dev = (S.cloud || []).find((c) => c.device_id === d.id);
    const name = dev && dev.name ? dev.name : d.id;
    const created = dev && dev.created ? day(dev.created) : '-';
    return `<h3 id="dt">${t('rel.title', { name: esc(name) })}</h3><p>${t('rel.p')}</p>
      <div class="box warnbox">${I.warn}<div><p>${t('rel.box', { d: esc(created) })}</p>${idChip('vm', d.id)}</div></div>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger" data-act="release-do" data-focus>${t('rel.btn')}</button>`)}`;
  },
  close(d) {
    const radio = (v, label) =>
      `<label class="radio${d.choice === v ? ' on' : ''}"><input type="radio" name="close-choice" data-act="close-pick" data-v="${v}" ${d.choice === v ? 'checked' : ''}><span>${label}</span></label>`;
    return `<h3 id="dt">${t('close.title')}</h3>
      ${radio('tray', t(IS_MAC ? 'close.tray_mac' : 'close.tray'))}${radio('quit', t('close.quit'))}
      <p class="hint">${t('close.hint')}</p>
      ${acts(`<label class="check-line"><input type="checkbox" data-act="close-remember" ${d.remember ? 'checked' : ''}><span>${t('close.remember')}</span></label>`,
        `<button class="btn primary" data-act="close-ok" data-focus>${t('common.ok')}</button>`)}`;
  },
  runlimit() {
    return `<h3 id="dt">${t('runlimit.title')}</h3><p>${t('runlimit.p', { n: S.vms.max_running || 3 })}</p>
      ${acts('', `<button class="btn primary" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
  },
  quit() {
    const n = runningCount();
    const text = n ? `<p>${t('quit.p_n', { n })}</p><p class="hint">${t('quit.minimize')}</p>` : `<p>${t('quit.p_0')}</p>`;
    return `<h3 id="dt">${t('quit.title')}</h3>${text}
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn ${n ? 'danger' : 'primary'}" data-act="quit-confirm" data-focus>${t('quit.btn')}</button>`)}`;
  },
};
