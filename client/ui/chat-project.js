// The chat's project settings (permission rules, MCP servers, memory), the usage
// dialog, the chat items of the settings page and the chat card on the console.
'use strict';

const PROJ_TABS = ['rules', 'mcp', 'memo'];
const RULE_SCOPES = ['local', 'project', 'user'];
const USAGE_DAYS = 30;
const AUTO_RETRY_MS = 30000;

/* ---------- the project settings dialog ---------- */

function projFolder() {
  if (!C.cur) return { cwd: '', name: '' };
  const s = sessOf(C.cur);
  const row = chatRow(C.cur);
  const cwd = (row && row.cwd) || (s.opts && s.opts.cwd) || '';
  return { cwd, name: (row && row.project) || cwd.split('/').filter(Boolean).pop() || '' };
}

function chatProjOpen(tab, wide) {
  const f = wide ? { cwd: '', name: '' } : projFolder();
  const sid = wide ? '' : C.cur;
  const d = { type: 'chatProj', sid, cwd: f.cwd, name: f.name, tab: tab || 'rules', data: null, err: '', memo: {}, open: '',
    mName: '', mType: 'stdio', mTarget: '', mScope: sid ? 'local' : 'user', busy: false };
  C.menu = '';
  openDialog(d);
  projLoad(d);
}

function chatOpenMemory() {
  chatProjOpen('memo');
}

async function projLoad(d) {
  try {
    const r = await cinv('chat_x', { op: 'proj', arg: { cwd: d.cwd } });
    if (S.dialog !== d) return;
    d.data = (Array.isArray(r) ? r[0] : r) || {};
    if (!d.data.cwd) d.cwd = '';
    d.err = '';
  } catch (e) {
    if (S.dialog !== d) return;
    d.err = errText(e);
  }
  render();
}

// Applies one change through the agent; true when it went through.
async function chatProjSet(change, done) {
  const d = S.dialog;
  if (!d || d.type !== 'chatProj') return false;
  d.busy = true;
  render();
  let ok = false;
  try {
    await cinv('chat_x', { op: 'proj_set', arg: Object.assign({ cwd: d.cwd }, change) });
    if (done) toast(done);
    ok = true;
    if (S.dialog === d) await projLoad(d);
  } catch (e) {
    toast(errText(e));
  }
  d.busy = false;
  render();
  return ok;
}

function projPath(d, p) {
  const path = String(p || '');
  if (d.cwd && path.startsWith(d.cwd.replace(/\/$/, '') + '/')) return path.slice(d.cwd.replace(/\/$/, '').length + 1);
  return path.replace(/^\/home\/[^/]+(?=\/|$)/, '~');
}

function rulesTab(d) {
  const rules = Array.isArray(d.data.rules) ? d.data.rules : [];
  const blocks = RULE_SCOPES.map((sc) => rules.find((r) => r && r.scope === sc)).filter(Boolean).map((r) => {
    const rows = ['allow', 'ask', 'deny'].flatMap((list) => (Array.isArray(r[list]) ? r[list] : []).map((rule) => `<div class="cm-pj-row"><span class="tag ${list}">${esc(t('chat.pj_' + list))}</span><code>${esc(rule)}</code><button class="btn sm" data-act="chat-pj-rule-rm" data-scope="${esc(r.scope)}" data-list="${list}" data-rule="${esc(rule)}"${d.busy ? ' disabled' : ''}>${esc(t('chat.pj_del'))}</button></div>`)).join('');
    return `<div class="cm-pj-sec"><div class="cm-pj-h"><b>${esc(t('chat.pj_sc_' + r.scope))}</b><span class="muted">${esc(projPath(d, r.path))}</span></div>${rows || `<p class="muted">${esc(t('chat.pj_norules'))}</p>`}</div>`;
  }).join('');
  return `<p class="muted">${esc(t('chat.pj_rules_note'))}</p>${blocks}`;
}

