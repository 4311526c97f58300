// The frame's actions: dialogs, navigation, sign-in, the password, the settings rows
// and the close and quit dialogs.
'use strict';

Object.assign(ACT, {
  'modal-bg'(ds, e) {
    if (e.target !== e.target.closest('.modal')) return;
    const type = S.dialog && S.dialog.type;
    if (type === 'paywait' || (type === 'updating' && !(S.upd && S.upd.err))) return;
    if (type === 'tip') return ACT['tip-ok'] && ACT['tip-ok'](ds, e);
    S.dialog = null;
    render();
  },
  'dlg-close'() {
    S.dialog = null;
    render();
  },
  nav(ds) {
    if (ds.key === 'home') return go(homeView());
    const tab = NAV.find((n) => n.key === ds.key);
    if (tab && tabReady(tab)) return go(tab.views[0]);
  },
  tab(ds) {
    S.authMode = ds.mode === 'register' ? 'register' : 'login';
    S.authError = '';
    render();
  },
  'auth-adv'() {
    S.advOpen = !(S.advOpen || !!S.bootMsg || !!S.form.code);
    if (!S.advOpen) {
      S.bootMsg = null;
      S.form.code = '';
    }
    render();
  },
  async 'auth-submit'() {
    if (S.busy) return;
    S.authError = '';
    S.busy = t('busy.signing_in');
    render();
    const cmd = S.authMode === 'register' ? 'register' : 'login';
    const server = S.form.server;
    try {
      await invoke(cmd, { server, email: S.form.email, password: S.form.password });
    } catch (e) {
      S.busy = '';
      const { code, msg } = parseErr(e);
      // A server that could not be reached at all: say so in the user's language and
      // lead to the address, which sits folded away under the advanced settings.
      const unreachable = code === 'SERVER_UNREACHABLE';
      S.authError = unreachable ? t('auth.unreachable', { url: server.trim() }) : msg;
      if (unreachable) S.advOpen = true;
      render();
      if (unreachable) focusField('auth-server');
      return;
    }
    S.form.password = '';
    try {
      S.session = await invoke('session_info');
    } catch (e) {
      S.session.logged_in = true;
    }
    // The sign-in page stays, busy, until enter() knows the first view: the console
    // shown at once would stand empty while the VM list loads, then give way.
    await enter();
    if (S.busy) {
      S.busy = '';  // signed out again on the way
      render();
    }
  },
  async 'boot-apply'() {
    S.bootMsg = null;
    render();
    try {
      const r = await invoke('apply_boot_code', { code: S.form.code || '' });
      if (r && r.reachable) {
        if (S.session.logged_in) S.session.server_url = r.reachable;
        else S.form.server = r.reachable;
        S.bootMsg = { ok: true, text: t('boot.switched', { url: r.reachable }) };
        S.form.code = '';
      } else {
        S.bootMsg = { ok: true, text: t('boot.unreachable') };
      }
    } catch (e) {
      S.bootMsg = { ok: false, text: parseErr(e).msg };
    }
    render();
  },
  'logout-ask'() {
    openDialog({ type: 'logout' });
  },
  async 'logout-confirm'() {
    S.dialog = null;
    await doLogout(false);
  },
  'pw-open'() {
    openDialog({ type: 'chpw', cur: '', nw: '', nw2: '', err: '', busy: false });
    focusField('pw-cur');
  },
  async 'pw-go'() {
    const d = S.dialog;
    if (!d || d.type !== 'chpw' || d.busy) return;
    const size = [...d.nw].length;
    const fault =
      (!d.cur && ['pw.err_cur', 'pw-cur']) ||
      (size < 8 && ['pw.err_short', 'pw-new']) ||
      (size > 128 && ['pw.err_long', 'pw-new']) ||
      (d.nw === d.cur && ['pw.err_same', 'pw-new']) ||
      (d.nw !== d.nw2 && ['pw.err_diff', 'pw-new2']);
    if (fault) {
      d.err = t(fault[0]);
      render();
      focusField(fault[1]);
      return;
    }
    d.busy = true;
    d.err = '';
    render();
    try {
      await invoke('change_password', { current: d.cur, new: d.nw });
    } catch (e) {
      const { code, msg } = parseErr(e);
      if (code === 'UNAUTHORIZED') return doLogout(true);
      d.busy = false;
      d.err = code === 'BAD_CREDENTIALS' ? t('pw.err_bad') : code === 'NOT_FOUND' || code === 'METHOD_NOT_ALLOWED' ? t('pw.err_na') : msg;
      if (S.dialog === d) {
        render();
        focusField(code === 'BAD_CREDENTIALS' ? 'pw-cur' : 'pw-new');
      }
      return;
    }
    if (S.dialog === d) S.dialog = null;
    render();
    toast(t('pw.done'));
  },
  'release-ask'(ds) {
    openDialog({ type: 'release', id: ds.id });
  },
  async 'release-do'() {
    const id = S.dialog && S.dialog.id;
    S.dialog = null;
    S.busy = t('busy.release');
    render();
    try {
      await invoke('release_cloud_device', { deviceId: id });
      toast(t('toast.released'));
    } catch (e) {
      toast(parseErr(e).msg);
    }
    S.busy = '';
    await loadSubs();
    await Promise.all([loadAccount(), loadCloud()]);
    render();
  },
  async 'ann-link'(ds) {
    try {
      await invoke('open_link', { url: ds.url });
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  async 'copy-id'(ds) {
    try {
      await navigator.clipboard.writeText(ds.v);
    } catch (e) {
      toast(t('toast.copy_manual'));
      return;
    }
    S.copied = ds.v;
    render();
    setTimeout(() => {
      if (S.copied === ds.v) {
        S.copied = '';
        render();
      }
    }, 2000);
  },
  'set-group'(ds) {
    S.setQ = '';
    S.setGroup = ds.g;
    S.menu = '';
    render();
    const list = document.querySelector('.set-body');
    if (list) list.scrollTop = 0;
  },
  'close-pick'(ds) {
    S.dialog.choice = ds.v;
    render();
  },
  'close-remember'() {
    S.dialog.remember = !S.dialog.remember;
    render();
  },
  async 'close-ok'() {
    const d = S.dialog;
    if (d.remember) {
      try {
        await invoke('set_close_action', { action: d.choice });
        S.closeAction = d.choice;
      } catch (e) { /* asked again next time */ }
    }
    if (d.choice === 'tray') {
      S.dialog = null;
      render();
      await invoke('hide_to_tray').catch(() => {});
      return;
    }
    await loadVms();
    openDialog({ type: 'quit' });
  },
  async 'quit-confirm'() {
    try {
      await invoke('quit_app');
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  'setup-recheck'() {
    runPrecheck();
  },
});
