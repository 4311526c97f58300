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

// A country or region code as the page's language names it ("US" as "美国"); empty
// for "ZZ" (the code for an unknown place) and for codes without a name.
function placeName(code) {
  const c = String(code || '').toUpperCase();
  if (!c || c === 'ZZ') return '';
  try {
    return new Intl.DisplayNames([curLang() === 'en' ? 'en' : 'zh-CN'], { type: 'region', fallback: 'none' }).of(c) || '';
  } catch (e) {
    return '';
  }
}

// An address with where it is, as a sentence: "出口 IP 是 1.2.3.4（美国）。".
function addressText(key, ip, country) {
  const place = placeName(country);
  return t(place ? key + '_at' : key, { ip: esc(ip), place: esc(place) });
}

// What one link's data says, as a sentence.
function connDetail(it) {
  const d = it.data || {};
  if (it.id === 'forwarder' && d.port !== undefined) {
    return t('conn.fwd_data', { port: esc(d.port), active: esc(d.active), accepted: esc(d.accepted), failed: esc(d.failed) });
  }
  if (it.id === 'gateway' && d.ms !== undefined) return t('conn.gw_ms', { ms: esc(d.ms) });
  if (it.id === 'vpn' && d.state) {
    return hasText('conn.vpn.' + d.state) ? t('conn.vpn.' + d.state) : t('conn.vpn.other', { state: esc(d.state) });
  }
  if (it.id === 'exit' && d.ip) return addressText('conn.exit_ip', d.ip, d.country);
  if (it.id === 'agent' && d.code) {
    const said = hasText('conn.agent.' + d.code) ? t('conn.agent.' + d.code) : t('conn.agent.other', { code: esc(d.code) });
    return said + (d.stage ? t('conn.agent_stage', { stage: esc(d.stage) }) : '');
  }
  if (it.id === 'agent' && d.stage) return t('conn.agent_ok', { stage: esc(d.stage) });
  return '';
}

// One link of the VM's path.
function connItem(it) {
  const hint = it.hint ? `<div class="conn-hint">${textOr('conn.hint.' + it.hint, 'conn.hint.export_diag')}</div>` : '';
  return `<li class="check ${esc(it.level)}" data-item="${esc(it.id)}">${levelMark(it.level)}<div>
    <b>${textOr('conn.item.' + it.id, 'conn.item.other')}</b><span>${connDetail(it)}</span>${hint}</div></li>`;
}

// The stops of the chain from this Mac to the exit: [name, what is known of it].
function chainStops(chain, net) {
  const c = chain || {};
  const route = c.route ? t('chain.route.' + c.route) : t('chain.route.none');
  const gateway = c.gw_region || (net && net.gw) || '';
  const stops = [
    [t('chain.mac'), c.host_ip ? addressText('chain.mac_ip', c.host_ip, c.host_country) : t('chain.mac_unknown')],
    [t('chain.entry'), c.via_proxy ? t('chain.via_proxy') : route],
    [t('chain.gateway'), gateway ? t('chain.gw_at', { where: esc(gateway) }) : t('chain.gw_unknown')],
    [t('chain.exit'), c.exit_ip ? addressText('chain.exit_ip', c.exit_ip, c.exit_country) : t('chain.exit_unknown')],
  ];
  return stops;
}

// The chain from this Mac to the exit, one stop after the other.
function connChain(chain, net) {
  return `<ol class="chain">${chainStops(chain, net).map(([k, v]) => `<li><b>${k}</b><span>${v}</span></li>`).join('')}</ol>`;
}

const PLAIN_MARK = { ok: '✓', warn: '!', fail: '✗' };