function mcpTab(d) {
  const list = Array.isArray(d.data.mcp) ? d.data.mcp : [];
  const live = d.sid && C.sess[d.sid] ? C.sess[d.sid].mcp || [] : [];
  const rows = list.map((m) => {
    let st = '';
    if (d.sid) {
      const l = live.find((x) => x && x.name === m.name);
      const status = l ? ({ connected: 'ok', failed: 'fail', 'needs-auth': 'auth' }[l.status] || 'wait') : 'none';
      st = `<span class="cm-mcp-st ${status}" title="${esc(t('chat.mcp_' + status))}"></span>`;
    }
    return `<div class="cm-pj-row">${st}<b>${esc(m.name)}</b><code class="cm-pj-t">${esc(m.target)}</code><span class="tag">${esc(t('chat.pj_sc_' + m.scope))}</span><button class="btn sm" data-act="chat-pj-mcp-rm" data-scope="${esc(m.scope)}" data-name="${esc(m.name)}"${d.busy ? ' disabled' : ''}>${esc(t('chat.pj_del'))}</button></div>`;
  }).join('') || `<p class="muted">${esc(t('chat.mcp_empty'))}</p>`;
  const seg = (field, cur, opts) => `<div class="seg small">${opts.map(([v, label, off]) => `<button data-act="chat-pj-pick" data-f="${field}" data-v="${v}" class="${cur === v ? 'on' : ''}"${off ? ' disabled' : ''}>${esc(label)}</button>`).join('')}</div>`;
  const noDir = !d.cwd;
  const can = d.mName.trim() && d.mTarget.trim() && !d.busy;
  const form = `<div class="cm-pj-form">
    <label class="field"><span>${esc(t('chat.mcp_name'))}</span><input id="cm-mcp-name" maxlength="64" placeholder="github" data-dlg="mName" value="${esc(d.mName)}"></label>
    <div class="field"><span>${esc(t('chat.mcp_type'))}</span>${seg('mType', d.mType, [['stdio', t('chat.mcp_stdio')], ['http', t('chat.mcp_http')]])}</div>
    <label class="field"><input id="cm-mcp-target" placeholder="${esc(d.mType === 'http' ? 'https://…/mcp' : 'npx -y @modelcontextprotocol/server-github')}" data-dlg="mTarget" value="${esc(d.mTarget)}"></label>
    <div class="field"><span>${esc(t('chat.mcp_scope'))}</span>${seg('mScope', d.mScope, [['local', t('chat.pj_sc_local'), noDir], ['project', t('chat.pj_sc_project'), noDir], ['user', t('chat.pj_sc_user')]])}</div>
    <button class="btn primary" data-act="chat-pj-mcp-add"${can ? '' : ' disabled'}>${esc(t('chat.mcp_add'))}</button></div>`;
  return `<p class="muted">${esc(t('chat.mcp_note'))}</p>${rows}${form}`;
}

function memEditor(d, key, text, cut) {
  const cur = d.memo[key] !== undefined ? d.memo[key] : text;
  const same = cur === text;
  return `<div class="cm-pj-ed">${cut ? `<p class="err-line">${esc(t('chat.mem_cut'))}</p>` : ''}<textarea rows="10" data-memo="${esc(key)}"${cut ? ' readonly' : ''}>${esc(cur)}</textarea>
    <div class="cm-row"><button class="btn" data-act="chat-pj-ed-cancel">${esc(t('common.cancel'))}</button><button class="btn primary" data-act="chat-pj-ed-save"${d.busy || cut || same ? ' disabled' : ''}>${esc(t('chat.pr_keep'))}</button></div></div>`;
}

