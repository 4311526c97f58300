// The network view of one VM ("网络链路"): the connection check's report drawn as
// the links of the VM's path with their levels and advice, the chain from this Mac
// to the exit, and the host probe's steps with the rule the user can paste into
// the proxy program found on the Mac. The console's "检测连接" button opens it.
//
// The report carries codes only; every text here comes from the page's table. The
// values the backend reports (addresses, ports, the rule) go through esc().
'use strict';

const CONN_ITEMS = ['vm', 'forwarder', 'gateway', 'vpn', 'exit', 'agent'];
const LEVEL_MARK = { ok: () => I.ok, warn: () => I.warn, fail: () => I.fail, skip: () => I.min };

function levelMark(level) {
  return (LEVEL_MARK[level] || LEVEL_MARK.skip)();
}

function textOr(key, fallback) {
  return hasText(key) ? t(key) : t(fallback);
}

// One link of the VM's path.
function connItem(it) {
  const d = it.data || {};
  let detail = '';
  if (it.id === 'forwarder' && d.port !== undefined) {
    detail = t('conn.fwd_data', { port: esc(d.port), active: esc(d.active), accepted: esc(d.accepted), failed: esc(d.failed) });
  } else if (it.id === 'gateway' && d.ms !== undefined) {
    detail = t('lat.ms', { ms: esc(d.ms) });
  } else if (it.id === 'vpn' && d.state) {
    detail = esc(d.state);
  } else if (it.id === 'exit' && d.ip) {
    detail = esc(d.ip) + (d.country ? ' · ' + esc(String(d.country).toUpperCase()) : '');
  } else if (it.id === 'agent' && (d.code || d.stage)) {
    detail = esc([d.code, d.stage].filter(Boolean).join(' · '));
  }
  const hint = it.hint ? `<div class="conn-hint">${textOr('conn.hint.' + it.hint, 'conn.hint.export_diag')}</div>` : '';
  return `<li class="check ${esc(it.level)}" data-item="${esc(it.id)}">${levelMark(it.level)}<div>
    <b>${textOr('conn.item.' + it.id, 'conn.item.other')}</b><span>${detail}</span>${hint}</div></li>`;
}

// The chain from this Mac to the exit, one stop after the other.
function connChain(chain, net) {
  const c = chain || {};
  const country = (x) => (x ? ` · ${esc(String(x).toUpperCase())}` : '');
  const route = c.route ? t('chain.route.' + c.route) : t('chain.route.none');
  const stops = [
    [t('chain.mac'), (esc(c.host_ip) || t('chain.unknown')) + country(c.host_country)],
    [t('chain.entry'), c.via_proxy ? t('chain.via_proxy') : route],
    [t('chain.gateway'), esc(c.gw_region || (net && net.gw) || '') || t('chain.unknown')],
    [t('chain.exit'), (esc(c.exit_ip) || t('chain.unknown')) + country(c.exit_country)],
  ];
  return `<ol class="chain">${stops.map(([k, v]) => `<li><b>${k}</b><span>${v}</span></li>`).join('')}</ol>`;
}