// The report as plain text: the overall verdict, the chain, then one line a link with
// its advice. This is what a report sent elsewhere says (the Feishu relay's check).
function connText(r) {
  if (!r) return '';
  // The page's texts are markup with the backend's values escaped: read them as text.
  const plain = (html) => new DOMParser().parseFromString(`<p>${html}</p>`, 'text/html').body.textContent.replace(/\s+/g, ' ').trim();
  const colon = curLang() === 'en' ? ': ' : '：';
  const items = (r.items || []).slice().sort((a, b) => CONN_ITEMS.indexOf(a.id) - CONN_ITEMS.indexOf(b.id));
  const lines = [plain(textOr('conn.overall.' + r.overall, 'conn.overall.fail'))];
  for (const [k, v] of chainStops(r.chain, r.net)) lines.push(plain(k) + colon + plain(v));
  for (const it of items) {
    const detail = plain(connDetail(it));
    lines.push(`${PLAIN_MARK[it.level] || '–'} ${plain(textOr('conn.item.' + it.id, 'conn.item.other'))}${detail ? colon + detail : ''}`);
    if (it.hint) lines.push('  ' + plain(textOr('conn.hint.' + it.hint, 'conn.hint.export_diag')));
  }
  return lines.join('\n');
}

// Signs of a proxy program on this Mac: one that runs, a TUN interface, the system
// proxy or fake-IP answers pointing at it, or its ports open.
function proxyFound(p) {
  return !!(p.app || p.tun || p.fake_ip || p.sys_proxy === 'local' || (Array.isArray(p.ports) && p.ports.length));
}

// The probe's advice when its findings bear it out: the direct rule for a proxy
// program is advised only when one was found, or a connection was seen taken over.
function probeAdvice(net) {
  if (net.advice !== 'proxy_rule') return net.advice || '';
  const tcp = (net.hops || []).find((h) => h.id === 'tcp');
  return proxyFound(net.proxy || {}) || (tcp && tcp.code === 'intercepted') ? 'proxy_rule' : '';
}

// One step of the probe as a sentence: the step's own text for its outcome, with the
// time it took.
function hopText(h) {
  const said = textOr(`nc.say.${h.id}.${h.code}`, 'nc.say.' + (h.level === 'fail' ? 'fail' : 'other'));
  return said + (typeof h.ms === 'number' ? t('nc.took', { ms: h.ms }) : '') + t('nc.stop');
}

// The host probe: its steps, what the Mac runs, the advice and the rule.
function connProbe(net) {
  if (!net) return '';
  const hops = (net.hops || []).map((h) => `<li class="check ${esc(h.level)}" data-hop="${esc(h.id)}">${levelMark(h.level)}<div><b>${textOr('nc.hop.' + h.id, 'nc.hop.other')}</b>
      <span>${esc(hopText(h))}</span></div></li>`).join('');
  const p = net.proxy || {};
  const env = [];
  if (p.app) env.push(t('nc.app', { app: esc(p.app) }));
  if (p.tun) env.push(t('nc.tun', { tun: esc(p.tun) }));
  if (p.sys_proxy && p.sys_proxy !== 'none') env.push(textOr('nc.sys.' + p.sys_proxy, 'nc.sys.other'));
  if (p.fake_ip) env.push(t('nc.fake_ip'));
  if (Array.isArray(p.ports) && p.ports.length) env.push(t('nc.ports', { ports: esc(p.ports.join(', ')) }));
  const tcp = (net.hops || []).find((h) => h.id === 'tcp');
  const sep = curLang() === 'en' ? ' ' : '';
  const found = env.length ? env.join(sep) : tcp && tcp.code === 'intercepted' ? t('nc.unnamed') : t('nc.clean');
  const shown = probeAdvice(net);
  const advice = shown ? `<p class="advice" data-advice="${esc(shown)}">${textOr('nc.advice.' + shown, 'nc.advice.other')}</p>` : '';
  const rule = net.rule && (shown === 'proxy_rule' || shown === 'fake_ip_filter' || proxyFound(p))
    ? `<div class="rule"><div class="rule-head"><span>${t('nc.rule', { kind: esc(net.rule_kind) })}</span>
        <button class="btn ghost" data-act="conn-copy-rule">${I.copy}${t('nc.copy')}</button></div><pre class="mono">${esc(net.rule)}</pre></div>`
    : '';
  return `<div class="card conn-probe"><h2>${t('nc.title')}</h2><ul class="checks">${hops}</ul>
    <p class="muted">${found}</p>${advice}${rule}</div>`;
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