function memoTab(d) {
  const a = d.data.auto || {};
  const on = d.cwd ? !!a.on : !!a.user;
  const sw = `<button class="switch${on ? ' on' : ''}" role="switch" aria-checked="${on}" data-act="chat-pj-auto" data-scope="${d.cwd ? 'local' : 'user'}"${d.busy ? ' disabled' : ''}><i></i></button>`;
  let auto = `<div class="cm-pj-h"><b>${esc(t('chat.mem_auto'))}</b></div>`;
  auto += d.cwd
    ? `<div class="cm-pj-row"><span>${esc(t('chat.mem_here'))}</span>${sw}</div><p class="muted">${esc(t('chat.mem_here_p'))} <code>${esc(projPath(d, a.dir))}</code></p>`
    : `<div class="cm-pj-row"><span>${esc(t('chat.mem_all'))}</span>${sw}</div><p class="muted">${esc(t('chat.mem_all_p'))}</p>`;
  const items = Array.isArray(a.items) ? a.items : [];
  if (!on) auto += `<p class="muted">${esc(t('chat.mem_off'))}</p>`;
  else if (!items.length) auto += `<p class="muted">${esc(t('chat.mem_none'))}</p>`;
  else {
    const home = C.status && C.status.home;
    if (d.cwd && home && d.cwd.replace(/\/$/, '') === home.replace(/\/$/, '')) auto += `<p class="warnbox">${esc(t('chat.mem_home'))}</p>`;
    auto += items.map((m) => {
      const key = 'm:' + m.file;
      const type = ['user', 'feedback', 'project', 'reference'].includes(m.type) ? t('chat.mem_t_' + m.type) : m.type || '—';
      const day = m.mtime ? new Date(m.mtime * 1000) : null;
      const when = day ? (curLang() === 'en' ? day.toLocaleDateString('en', { month: 'short', day: 'numeric' }) : `${day.getMonth() + 1}月${day.getDate()}日`) : '';
      return `<div class="cm-pj-item"><div class="cm-pj-row"><span class="tag">${esc(type)}</span><span class="cm-pj-t">${esc(m.desc || m.name)}</span><span class="muted">${esc(m.file)} · ${esc(when)}</span>
        <button class="btn sm" data-act="chat-pj-ed" data-k="${esc(key)}">${esc(t('chat.mem_edit'))}</button><button class="btn sm" data-act="chat-pj-mem-rm" data-file="${esc(m.file)}"${d.busy ? ' disabled' : ''}>${esc(t('chat.pj_del'))}</button></div>
        ${d.open === key ? memEditor(d, key, String(m.text || ''), !!m.cut) : ''}</div>`;
    }).join('');
    auto += `<div class="cm-pj-row muted">${esc(t('chat.mem_count', { n: items.length, l: a.index || 0 }))}<button class="btn sm danger" data-act="chat-pj-clear"${d.busy ? ' disabled' : ''}>${esc(t('chat.mem_clear'))}</button></div>`;
  }
  const memo = (Array.isArray(d.data.memo) ? d.data.memo : []).map((f) => {
    const key = 'c:' + f.path;
    const wide = f.exists && f.wide ? `<span class="tag">${esc(t('chat.memo_wide'))}</span>` : '';
    return `<div class="cm-pj-item"><div class="cm-pj-row"><b>${esc(t('chat.memo_sc_' + f.scope))}</b><span class="cm-pj-t muted">${esc(projPath(d, f.path))}</span>${wide}<span class="muted">${esc(f.exists ? t('chat.lines', { n: f.lines || 0 }) : t('chat.memo_none'))}</span>
      <button class="btn sm" data-act="chat-pj-ed" data-k="${esc(key)}">${esc(t('chat.mem_edit'))}</button></div>${d.open === key ? memEditor(d, key, String(f.text || ''), !!f.cut) : ''}</div>`;
  }).join('');
  return `<p class="muted">${esc(t('chat.memo_note'))}</p><div class="cm-pj-sec">${auto}</div><div class="cm-pj-sec"><div class="cm-pj-h"><b>CLAUDE.md</b><span class="muted">${esc(t('chat.memo_order'))}</span></div>${memo}</div>`;
}

// The confirmation of clearing the auto memory, drawn in the settings dialog's place.
function memClearHtml(d) {
  const a = (d.data && d.data.auto) || {};
  const n = Array.isArray(a.items) ? a.items.length : 0;
  return `<h3 id="dt">${esc(t('chat.mem_clear_t'))}</h3><p>${esc(t('chat.mem_clear_p', { n }))}</p>${a.dir ? `<p><code>${esc(projPath(d, a.dir))}</code></p>` : ''}
    ${acts('', `<button class="btn" data-act="chat-pj-clear-no" data-focus>${t('common.cancel')}</button><button class="btn danger" data-act="chat-pj-clear-go"${d.busy ? ' disabled' : ''}>${esc(t('chat.mem_clear_go'))}</button>`)}`;
}