// The host probe: its steps, what the Mac runs, the advice and the rule.
function connProbe(net) {
  if (!net) return '';
  const hops = (net.hops || []).map((h) => {
    const ms = typeof h.ms === 'number' ? ' · ' + t('lat.ms', { ms: h.ms }) : '';
    return `<li class="check ${esc(h.level)}" data-hop="${esc(h.id)}">${levelMark(h.level)}<div><b>${textOr('nc.hop.' + h.id, 'nc.hop.other')}</b>
      <span>${textOr('nc.code.' + h.code, 'nc.code.other')}${esc(ms)}</span></div></li>`;
  }).join('');
  const p = net.proxy || {};
  const env = [];
  if (p.app) env.push(t('nc.app', { app: esc(p.app) }));
  if (p.tun) env.push(t('nc.tun', { tun: esc(p.tun) }));
  if (p.sys_proxy && p.sys_proxy !== 'none') env.push(textOr('nc.sys.' + p.sys_proxy, 'nc.sys.other'));
  if (p.fake_ip) env.push(t('nc.fake_ip'));
  if (Array.isArray(p.ports) && p.ports.length) env.push(t('nc.ports', { ports: esc(p.ports.join(', ')) }));
  const advice = net.advice ? `<p class="advice" data-advice="${esc(net.advice)}">${textOr('nc.advice.' + net.advice, 'nc.advice.other')}</p>` : '';
  const rule = net.rule
    ? `<div class="rule"><div class="rule-head"><span>${t('nc.rule', { kind: esc(net.rule_kind) })}</span>
        <button class="btn ghost" data-act="conn-copy-rule">${I.copy}${t('nc.copy')}</button></div><pre class="mono">${esc(net.rule)}</pre></div>`
    : '';
  return `<div class="card conn-probe"><h2>${t('nc.title')}</h2><ul class="checks">${hops}</ul>
    <p class="muted">${env.length ? env.join(' · ') : t('nc.clean')}</p>${advice}${rule}</div>`;
}

function vNet() {
  const c = S.conn || {};
  const vm = S.vms.vms.find((v) => v.id === c.vm);
  const r = c.report;
  const again = `<button class="btn" data-act="conn-check" data-id="${esc(c.vm || '')}" ${c.busy ? 'disabled' : ''}>${c.busy ? I.spin : I.refresh}${t('conn.again')}</button>`;
  const head = `<div class="net-head"><button class="btn ghost" data-act="conn-back">${t('conn.back')}</button>
    <h1>${t('conn.title')}${vm ? ' · ' + esc(vm.name) : ''}</h1>${again}</div>`;
  if (c.busy && !r) return `${head}<div class="card conn-busy" role="status">${I.spin}${t('conn.checking')}</div>`;
  const err = c.err ? `<div class="err-line" role="alert">${esc(c.err)}</div>` : '';
  if (!r) return head + err;
  const items = (r.items || []).slice().sort((a, b) => CONN_ITEMS.indexOf(a.id) - CONN_ITEMS.indexOf(b.id));
  return `${head}${err}
    <div class="card conn-overall ${esc(r.overall)}">${levelMark(r.overall)}<b>${textOr('conn.overall.' + r.overall, 'conn.overall.fail')}</b></div>
    ${connChain(r.chain, r.net)}
    <div class="card"><ul class="checks conn-items">${items.map(connItem).join('')}</ul></div>
    ${connProbe(r.net)}`;
}

async function runConnCheck(id) {
  S.conn = { vm: id, busy: true, report: S.conn && S.conn.vm === id ? S.conn.report : null, err: '' };
  render();
  try {
    const report = await invoke('check_connection', { id });
    if (S.conn && S.conn.vm === id) Object.assign(S.conn, { report, err: '' });
  } catch (e) {
    if (S.conn && S.conn.vm === id) S.conn.err = parseErr(e).msg;
  }
  if (S.conn && S.conn.vm === id) S.conn.busy = false;
  render();
}

// The console's button under the selected VM.
function connCheckButton(vm) {
  return `<button class="btn" data-act="conn-check" data-id="${esc(vm.id)}">${I.search}${t('conn.check')}</button>`;
}

Object.assign(VIEWS, { net: vNet });
Object.assign(ACT, {
  'conn-check'(ds) {
    if (!ds.id) return;
    S.view = 'net';
    runConnCheck(ds.id);
  },
  'conn-back'() {
    S.view = 'dash';
    render();
  },
  async 'conn-copy-rule'() {
    const rule = S.conn && S.conn.report && S.conn.report.net ? S.conn.report.net.rule : '';
    try {
      await navigator.clipboard.writeText(rule);
      toast(t('nc.copied'));
    } catch (e) {
      toast(t('nc.copy_failed'));
    }
  },
});
