// The proxy service page: the switch of the Mac's own proxy, how it takes the Mac's
// traffic over, the routing mode, the nodes by region with their delays and the
// choice among them, the port, the lists that always go direct or are blocked, and
// the introduction shown before the first switch-on. The status comes from hp_status
// (asked again from the service when the page opens, from the backend every 3 s
// while the page is shown, and after "hp-changed").
'use strict';

const HP_POLL_MS = 3000;
const HP_KNOWN_ERR = ['HP_OLD', 'HP_OFF', 'HP_NO_SUB', 'HP_NO_NODES', 'HP_NOCORE', 'HP_TUN_RESUME', 'HP_TUN_GONE'];

Object.assign(S, {
  hp: null,       // the last status, or null before the first answer
  hpNotice: '',   // the text of the last failed command, until the next one
  hpBusy: false,  // a switch or setting change is on its way
});

async function hpReload(refresh) {
  try {
    S.hp = await invoke('hp_status', { refresh: !!refresh });
  } catch (e) {
    S.hpNotice = hpErrText(e);
  }
  if (S.view === 'proxy') render();
}

// A status text or a command's error in the page's words: known codes have texts of
// their own, anything else is shown as it was sent.
function hpErrText(e) {
  const { code, msg } = parseErr(e);
  if (HP_KNOWN_ERR.includes(code)) return t('hp.e.' + code, { msg });
  return code ? msg : String(e && e.message !== undefined ? e.message : e);
}

// The status's own text: a bare code or a "CODE|message".
function hpStatusErr(s) {
  if (!s.err) return '';
  return HP_KNOWN_ERR.includes(s.err) ? t('hp.e.' + s.err, { msg: '' }) : hpErrText(s.err);
}

// A delay: a dash when none was measured, a timeout mark for a failed test.
function hpMs(ms) {
  if (ms === null || ms === undefined) return '—';
  if (Number(ms) === 0) return t('hp.timeout');
  return t('hp.ms', { n: ms });
}

function hpNodes(s) {
  const regions = new Map();
  for (const n of s.nodes) {
    const r = n.region || t('hp.no_region');
    if (!regions.has(r)) regions.set(r, []);
    regions.get(r).push(n);
  }
  const pick = s.pick || 'auto';
  const row = (v, name, ms, now) => `<button class="hp-node${pick === v ? ' on' : ''}" data-act="hp-pick" data-v="${esc(v)}" aria-pressed="${pick === v}" ${S.hpBusy ? 'disabled' : ''}>
      <span class="hp-name">${esc(name)}${now ? `<span class="hp-now">${t('hp.now')}</span>` : ''}</span><span class="hp-ms">${esc(ms)}</span></button>`;
  const auto = row('auto', t('hp.auto'), s.on && pick === 'auto' && s.now_name ? s.now_name + ' · ' + hpMs(s.now_ms) : '', false);
  const groups = Array.from(regions, ([region, list]) => `<div class="hp-region"><h3>${esc(region)}</h3>
      ${list.map((n) => row(String(n.id), n.name, hpMs(n.ms), s.on && s.now_id === n.id)).join('')}</div>`).join('');
  return `${auto}${groups || `<p class="muted">${t('hp.no_nodes')}</p>`}`;
}

function hpList(key, list) {
  if (!list.length) return '';
  return `<details class="hp-list"><summary>${t(key, { n: list.length })}</summary><p class="mono">${list.map(esc).join(' · ')}</p></details>`;
}