Object.assign(DIALOGS, {
  chatProj(d) {
    const title = d.cwd ? t('chat.pj_title', { p: d.name || d.cwd.split('/').filter(Boolean).pop() || d.cwd }) : t('chat.pj_title_all');
    const tabs = `<div class="seg small cm-pj-tabs">${PROJ_TABS.map((k) => `<button data-act="chat-pj-tab" data-v="${k}" class="${d.tab === k ? 'on' : ''}">${esc(t('chat.pj_tab_' + k))}</button>`).join('')}</div>`;
    if (d.clear) return memClearHtml(d);
    let body;
    if (d.err && !d.data) body = `<div class="box warnbox">${esc(d.err)}</div>`;
    else if (!d.data) body = `<p class="muted">${I.spin}</p>`;
    else body = d.tab === 'mcp' ? mcpTab(d) : d.tab === 'memo' ? memoTab(d) : rulesTab(d);
    return `<h3 id="dt">${esc(title)}</h3>${tabs}<div class="cm-pj-body">${body}</div>${acts('', `<button class="btn" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
  },
  chatUsage(d) {
    let body;
    if (d.err) body = `<div class="box warnbox">${esc(d.err)}</div>`;
    else if (!d.rows) body = `<p class="muted">${I.spin}</p>`;
    else body = usageBody(usageAgg(d.rows, d.sid));
    return `<h3 id="dt">${t('chat.u_title')}</h3>${body}<p class="muted">${esc(t('chat.u_note'))}</p>${acts('', `<button class="btn" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
  },
});

document.addEventListener('input', (e) => {
  const d = S.dialog;
  const el = e.target;
  if (!d || d.type !== 'chatProj' || !el.dataset) return;
  if (el.dataset.memo !== undefined) {
    d.memo[el.dataset.memo] = el.value;
    const btn = document.querySelector('[data-act=chat-pj-ed-save]');
    if (btn) btn.disabled = d.busy || el.readOnly || el.value === el.defaultValue;
  } else if (el.dataset.dlg === 'mName' || el.dataset.dlg === 'mTarget') {
    const btn = document.querySelector('[data-act=chat-pj-mcp-add]');
    if (btn) btn.disabled = !(String(d.mName).trim() && String(d.mTarget).trim()) || d.busy;
  }
});

/* ---------- usage ---------- */

const usageTotal = (r) => (Number(r.i) || 0) + (Number(r.o) || 0) + (Number(r.cr) || 0) + (Number(r.cw) || 0);

