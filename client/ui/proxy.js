// The proxy service page: the switch of the Mac's own proxy, how it takes the Mac's
// traffic over, the routing mode, the nodes by region with their delays and the
// choice among them, the port, the lists that always go direct or are blocked, and
// the introduction shown before the first switch-on, the user's own rules, the speed
// test of every node, the check for other proxy programs before each switch-on and
// taking the system proxy back. The status comes from hp_status (asked again from
// the service when the page opens, from the backend every 3 s while the page is
// shown, and after "hp-changed").
'use strict';

const HP_POLL_MS = 3000;
const HP_KNOWN_ERR = ['HP_OLD', 'HP_OFF', 'HP_NO_SUB', 'HP_NO_NODES', 'HP_NOCORE', 'HP_TUN_RESUME', 'HP_TUN_GONE',
  'HP_TUN_DENIED', 'HP_TUN_TIMEOUT', 'HP_TUN_TAKEN'];

Object.assign(S, {
  hp: null,       // the last status, or null before the first answer
  hpNotice: '',   // the text of the last failed command, until the next one
  hpBusy: false,  // a switch or setting change is on its way
  hpTesting: false,   // the speed test of every node is on its way
  hpSortMs: false,    // nodes sorted by delay within each region
  hpFolded: new Set(),  // regions folded to one line
});

// The programs hp_check and the status recognise, as their users know them.
const HP_APP_NAMES = {
  flclash: 'FlClash', clash_verge: 'Clash Verge', mihomo: 'mihomo (Clash Meta)', clash: 'Clash', stash: 'Stash',
  v2rayn: 'v2rayN', singbox: 'sing-box', nekoray: 'NekoRay', hiddify: 'Hiddify', surge: 'Surge',
  shadowrocket: 'Shadowrocket',
};

function hpAppName(id) {
  if (!id) return t('hp.app_generic');
  return HP_APP_NAMES[id] || t('net.p.other');
}

// Changes answered so far: a status read that a change overtook is older than what
// the change answered with, and is dropped.
let hpChangesDone = 0;

async function hpReload(refresh) {
  // A change under way answers with the status itself.
  if (S.hpBusy) return;
  const before = hpChangesDone;
  try {
    const s = await invoke('hp_status', { refresh: !!refresh });
    if (S.hpBusy || hpChangesDone !== before) return;
    S.hp = s;
  } catch (e) {
    if (S.hpBusy || hpChangesDone !== before) return;
    S.hpNotice = hpErrText(e);
  }
  if (S.view === 'proxy') render();
}

// A status text or a command's error in the page's words: known codes have texts of
// their own, anything else is shown as it was sent.
function hpErrText(e) {
  const { code, msg, parts } = parseErr(e);
  if (HP_KNOWN_ERR.includes(code)) return t('hp.e.' + code, { msg });
  return code || parts ? msg : String(e && e.message !== undefined ? e.message : e);
}

// The status's own text: a bare code or a "CODE|message", with an error's words for
// the page's other languages beside it.
function hpStatusErr(s) {
  if (!s.err) return '';
  if (HP_KNOWN_ERR.includes(s.err)) return t('hp.e.' + s.err, { msg: '' });
  return hpErrText(Array.isArray(s.err_i18n) ? { message: s.err, i18n: s.err_i18n } : s.err);
}

// A delay: a dash when none was measured, a timeout mark for a failed test.
function hpMs(ms) {
  if (ms === null || ms === undefined) return '—';
  if (Number(ms) === 0) return t('hp.timeout');
  return t('hp.ms', { n: ms });
}

// The colour of a measured delay: below 150 ms, below 300 ms, from 300 ms up.
function hpMsClass(ms) {
  if (ms === null || ms === undefined) return '';
  const n = Number(ms);
  if (n === 0) return ' ms-fail';
  return n < 150 ? ' ms-good' : n < 300 ? ' ms-mid' : ' ms-slow';
}

// Order by delay: measured ones first, fastest first, then failed tests, then unknown.
function hpMsRank(ms) {
  if (ms === null || ms === undefined) return Infinity;
  return Number(ms) === 0 ? Number.MAX_VALUE : Number(ms);
}