function vProxy() {
  const s = S.hp;
  if (!s) return `<h2 class="card-label">${t('proxy')}</h2><div class="card hp-card"><p class="muted">${I.spin} ${t('hp.loading')}</p></div>`;
  const notice = S.hpNotice || hpStatusErr(s);
  const taken = s.on && s.taken ? t(s.taken === '-' ? 'hp.taken_off' : 'hp.taken', { p: s.taken }) : '';
  const state = s.on ? t('hp.on_at', { port: s.port }) : s.want ? t('hp.want') : t('hp.off');
  const cmds = `export https_proxy=http://127.0.0.1:${s.port} http_proxy=http://127.0.0.1:${s.port} all_proxy=socks5://127.0.0.1:${s.port}`;
  const seg = (act, cur, opts) => `<div class="seg small">${opts
    .map(([v, key]) => `<button data-act="${act}" data-v="${v}" class="${cur === v ? 'on' : ''}" ${S.hpBusy ? 'disabled' : ''}>${t(key)}</button>`).join('')}</div>`;
  return `<h2 class="card-label">${t('proxy')}</h2>
    <div class="card set-card hp-card">
      <div class="set-row"><div><b>${t('hp.switch')}</b><p class="muted hp-state">${esc(state)}</p></div>
        <button id="hp-switch" class="switch${s.on ? ' on' : ''}" role="switch" aria-checked="${s.on}" aria-label="${esc(t('hp.switch'))}" data-act="hp-switch" ${S.hpBusy ? 'disabled' : ''}><i></i></button></div>
      ${notice ? `<div class="err-line hp-notice" role="alert">${esc(notice)}</div>` : ''}
      ${taken ? `<div class="err-line hp-taken" role="status">${esc(taken)}</div>` : ''}
      <div class="set-row"><div><b>${t('hp.take')}</b><p class="muted">${t(s.take === 'tun' ? 'hp.take_tun_d' : 'hp.take_sys_d')}</p></div>
        ${seg('hp-take', s.take, [['sys', 'hp.take_sys'], ['tun', 'hp.take_tun']])}</div>
      <div class="set-row"><div><b>${t('hp.mode')}</b><p class="muted">${t('hp.mode_' + s.mode + '_d')}</p></div>
        ${seg('hp-mode', s.mode, [['rule', 'hp.mode_rule'], ['global', 'hp.mode_global'], ['direct', 'hp.mode_direct']])}</div>
      <div class="set-row"><div><b>${t('hp.port')}</b><p class="muted">127.0.0.1:<span class="hp-port">${esc(s.port)}</span></p></div>
        ${s.cli_supported ? '' : `<button class="btn" data-act="hp-copy" data-v="${esc(cmds)}">${t('hp.copy')}</button>`}</div>
    </div>
    <h2 class="card-label">${t('hp.nodes')}</h2>
    <div class="card hp-nodes">${hpNodes(s)}</div>
    <div class="hp-lists">${hpList('hp.block', s.block)}${hpList('hp.builtin', s.no_builtin ? [] : s.builtin)}</div>`;
}

// Runs one command that answers with the status; its failure becomes the notice.
async function hpRun(cmd, args) {
  S.hpBusy = true;
  S.hpNotice = '';
  render();
  try {
    S.hp = await invoke(cmd, args);
    return true;
  } catch (e) {
    S.hpNotice = hpErrText(e);
    return false;
  } finally {
    S.hpBusy = false;
    render();
  }
}

async function hpSwitchOn() {
  if (await hpRun('hp_enable', { on: true })) return;
  await hpReload(false);
}

Object.assign(DIALOGS, {
  hpintro() {
    return `<h3 id="dt">${t('hp.intro_title')}</h3><p>${t('hp.intro_p1')}</p><p class="muted">${t('hp.intro_p2')}</p>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="hp-intro-ok" data-focus>${t('hp.intro_ok')}</button>`)}`;
  },
});

Object.assign(ACT, {
  async 'hp-switch'() {
    const s = S.hp;
    if (!s || S.hpBusy) return;
    if (s.on) {
      await hpRun('hp_enable', { on: false });
      return;
    }
    if (!s.intro_done) {
      openDialog({ type: 'hpintro' });
      return;
    }
    await hpSwitchOn();
  },
  async 'hp-intro-ok'() {
    S.dialog = null;
    await hpRun('hp_set', { introDone: true });
    await hpSwitchOn();
  },
  async 'hp-take'(ds) {
    const s = S.hp;
    if (!s || s.take === ds.v) return;
    const wasOn = s.on;
    if (await hpRun('hp_set', { take: ds.v }) && wasOn) await hpSwitchOn();
  },
  async 'hp-mode'(ds) {
    if (S.hp && S.hp.mode !== ds.v) await hpRun('hp_set', { mode: ds.v });
  },
  async 'hp-pick'(ds) {
    if (S.hp && S.hp.pick !== ds.v) await hpRun('hp_set', { pick: ds.v });
  },
  async 'hp-copy'(ds) {
    try {
      await navigator.clipboard.writeText(ds.v);
      toast(t('hp.copied'));
    } catch (e) {
      toast(t('hp.copy_failed'));
    }
  },
});

VIEWS.proxy = vProxy;

setInterval(() => {
  if (S.view === 'proxy' && !S.hpBusy && !document.hidden) hpReload(false);
}, HP_POLL_MS);