function dayKey(d) {
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

// Sums the rows into tiles, 30 day bars and tables by project and model.
function usageAgg(rows, sid) {
  const zero = () => ({ i: 0, o: 0, cr: 0, cw: 0, n: 0 });
  const add = (a, r) => {
    for (const k of ['i', 'o', 'cr', 'cw', 'n']) a[k] += Number(r[k]) || 0;
  };
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const days = [];
  for (let k = USAGE_DAYS - 1; k >= 0; k--) {
    const d = new Date(today);
    d.setDate(today.getDate() - k);
    days.push({ key: dayKey(d), date: d, sum: zero() });
  }
  const byDay = new Map(days.map((d, i) => [d.key, i]));
  const out = { sess: zero(), today: zero(), week: zero(), month: zero(), days, proj: new Map(), model: new Map(), hasSess: !!sid };
  for (const r of Array.isArray(rows) ? rows : []) {
    if (!r || typeof r.h !== 'string') continue;
    if (sid && r.s === sid) add(out.sess, r);
    const at = new Date(r.h + ':00:00Z');
    if (Number.isNaN(at.getTime())) continue;
    const i = byDay.get(dayKey(at));
    if (i === undefined) continue;
    add(days[i].sum, r);
    add(out.month, r);
    if (i >= USAGE_DAYS - 7) add(out.week, r);
    if (i === USAGE_DAYS - 1) add(out.today, r);
    const p = r.p || '~';
    if (!out.proj.has(p)) out.proj.set(p, zero());
    add(out.proj.get(p), r);
    const m = modelLabel({ model: r.m || '' });
    if (!out.model.has(m)) out.model.set(m, zero());
    add(out.model.get(m), r);
  }
  return out;
}

function usageBody(u) {
  const tile = (key, a) => `<div class="cm-u-tile"><small class="muted">${esc(t(key))}</small><b>${esc(fmtTok(usageTotal(a)))}</b>
    <small>${esc(t('chat.u_in', { n: fmtTok(a.i + a.cw) }))}</small><small>${esc(t('chat.u_out', { n: fmtTok(a.o) }))}</small><small>${esc(t('chat.u_cache', { n: fmtTok(a.cr) }))}</small></div>`;
  const tiles = (u.hasSess ? tile('chat.u_sess', u.sess) : '') + tile('chat.u_today', u.today) + tile('chat.u_week', u.week) + tile('chat.u_month', u.month);
  const max = Math.max(0, ...u.days.map((d) => usageTotal(d.sum)));
  const bars = u.days.map((d, i) => {
    const n = usageTotal(d.sum);
    const h = n && max ? Math.max(3, Math.round((n / max) * 100)) : 0;
    return `<i class="${i === u.days.length - 1 ? 'today' : ''}" style="height:${h}%" title="${esc(`${d.date.getMonth() + 1}/${d.date.getDate()} · ${fmtTok(n)}`)}"></i>`;
  }).join('');
  const table = (key, map) => {
    const list = [...map.entries()].sort((a, b) => usageTotal(b[1]) - usageTotal(a[1])).slice(0, 8);
    const rows = list.length
      ? list.map(([name, a]) => `<tr><td>${esc(name)}</td><td>${esc(fmtTok(usageTotal(a)))}</td><td>${a.n}</td></tr>`).join('')
      : `<tr><td colspan="3" class="muted">${esc(t('chat.u_none'))}</td></tr>`;
    return `<div class="cm-u-tab"><b>${esc(t(key))}</b><table><thead><tr><th></th><th>tokens</th><th>${esc(t('chat.u_replies'))}</th></tr></thead><tbody>${rows}</tbody></table></div>`;
  };
  return `<div class="cm-u-tiles">${tiles}</div><div class="cm-u-chart-h"><b>${esc(t('chat.u_chart'))}</b><span class="muted">${esc(t('chat.u_max', { n: fmtTok(max) }))}</span></div>
    <div class="cm-u-chart">${bars}</div><div class="cm-u-tabs">${table('chat.u_by_proj', u.proj)}${table('chat.u_by_model', u.model)}</div>`;
}

async function chatUsageOpen(wide) {
  C.menu = '';
  const d = { type: 'chatUsage', sid: wide ? '' : C.cur, rows: null, err: '' };
  openDialog(d);
  try {
    const r = await cinv('chat_x', { op: 'usage', arg: { days: 31 } });
    if (S.dialog !== d) return;
    d.rows = Array.isArray(r) ? r : [];
  } catch (e) {
    if (S.dialog !== d) return;
    d.err = errText(e);
  }
  render();
}

// Entries of the open session's menu.
function projMenuItems() {
  return keyItem('chat-pj-open', 's', t('chat.sm_proj')) + keyItem('chat-u-open', 'u', t('chat.sm_usage'));
}

/* ---------- the settings page and the console ---------- */

const chatAuto = { vm: '', on: null, at: 0, busy: false };

function chatSetVm() {
  return C.vm || ((S.vms.vms || [])[0] || {}).id || '';
}

async function chatAutoRead() {
  const vm = chatSetVm();
  if (!vm || chatAuto.busy || (chatAuto.vm === vm && (chatAuto.on !== null || Date.now() - chatAuto.at < AUTO_RETRY_MS))) return;
  chatAuto.busy = true;
  chatAuto.vm = vm;
  chatAuto.at = Date.now();
  try {
    const r = await invoke('chat_x', { id: vm, op: 'proj', arg: { cwd: '' } });
    const data = (Array.isArray(r) ? r[0] : r) || {};
    chatAuto.on = !!(data.auto && data.auto.user);
  } catch (e) {
    chatAuto.on = null;
  }
  chatAuto.busy = false;
  render();
}

function chatSetItems() {
  const vm = (S.vms.vms || []).find((v) => v.id === chatSetVm());
  if (!vm) return [];
  if (vm.state === 'running') chatAutoRead();
  const sw = (on, act, attrs, label, dis) => `<button class="switch${on ? ' on' : ''}" role="switch" aria-checked="${!!on}" aria-label="${esc(label)}" data-act="${act}"${attrs}${dis ? ' disabled' : ''}><i></i></button>`;
  const pref = (k, title, desc, c) => ({ g: c === 'notify' ? 'notify' : 'chat', c, kw: 'set.kw_chat', title: esc(title), desc: esc(desc),
    ctl: sw(C.prefs[k], 'chat-set-pref', ` data-k="${k}"`, title) });
  const seg = (act, cur, list) => `<div class="seg small">${list.map(([v, label]) => `<button data-act="${act}" data-v="${v}" class="${cur === v ? 'on' : ''}">${esc(label)}</button>`).join('')}</div>`;
  const login = !C.status || C.vm !== vm.id ? t('chat.set_login_unk') : C.status.logged_in ? t('chat.set_login_ok') : t('chat.set_login_no');
  const open = (act) => `<button class="btn" data-act="${act}">${esc(t('chat.set_open'))}</button>`;
  return [
    { g: 'chat', c: 'defaults', kw: 'set.kw_chat', title: esc(t('chat.set_model')), desc: esc(t('chat.set_model_p')),
      ctl: seg('chat-set-model', C.prefs.model, CHAT_MODELS) + seg('chat-set-effort', C.prefs.effort, CHAT_EFFORTS) },
    { g: 'chat', c: 'defaults', kw: 'set.kw_chat', title: esc(t('chat.set_mode')), desc: esc(t('chat.set_mode_p')),
      ctl: seg('chat-set-mode', C.prefs.mode, MODES.map((m) => [m, t('chat.mode_' + m)])) },
    pref('thinking', t('chat.set_think'), t('chat.set_think_p'), 'defaults'),
    pref('enter', t('chat.set_enter'), t('chat.set_enter_p', { m: IS_MAC ? '⌘' : 'Ctrl' }), 'defaults'),
    { g: 'chat', c: 'cc', kw: 'set.kw_chat', title: esc(t('chat.set_where')), desc: '',
      ctl: `<button class="btn" data-act="hostx-open" data-id="${esc(vm.id)}">${esc(t('chat.set_where_b', { name: vm.name || vm.id }))}</button>` },
    { g: 'chat', c: 'cc', kw: 'set.kw_chat', title: esc(t('chat.set_login')), desc: `${esc(vm.name || vm.id)} · ${esc(login)}`,
      ctl: `<button class="btn" data-act="chat-set-relogin" data-id="${esc(vm.id)}">${esc(t('chat.set_relogin'))}</button>` },
    { g: 'chat', c: 'cc', kw: 'set.kw_chat', title: esc(t('chat.mem_auto')), desc: esc(t(chatAuto.on === null ? 'chat.set_auto_unk' : 'chat.set_auto_p')),
      ctl: sw(chatAuto.on, 'chat-set-auto', '', t('chat.mem_auto'), chatAuto.on === null) },
    { g: 'chat', c: 'cc', kw: 'set.kw_chat', title: esc(t('chat.set_proj')), desc: esc(t('chat.set_proj_p')), ctl: open('chat-set-proj') },
    { g: 'chat', c: 'cc', kw: 'set.kw_chat', title: esc(t('chat.u_title')), desc: esc(t('chat.set_usage_p')), ctl: open('chat-set-usage') },
    pref('n_ask', t('chat.set_n_ask'), t('chat.set_n_ask_p'), 'notify'),
    pref('n_done', t('chat.set_n_done'), t('chat.set_n_done_p'), 'notify'),
    pref('n_err', t('chat.set_n_err'), t('chat.set_n_err_p'), 'notify'),
    pref('n_sound', t('chat.set_n_sound'), t('chat.set_n_sound_p'), 'notify'),
  ];
}

// The chat card of the console.
function chatEntry() {
  let line = t('chat.entry_p');
  if (C.vm && C.list.length) {
    const r = C.list[0];
    const st = (C.states[r.id] && C.states[r.id].state) || r.state;
    line = t('chat.entry_last', { t: r.title || t('chat.new_title') }) + (st === 'waiting' ? ` · ${t('chat.st_waiting')}` : '');
  }
  return `<div class="card cm-entry"><div><b>${esc(t('chat.entry_t'))}</b><p class="muted">${esc(line)}</p></div><button class="btn" data-act="nav" data-key="chat" aria-label="${esc(t('chat.entry_open'))}">${esc(t('chat.set_open'))}</button></div>`;
}

/* ---------- actions ---------- */

function chatOnVm(fn) {
  const vm = chatSetVm();
  if (vm !== C.vm) chatSwitchVm(vm);
  fn();
}

Object.assign(ACT, {
  'chat-pj-open'() {
    chatProjOpen('rules');
  },
  'chat-u-open'() {
    chatUsageOpen(false);
  },
  'chat-pj-tab'(ds) {
    S.dialog.tab = ds.v;
    render();
  },
  'chat-pj-pick'(ds) {
    S.dialog[ds.f] = ds.v;
    render();
  },
  'chat-pj-rule-rm'(ds) {
    chatProjSet({ op: 'rule_rm', scope: ds.scope, list: ds.list, rule: ds.rule }, t('chat.pj_rule_gone'));
  },
  async 'chat-pj-mcp-add'() {
    const d = S.dialog;
    const name = String(d.mName).trim();
    const target = String(d.mTarget).trim();
    if (!name || !target) return;
    if (await chatProjSet({ op: 'mcp_add', scope: d.mScope, name, type: d.mType, target }, t('chat.mcp_added'))) {
      d.mName = '';
      d.mTarget = '';
      render();
    }
  },
  'chat-pj-mcp-rm'(ds) {
    chatProjSet({ op: 'mcp_rm', scope: ds.scope, name: ds.name }, t('chat.mcp_gone'));
  },
  'chat-pj-auto'(ds) {
    const d = S.dialog;
    const a = (d.data && d.data.auto) || {};
    const on = !(ds.scope === 'user' ? a.user : a.on);
    chatProjSet({ op: 'auto_set', scope: ds.scope, on }, '').then((ok) => {
      if (ok && ds.scope === 'user') chatAuto.on = on;
    });
  },
  'chat-pj-clear'() {
    S.dialog.clear = true;
    render();
  },
  'chat-pj-clear-no'() {
    S.dialog.clear = false;
    render();
  },
  async 'chat-pj-clear-go'() {
    const d = S.dialog;
    if (d.busy) return;
    await chatProjSet({ op: 'mem_clear' }, t('chat.mem_cleared'));
    d.clear = false;
    render();
  },
  'chat-pj-mem-rm'(ds) {
    chatProjSet({ op: 'mem_rm', file: ds.file }, t('chat.mem_gone'));
  },
  'chat-pj-ed'(ds) {
    S.dialog.open = S.dialog.open === ds.k ? '' : ds.k;
    render();
  },
  'chat-pj-ed-cancel'() {
    const d = S.dialog;
    delete d.memo[d.open];
    d.open = '';
    render();
  },
  async 'chat-pj-ed-save'() {
    const d = S.dialog;
    const key = d.open;
    const text = d.memo[key];
    if (text === undefined) return;
    const change = key.startsWith('c:') ? { op: 'memo_set', path: key.slice(2), text } : { op: 'mem_set', file: key.slice(2), text };
    if (await chatProjSet(change, t('chat.pr_kept'))) {
      delete d.memo[key];
      d.open = '';
      render();
    }
  },
  'chat-set-pref'(ds) {
    C.prefs[ds.k] = !C.prefs[ds.k];
    savePrefs();
    render();
  },
  'chat-set-model'(ds) {
    C.prefs.model = ds.v;
    savePrefs();
    render();
  },
  'chat-set-effort'(ds) {
    C.prefs.effort = ds.v;
    savePrefs();
    render();
  },
  'chat-set-mode'(ds) {
    if (ds.v === 'bypassPermissions') {
      chatPickMode(null, ds.v);
      return;
    }
    C.prefs.mode = ds.v;
    savePrefs();
    render();
  },
  async 'chat-set-relogin'(ds) {
    try {
      await invoke('hostx_open_terminal', { id: ds.id, dir: '' });
      toast(t('chat.term_opened'));
    } catch (e) {
      toast(errText(e));
    }
  },
  async 'chat-set-auto'() {
    const vm = chatSetVm();
    const on = !chatAuto.on;
    chatAuto.on = on;
    render();
    try {
      await invoke('chat_x', { id: vm, op: 'proj_set', arg: { cwd: '', op: 'auto_set', scope: 'user', on } });
    } catch (e) {
      chatAuto.on = !on;
      toast(errText(e));
      render();
    }
  },
  'chat-set-proj'() {
    chatOnVm(() => chatProjOpen('rules', true));
  },
  'chat-set-usage'() {
    chatOnVm(() => chatUsageOpen(true));
  },
});