function hpNodes(s) {
  const regions = new Map();
  for (const n of s.nodes) {
    const r = n.region || t('hp.no_region');
    if (!regions.has(r)) regions.set(r, []);
    regions.get(r).push(n);
  }
  const pick = s.pick || 'auto';
  const row = (v, name, ms, cls, now) => `<button class="hp-node${pick === v ? ' on' : ''}" data-act="hp-pick" data-v="${esc(v)}" aria-pressed="${pick === v}" ${S.hpBusy ? 'disabled' : ''}>
      <span class="hp-name">${esc(name)}${now ? `<span class="hp-now">${t('hp.now')}</span>` : ''}</span><span class="hp-ms${cls}">${esc(ms)}</span></button>`;
  const auto = row('auto', t('hp.auto'), s.on && pick === 'auto' && s.now_name ? s.now_name + ' · ' + hpMs(s.now_ms) : '', '', false);
  const groups = Array.from(regions, ([region, list]) => {
    const folded = S.hpFolded.has(region);
    const measured = list.map((n) => Number(n.ms)).filter((ms) => ms > 0);
    const best = folded && measured.length ? `<span class="hp-best">${t('hp.best', { ms: Math.min(...measured) })}</span>` : '';
    const nodes = S.hpSortMs ? list.slice().sort((a, b) => hpMsRank(a.ms) - hpMsRank(b.ms)) : list;
    return `<div class="hp-region${folded ? ' folded' : ''}"><h3><button class="hp-fold" data-act="hp-fold" data-v="${esc(region)}" aria-expanded="${!folded}">${esc(region)}</button>${best}</h3>
      ${folded ? '' : nodes.map((n) => row(String(n.id), n.name, hpMs(n.ms), hpMsClass(n.ms), s.on && s.now_id === n.id)).join('')}</div>`;
  }).join('');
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
  const taken = s.on && s.taken ? t(s.taken === '-' ? 'hp.taken_off' : 'hp.taken', { s: s.taken }) : '';
  const state = s.on ? t('hp.on_at', { port: s.port }) : s.want ? t('hp.want') : t('hp.off');
  const cmds = `export https_proxy=http://127.0.0.1:${s.port} http_proxy=http://127.0.0.1:${s.port} all_proxy=socks5://127.0.0.1:${s.port}`;
  const seg = (act, cur, opts) => `<div class="seg small">${opts
    .map(([v, key]) => `<button data-act="${act}" data-v="${v}" class="${cur === v ? 'on' : ''}" ${S.hpBusy ? 'disabled' : ''}>${t(key)}</button>`).join('')}</div>`;
  return `<h2 class="card-label">${t('proxy')}</h2>
    <div class="card set-card hp-card">
      <div class="set-row"><div><b>${t('hp.switch')}</b><p class="muted hp-state">${esc(state)}</p></div>
        <button id="hp-switch" class="switch${s.on ? ' on' : ''}" role="switch" aria-checked="${s.on}" aria-label="${esc(t('hp.switch'))}" data-act="hp-switch" ${S.hpBusy ? 'disabled' : ''}><i></i></button></div>
      ${notice ? `<div class="err-line hp-notice" role="alert">${esc(notice)}</div>` : ''}
      ${taken ? `<div class="err-line hp-taken" role="status"><span>${esc(taken)}</span><button class="btn small" data-act="hp-retake">${t('hp.retake')}</button></div>` : ''}
      <div class="set-row"><div><b>${t('hp.take')}</b><p class="muted">${t(s.take === 'tun' ? 'hp.take_tun_d' : 'hp.take_sys_d')}</p></div>
        ${seg('hp-take', s.take, [['sys', 'hp.take_sys'], ['tun', 'hp.take_tun']])}</div>
      <div class="set-row"><div><b>${t('hp.mode')}</b><p class="muted">${t('hp.mode_' + s.mode + '_d')}</p></div>
        ${seg('hp-mode', s.mode, [['rule', 'hp.mode_rule'], ['global', 'hp.mode_global'], ['direct', 'hp.mode_direct']])}</div>
      <div class="set-row"><div><b>${t('hp.port')}</b><p class="muted">127.0.0.1:<span class="hp-port">${esc(s.port)}</span></p></div>
        ${s.cli_supported ? '' : `<button class="btn" data-act="hp-copy" data-v="${esc(cmds)}">${t('hp.copy')}</button>`}</div>
    </div>
    <div class="hp-nodes-head"><h2 class="card-label">${t('hp.nodes')}</h2>
      <button class="btn small${S.hpSortMs ? ' on' : ''}" data-act="hp-sort" aria-pressed="${S.hpSortMs}">${t('hp.sort_ms')}</button>
      <button class="btn small" data-act="hp-test" ${S.hpTesting ? 'disabled' : ''}>${t(S.hpTesting ? 'hp.testing' : 'hp.test_all')}</button></div>
    <div class="card hp-nodes">${hpNodes(s)}</div>
    <div class="hp-lists"><button class="btn small hp-rules-open" data-act="hp-rules">${t('hp.rules', { n: s.rules.length })}</button>
      ${hpList('hp.block', s.block)}${hpList('hp.builtin', s.no_builtin ? [] : s.builtin)}</div>`;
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
    hpChangesDone++;
    render();
  }
}

async function hpSwitchOn() {
  if (await hpRun('hp_enable', { on: true })) return;
  await hpReload(false);
}

// What hp_check finds in the way; a check that fails finds nothing.
async function hpConflicts() {
  try {
    const items = await invoke('hp_check');
    return Array.isArray(items) ? items : [];
  } catch (e) {
    return [];
  }
}

// Every switch-on from the page asks first what it would compete with.
async function hpCheckedSwitchOn() {
  const items = await hpConflicts();
  if (items.length) {
    openDialog({ type: 'hpconflict', items });
    return;
  }
  await hpSwitchOn();
}

function hpConflictLine(c) {
  const name = hpAppName(c.app);
  if (c.kind === 'app') return [t('hp.cf_app', { app: name }), t('hp.cf_app_d')];
  if (c.kind === 'sys') return [t('hp.cf_sys', { s: c.detail + (c.app ? `（${name}）` : '') }), t('hp.cf_sys_d')];
  return [t('hp.cf_tun', { s: c.detail + (c.app ? `，${name}` : '') }), t('hp.cf_tun_d')];
}

// The domain of one piece of an added entry, or null when it is none.
function hpRuleDomain(piece) {
  const d = piece.toLowerCase().replace(/^[a-z]+:\/\//, '').replace(/[/?#].*$/, '').replace(/:\d*$/, '')
    .replace(/^\*\./, '').replace(/^\.+|\.+$/g, '');
  return d.length <= 253 && /^[a-z0-9-]+(\.[a-z0-9-]+)*$/.test(d) ? d : null;
}

// Adds the pieces of the dialog's entry to its working copy, up to the first that is
// no domain, which stays in the entry with the pieces after it.
function hpRulesAdd(d, text, out) {
  const pieces = text.split(/[\s,;\u3000\uff0c\uff1b]+/).filter(Boolean);
  d.bad = '';
  for (let i = 0; i < pieces.length; i++) {
    const domain = hpRuleDomain(pieces[i]);
    if (!domain) {
      d.bad = pieces[i];
      d.input = pieces.slice(i).join(' ');
      return;
    }
    const known = d.rules.find((r) => r.domain === domain);
    if (known) known.out = out;
    else d.rules.push({ domain, out });
  }
  d.input = '';
}

Object.assign(DIALOGS, {
  hprules(d) {
    const outSeg = (i, cur) => `<div class="seg small">${[['direct', 'hp.out_direct'], ['proxy', 'hp.out_proxy']]
      .map(([v, key]) => `<button data-act="hp-rule-out" data-i="${i}" data-v="${v}" class="${cur === v ? 'on' : ''}">${t(key)}</button>`).join('')}</div>`;
    const rows = d.rules.map((r, i) => `<div class="hp-rule" data-domain="${esc(r.domain)}"><span class="mono">${esc(r.domain)}</span>
        ${outSeg(i, r.out)}<button class="btn small" data-act="hp-rule-del" data-i="${i}">${t('hp.rule_del')}</button></div>`).join('');
    const bad = d.bad ? t('hp.not_domain', { d: d.bad }) : d.err || '';
    return `<h3 id="dt">${t('hp.rules_title')}</h3><p class="muted">${t('hp.rules_d')}</p>
      <div class="hp-rules">${rows || `<p class="muted">${t('hp.rules_none')}</p>`}</div>
      <div class="hp-rule-add"><input id="hp-rule-in" class="mono" value="${esc(d.input)}" placeholder="${esc(t('hp.rule_ph'))}" data-focus>
        <div class="seg small">${[['direct', 'hp.out_direct'], ['proxy', 'hp.out_proxy']]
          .map(([v, key]) => `<button data-act="hp-rule-addout" data-v="${v}" class="${d.out === v ? 'on' : ''}">${t(key)}</button>`).join('')}</div>
        <button class="btn" data-act="hp-rule-add">${t('hp.rule_add')}</button></div>
      <div class="err-line hp-rule-bad" role="alert">${esc(bad)}</div>
      <label class="hp-nobuiltin"><input type="checkbox" data-act="hp-rule-builtin" ${d.noBuiltin ? 'checked' : ''}> ${t('hp.rules_nobuiltin')}</label>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="hp-rules-save" ${d.saving ? 'disabled' : ''}>${t('hp.rules_save')}</button>`)}`;
  },
  hpconflict(d) {
    const blocked = S.hp && S.hp.take === 'tun' && d.items.some((c) => c.kind === 'tun');
    const lines = d.items.map((c) => {
      const [head, more] = hpConflictLine(c);
      return `<li class="hp-cf hp-cf-${esc(c.kind)}"><b>${esc(head)}</b><p class="muted">${esc(more)}</p></li>`;
    }).join('');
    const buttons = blocked
      ? `<button class="btn" data-act="dlg-close">${t('common.close')}</button><button class="btn primary" data-act="hp-take" data-v="sys" data-focus>${t('hp.cf_use_sys')}</button>`
      : `<button class="btn" data-act="hp-recheck">${t('hp.cf_recheck')}</button><button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="hp-anyway" data-focus>${t('hp.cf_anyway')}</button>`;
    return `<h3 id="dt">${t(blocked ? 'hp.cf_block_t' : 'hp.cf_title')}</h3><ul class="hp-cf-list">${lines}</ul>${acts('', buttons)}`;
  },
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
    await hpCheckedSwitchOn();
  },
  async 'hp-intro-ok'() {
    S.dialog = null;
    await hpRun('hp_set', { introDone: true });
    await hpCheckedSwitchOn();
  },
  async 'hp-take'(ds) {
    const s = S.hp;
    if (S.dialog && S.dialog.type === 'hpconflict') S.dialog = null;
    if (!s || s.take === ds.v) return render();
    const wasOn = s.on;
    if (await hpRun('hp_set', { take: ds.v }) && wasOn) await hpCheckedSwitchOn();
  },
  async 'hp-recheck'() {
    const items = await hpConflicts();
    if (!S.dialog || S.dialog.type !== 'hpconflict') return;
    if (items.length) {
      S.dialog.items = items;
      render();
      return;
    }
    S.dialog = null;
    await hpSwitchOn();
  },
  async 'hp-anyway'() {
    S.dialog = null;
    await hpSwitchOn();
  },
  async 'hp-retake'() {
    try {
      S.hp = await invoke('hp_retake');
      hpChangesDone++;
    } catch (e) {
      toast(parseErr(e).msg);
    }
    render();
  },
  async 'hp-test'() {
    if (S.hpTesting) return;
    S.hpTesting = true;
    render();
    try {
      S.hp = await invoke('hp_test');
      hpChangesDone++;
    } catch (e) {
      toast(parseErr(e).msg);
    } finally {
      S.hpTesting = false;
      render();
    }
  },
  'hp-sort'() {
    S.hpSortMs = !S.hpSortMs;
    render();
  },
  'hp-fold'(ds) {
    if (S.hpFolded.has(ds.v)) S.hpFolded.delete(ds.v);
    else S.hpFolded.add(ds.v);
    render();
  },
  'hp-rules'() {
    const s = S.hp;
    if (!s) return;
    openDialog({ type: 'hprules', rules: s.rules.map((r) => ({ ...r })), noBuiltin: !!s.no_builtin, out: 'direct',
      input: '', bad: '', err: '', saving: false });
  },
  'hp-rule-addout'(ds) {
    S.dialog.out = ds.v;
    render();
  },
  'hp-rule-add'() {
    const d = S.dialog;
    const input = document.getElementById('hp-rule-in');
    hpRulesAdd(d, input ? input.value : d.input, d.out);
    if (input) input.value = d.input;
    render();
  },
  'hp-rule-out'(ds) {
    S.dialog.rules[Number(ds.i)].out = ds.v;
    render();
  },
  'hp-rule-del'(ds) {
    S.dialog.rules.splice(Number(ds.i), 1);
    render();
  },
  'hp-rule-builtin'() {
    S.dialog.noBuiltin = !S.dialog.noBuiltin;
    render();
  },
  async 'hp-rules-save'() {
    const d = S.dialog;
    d.saving = true;
    d.bad = '';
    d.err = '';
    render();
    try {
      S.hp = await invoke('hp_rules', { rules: d.rules.map((r) => [r.domain, r.out]), noBuiltin: d.noBuiltin });
      hpChangesDone++;
      if (S.dialog === d) S.dialog = null;
    } catch (e) {
      const { code, raw } = parseErr(e);
      if (code === 'HP_BAD_DOMAIN') d.bad = raw;
      else d.err = hpErrText(e);
    } finally {
      d.saving = false;
      render();
    }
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
