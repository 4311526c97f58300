// The chat sidebar: the session list (groups by time or project, the list bar and
// its filter, the row and project menus, renaming), its width and hiding, the VM
// button; the search dialog, the open session's menu with export, the shortcut
// list, and rewinding to a message.
'use strict';

const SIDE_SHOW = 5;
const GROUP_MAX = 200;
const SEARCH_WAIT_MS = 250;
const SEARCH_MAX = 40;
const SIDE_DAY_S = 86400;
const URGENT = { waiting: 4, error: 3, running: 2, starting: 2, retrying: 1 };
const SIDE_W = { def: 240, min: 200, max: 420, step: 16 };
const TITLE_MAX = 80;
// How long a started daemon may take to report its run.
const LIVE_WAIT_MS = 10000;

const sideKey = (r) => (C.prefs.sort === 'recent' ? r.mtime : r.ctime || r.mtime) || 0;
const sideState = (r) => (C.states[r.id] && C.states[r.id].state) || r.state || '';

// An idle session whose sub-agents still run: the agent's state says how many, or
// the open record has sub-tasks running.
function agentsRun(r, st) {
  if (st !== 'idle') return false;
  const x = C.states[r.id];
  if (x && Number(x.agents) > 0) return true;
  const s = C.sess[r.id];
  return !!s && Object.values(s.tasks || {}).some((k) => k && k.st === 'run');
}

function sideRow(r, inProj) {
  if (C.renaming && C.renaming.sid === r.id && C.renaming.at === 'row') {
    return `<div class="cm-row-s cm-rn-row">${renameField(r)}</div>`;
  }
  const st = sideState(r);
  const s = C.sess[r.id];
  const unread = st !== 'running' && !!(s && s.last) && C.seen[r.id] === undefined && C.cur !== r.id;
  let badge = '';
  if (st === 'waiting') badge = t('chat.st_waiting');
  else if (st === 'running' || st === 'starting') badge = t('chat.st_running');
  else if (st === 'retrying') badge = t('chat.st_retrying');
  else if (st === 'error') badge = t('chat.st_error');
  else if (agentsRun(r, st)) badge = t('chat.st_agents');
  else if (unread) badge = t('chat.st_done');
  const dot = st === 'waiting' ? 'wait' : badge && st !== 'error' && !unread ? 'run' : unread ? 'done' : '';
  const pin = !badge && r.pinned ? `<span class="cm-pin" aria-label="${esc(t('chat.pin'))}">📌</span>` : '';
  const sub = [inProj ? '' : r.project ? `<span class="cm-pchip">${esc(r.project)}</span>` : '', r.terminal ? esc(t('chat.from_term')) : ''].filter(Boolean).join(' ');
  const bold = unread || st === 'waiting' ? ' bold' : '';
  const open = C.menu === 'row' && C.rowMenu && C.rowMenu.sid === r.id;
  const more = `<button class="cm-row-b${open ? ' on' : ''}" data-act="chat-row-menu" data-sid="${esc(r.id)}" aria-label="${esc(t('chat.rm_menu'))}" aria-haspopup="menu" aria-expanded="${open}">⋯</button>`;
  return `<div class="cm-row-w"><button class="cm-row-s${C.cur === r.id ? ' on' : ''}${bold}" data-act="chat-open" data-sid="${esc(r.id)}" title="${esc(r.title || '')}"><span class="cm-dot ${dot}"></span><span class="cm-row-t">${esc(r.title || t('chat.new_title'))}</span>${badge ? `<span class="cm-badge">${esc(badge)}</span>` : pin}${sub ? `<span class="cm-row-p">${sub}</span>` : ''}</button>${more}</div>`;
}

function timeGroups(rows) {
  const mid = new Date();
  mid.setHours(0, 0, 0, 0);
  const m = mid.getTime() / 1000;
  const groups = [['chat.g_pinned', []], ['chat.g_today', []], ['chat.g_yday', []], ['chat.g_week', []], ['chat.g_older', []]];
  for (const r of rows) {
    const k = sideKey(r);
    const g = r.pinned ? 0 : k >= m ? 1 : k >= m - SIDE_DAY_S ? 2 : k >= m - 6 * SIDE_DAY_S ? 3 : 4;
    groups[g][1].push(r);
  }
  return groups.filter(([, list]) => list.length)
    .map(([key, list]) => `<div class="cm-gh">${esc(t(key))}</div>${list.slice(0, GROUP_MAX).map((r) => sideRow(r, false)).join('')}`).join('');
}

function projBlock(name, rows) {
  const folded = !!C.prefs.folded['p:' + name];
  let urgent = '';
  if (folded) {
    const top = rows.map(sideState).filter((st) => URGENT[st]).sort((a, b) => URGENT[b] - URGENT[a])[0];
    if (top) urgent = `<span class="cm-badge">${esc(t(top === 'starting' ? 'chat.st_running' : 'chat.st_' + top))}</span>`;
  }
  const add = name === '~' ? '' : `<button class="cm-proj-b" data-act="chat-proj-new" data-p="${esc(name)}" title="${esc(t('chat.pm_new'))}" aria-label="${esc(t('chat.pm_new'))}">+</button>`;
  const head = `<div class="cm-proj-h" data-p="${esc(name)}"><button class="cm-proj" data-act="chat-fold" data-p="${esc(name)}" aria-expanded="${!folded}">${I.folder}<span class="cm-row-t">${esc(name)}</span><span class="muted">${rows.length}</span>${urgent}</button>${add}<button class="cm-proj-b" data-act="chat-proj-menu" data-p="${esc(name)}" aria-label="${esc(t('chat.pm_menu'))}">⋯</button></div>`;
  if (folded) return `<div class="cm-pblock">${head}</div>`;
  const all = !!C.filter || !!C.prefs.more[name];
  let shown = all ? rows : rows.slice(0, SIDE_SHOW);
  if (!all && C.cur && !shown.some((r) => r.id === C.cur)) {
    const open = rows.find((r) => r.id === C.cur);
    if (open) shown = [...shown, open];
  }
  let more = '';
  if (rows.length > SIDE_SHOW && !C.filter) {
    more = `<button class="link cm-pmore" data-act="chat-pmore" data-p="${esc(name)}">${esc(C.prefs.more[name] ? t('chat.p_less') : t('chat.p_all', { n: rows.length }))}</button>`;
  }
  return `<div class="cm-pblock">${head}<div class="cm-prows">${shown.map((r) => sideRow(r, true)).join('')}${more}</div></div>`;
}

function projGroups(rows) {
  const by = new Map();
  for (const r of rows) {
    const p = r.project || '~';
    if (!by.has(p)) by.set(p, []);
    by.get(p).push(r);
  }
  const pinProj = Array.isArray(C.prefs.pinProj) ? C.prefs.pinProj : [];
  const keyOf = (list) => (C.prefs.sort === 'recent' ? Math.max(...list.map(sideKey)) : Math.min(...list.map(sideKey)));
  const names = [...by.keys()].sort((a, b) => keyOf(by.get(b)) - keyOf(by.get(a)));
  const pinnedRows = rows.filter((r) => r.pinned);
  const top = pinnedRows.map((r) => sideRow(r, false)).join('') + names.filter((n) => pinProj.includes(n)).map((n) => projBlock(n, by.get(n))).join('');
  const rest = names.filter((n) => !pinProj.includes(n)).map((n) => projBlock(n, by.get(n).filter((r) => !r.pinned))).join('');
  if (top && rest) return `<div class="cm-gh">${esc(t('chat.g_pinned'))}</div>${top}<div class="cm-gh">${esc(t('chat.g_projects'))}</div>${rest}`;
  return top + rest;
}

// A menu entry with the letter that triggers it while the menu is open.
function keyItem(act, key, text, attrs) {
  return `<button class="cm-mi" data-act="${act}"${attrs || ''} data-key="${key}"><kbd>${key.toUpperCase()}</kbd>${esc(text)}</button>`;
}

// A menu opened at the pointer, kept `room` px away from the window's right and bottom edges.
function pointerMenu(m, room, items) {
  const x = Math.max(0, Math.min(m.x, window.innerWidth - room));
  const y = Math.max(0, Math.min(m.y, window.innerHeight - room));
  return `<div class="cm-menu-w cm-rowmenu" style="left:${x}px;top:${y}px"><div class="cm-menu down" role="menu">${items}</div></div>`;
}

// The menu of a row, opened by a right click at the pointer or by the row's "⋯" below it.
function rowMenuHtml() {
  const m = C.rowMenu;
  if (!m || C.menu !== 'row') return '';
  const r = chatRow(m.sid);
  if (!r) return '';
  const sid = ` data-sid="${esc(r.id)}"`;
  return pointerMenu(m, 230, keyItem('chat-row-pin', 'p', t(r.pinned ? 'chat.rm_unpin' : 'chat.rm_pin'), sid)
    + keyItem('chat-rename', 'r', t('chat.rn'), sid + ' data-at="row"') + keyItem('chat-fork', 'f', t('chat.rm_fork'), sid)
    + keyItem('chat-row-arch', 'a', t(r.archived ? 'chat.rm_unarch' : 'chat.rm_arch'), sid) + keyItem('chat-row-del', 'd', t('chat.del_go'), sid));
}

// The menu of a project, from its "⋯" or a right click on its header.
function projMenuHtml() {
  const m = C.projMenu;
  if (!m || C.menu !== 'proj') return '';
  const p = ` data-p="${esc(m.p)}"`;
  const pinned = (C.prefs.pinProj || []).includes(m.p);
  return pointerMenu(m, 250, keyItem('chat-proj-pin', 'p', t(pinned ? 'chat.rm_unpin' : 'chat.pm_pin'), p)
    + (m.p === '~' ? '' : keyItem('chat-proj-new', 'n', t('chat.pm_new'), p)) + keyItem('chat-side-proj', 'v', t('chat.pm_only'), p)
    + keyItem('chat-proj-fold', 'c', t('chat.pm_fold'), ''));
}

document.addEventListener('contextmenu', (e) => {
  if (!chatShown() || !e.target.closest) return;
  const el = e.target.closest('.cm-row-s[data-sid], .cm-row-b[data-sid]');
  const proj = e.target.closest('.cm-proj-h[data-p]');
  if (!el && !proj) return;
  e.preventDefault();
  if (el) {
    C.rowMenu = { sid: el.dataset.sid, x: e.clientX, y: e.clientY };
    C.menu = 'row';
  } else {
    C.projMenu = { p: proj.dataset.p, x: e.clientX, y: e.clientY };
    C.menu = 'proj';
  }
  render();
});

/* ---------- renaming ---------- */

function renameField(r) {
  return `<input id="chat-rename" class="cm-rename" maxlength="${TITLE_MAX}" value="${esc(r.title || '')}" spellcheck="false" aria-label="${esc(t('chat.rn'))}">`;
}

// The open session's title in the header, or the rename field in its place.
function sessTitleHtml(row) {
  if (row && C.renaming && C.renaming.sid === row.id && C.renaming.at === 'head') return renameField(row);
  return `<b>${esc((row && row.title) || t('chat.new_title'))}</b>`;
}

function chatRenameStart(sid, at) {
  C.menu = '';
  if (!chatRow(sid)) return;
  C.renaming = { sid, at };
  render();
  const el = document.getElementById('chat-rename');
  if (el) {
    el.focus();
    el.select();
  }
}

// Enter keeps a non-empty trimmed title; blanks keep the old one.
async function chatRenameSave(value) {
  const m = C.renaming;
  C.renaming = null;
  const r = m && chatRow(m.sid);
  const title = String(value).trim().slice(0, TITLE_MAX);
  render();
  if (!r || !title || title === r.title) return;
  r.title = title;
  render();
  try {
    await cinv('chat_meta', { sid: r.id, meta: { title } });
  } catch (e) {
    toast(errText(e));
  }
}

document.addEventListener('keydown', (e) => {
  if (e.target.id !== 'chat-rename') return;
  if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    chatRenameSave(e.target.value);
  } else if (e.key === 'Escape') {
    e.preventDefault();
    e.stopImmediatePropagation();
    C.renaming = null;
    render();
  }
}, true);

document.addEventListener('focusout', (e) => {
  if (e.target.id !== 'chat-rename' || !C.renaming) return;
  C.renaming = null;
  render();
});

async function rowMeta(r, meta) {
  try {
    await cinv('chat_meta', { sid: r.id, meta });
  } catch (e) { /* the row keeps its value until the next list load */ }
}

// The rows of the sidebar under its list bar.
function sideListHtml() {
  const f = C.filter.toLowerCase();
  const match = (r) => !f || String(r.title || '').toLowerCase().includes(f) || String(r.project || '').toLowerCase().includes(f);
  if (C.arch) {
    const rows = C.list.filter((r) => r.archived && match(r)).sort((a, b) => b.mtime - a.mtime).slice(0, GROUP_MAX);
    if (!rows.length) return `<div class="cm-gh">${esc(t('chat.g_arch'))}</div><p class="muted cm-none">${esc(t('chat.arch_none'))}<br>${esc(t('chat.arch_none_p'))}</p>`;
    return `<div class="cm-gh">${esc(t('chat.g_arch'))}</div>${rows.map((r) => sideRow(r, false)).join('')}`;
  }
  const proj = C.prefs.proj && C.list.some((r) => r.project === C.prefs.proj) ? C.prefs.proj : '';
  const rows = C.list.filter((r) => !r.archived && match(r) && (!proj || r.project === proj)).sort((a, b) => sideKey(b) - sideKey(a));
  if (!rows.length) {
    if (f || proj) return `<p class="muted cm-none">${esc(t('chat.no_match'))}</p>`;
    return `<p class="muted cm-none">${esc(t('chat.no_sess'))}<br>${esc(t('chat.no_sess_p'))}</p>`;
  }
  if (proj) return rows.map((r) => sideRow(r, true)).join('');
  return C.prefs.group === 'project' ? projGroups(rows) : timeGroups(rows);
}

// The list bar, with "+" for a new session in the filtered project, and the filter field.
function sideBarHtml() {
  const proj = C.prefs.proj && C.list.some((r) => r.project === C.prefs.proj) ? C.prefs.proj : '';
  const filter = `<input id="chat-filter" class="cm-filter" type="search" placeholder="${esc(t('chat.filter_ph'))}" value="${esc(C.filter)}" spellcheck="false" aria-label="${esc(t('chat.filter_ph'))}">`;
  const add = proj && !C.arch && proj !== '~' ? `<button class="btn sm cm-lbar-add" data-act="chat-proj-new" data-p="${esc(proj)}" title="${esc(t('chat.pm_new'))}" aria-label="${esc(t('chat.pm_new'))}">+</button>` : '';
  return `<div class="cm-lbar-row">${listBarHtml(proj)}${add}</div>${filter}`;
}

function listBarHtml(proj) {
  const label = C.arch ? t('chat.g_arch') : proj || t('chat.all_proj');
  const btn = `<button class="btn sm cm-lbar" data-act="chat-menu" data-m="side">${esc(label)} ▾</button>`;
  if (C.menu !== 'side') return `<div class="cm-menu-w cm-lbar-w">${btn}</div>`;
  const counts = new Map();
  for (const r of C.list) if (!r.archived) counts.set(r.project || '~', (counts.get(r.project || '~') || 0) + 1);
  const top = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 12);
  const item = (act, attrs, text, on, small) => `<button class="cm-mi${on ? ' on' : ''}" data-act="${act}"${attrs}><span><b>${esc(text)}</b>${small ? `<small>${esc(small)}</small>` : ''}</span></button>`;
  const arch = C.list.filter((r) => r.archived).length;
  return `<div class="cm-menu-w cm-lbar-w">${btn}<div class="cm-menu down" role="menu">
    <div class="cm-ac-e muted">${esc(t('chat.lb_show'))}</div>${item('chat-side-proj', ' data-p=""', t('chat.all_proj'), !proj && !C.arch)}
    ${top.map(([p, n]) => item('chat-side-proj', ` data-p="${esc(p)}"`, p, proj === p && !C.arch, t('chat.n_sess', { n }))).join('')}
    ${item('chat-side-arch', '', t('chat.g_arch'), C.arch, t('chat.n_sess', { n: arch }))}
    <div class="cm-ac-e muted">${esc(t('chat.lb_group'))}</div>${item('chat-side-group', ' data-g="time"', t('chat.lb_time'), C.prefs.group !== 'project')}${item('chat-side-group', ' data-g="project"', t('chat.lb_proj'), C.prefs.group === 'project')}
    <div class="cm-ac-e muted">${esc(t('chat.lb_sort'))}</div>${item('chat-side-sort', ' data-s="created"', t('chat.lb_created'), C.prefs.sort !== 'recent', t('chat.lb_created_p'))}${item('chat-side-sort', ' data-s="recent"', t('chat.lb_recent'), C.prefs.sort === 'recent', t('chat.lb_recent_p'))}
  </div></div>`;
}

/* ---------- the sidebar's frame ---------- */

let sideDrag = null;

const sideClamp = (w) => Math.max(SIDE_W.min, Math.min(SIDE_W.max, Math.round(w)));
const sideWidth = () => (sideDrag ? sideDrag.now : sideClamp(Number(C.prefs.sideW) || SIDE_W.def));

// The sidebar's right edge: dragged, double-clicked back to the default, or moved by
// the arrow keys while focused.
function sideGripHtml() {
  const w = sideWidth();
  return `<div id="chat-grip" class="cm-grip" role="separator" tabindex="0" aria-orientation="vertical" aria-label="${esc(t('chat.side_w'))}" aria-valuemin="${SIDE_W.min}" aria-valuemax="${SIDE_W.max}" aria-valuenow="${w}"></div>`;
}

function sideToggleHtml() {
  const label = t(C.prefs.sideHide ? 'chat.side_show' : 'chat.side_hide');
  return `<button class="btn sm cm-side-t" data-act="chat-side-toggle" title="${esc(label)} (${IS_MAC ? '⌘' : 'Ctrl'}+B)" aria-label="${esc(label)}" aria-pressed="${!C.prefs.sideHide}">☰</button>`;
}

function chatSideToggle() {
  C.prefs.sideHide = !C.prefs.sideHide;
  C.menu = '';
  savePrefs();
  render();
}

function sideWidthSet(w, store) {
  C.prefs.sideW = w === SIDE_W.def ? 0 : w;
  if (store) savePrefs();
  render();
}

document.addEventListener('mousedown', (e) => {
  if (e.button !== 0 || !e.target.closest || !e.target.closest('.cm-grip')) return;
  e.preventDefault();
  sideDrag = { x: e.clientX, from: sideWidth(), now: sideWidth() };
});

document.addEventListener('mousemove', (e) => {
  if (!sideDrag) return;
  sideDrag.now = sideClamp(sideDrag.from + e.clientX - sideDrag.x);
  const el = document.querySelector('.cm-side');
  if (el) el.style.width = sideDrag.now + 'px';
});

document.addEventListener('mouseup', () => {
  if (!sideDrag) return;
  const { from, now } = sideDrag;
  sideDrag = null;
  if (now !== from) sideWidthSet(now, true);
});

document.addEventListener('dblclick', (e) => {
  if (!e.target.closest || !e.target.closest('.cm-grip')) return;
  sideWidthSet(SIDE_W.def, true);
});

document.addEventListener('keydown', (e) => {
  if (e.target.id !== 'chat-grip' || (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight')) return;
  e.preventDefault();
  sideWidthSet(sideClamp(sideWidth() + (e.key === 'ArrowRight' ? SIDE_W.step : -SIDE_W.step)), false);
});

document.addEventListener('keyup', (e) => {
  if (e.target.id === 'chat-grip' && (e.key === 'ArrowLeft' || e.key === 'ArrowRight')) savePrefs();
});

// The VM at the bottom of the sidebar; with two or more VMs a menu to switch.
function vmButtonHtml() {
  const vm = chatVm();
  if (!vm) return '';
  const vms = S.vms.vms || [];
  const st = !vmRunning(vm) ? 'vm_off' : C.status ? 'vm_ok' : C.statusErr ? 'vm_fail' : 'vm_wait';
  const inner = `<span class="cm-dot ${st === 'vm_ok' ? 'done' : st === 'vm_wait' ? 'run' : ''}"></span><b>${esc(vm.name || vm.id)}</b><small class="muted">${esc(t('chat.' + st))}</small>`;
  if (vms.length < 2) return `<div class="cm-vm-w"><div class="cm-vm">${inner}</div></div>`;
  const btn = `<button class="btn cm-vm" data-act="chat-menu" data-m="vm" aria-haspopup="menu">${inner}</button>`;
  if (C.menu !== 'vm') return `<div class="cm-menu-w cm-vm-w">${btn}</div>`;
  const items = vms.map((v) => `<button class="cm-mi${v.id === C.vm ? ' on' : ''}" data-act="chat-vm-pick" data-id="${esc(v.id)}"><span><b>${esc(v.name || v.id)}</b><small>${esc(t(vmRunning(v) ? 'chat.vm_run' : 'chat.vm_off'))}</small></span></button>`).join('');
  return `<div class="cm-menu-w cm-vm-w">${btn}<div class="cm-menu" role="menu">${items}</div></div>`;
}

async function chatVmPick(id) {
  C.menu = '';
  if (id === C.vm) {
    render();
    return;
  }
  chatDetachCur();
  chatSwitchVm(id);
  const vm = chatVm();
  if (vmRunning(vm)) await chatEnter();
  else render();
}

// In place of the composer while a terminal works on the session.
function termStandIn(s) {
  const row = s && chatRow(s.sid);
  if (!row || !row.terminal || s.live) return '';
  return `<div class="cm-term"><b>${esc(t('chat.term_run'))}</b><p class="muted">${esc(t('chat.term_run_p'))}</p><button class="btn" data-act="chat-fork" data-sid="${esc(s.sid)}">${esc(t('chat.sm_fork'))}</button></div>`;
}

/* ---------- new sessions in a project ---------- */

// The folder a new session in project `p` starts in: from the newest of its sessions
// whose folder is of the kind new sessions use.
function chatProjDir(p) {
  const host = chatHostMode();
  const rows = C.list.filter((r) => (r.project || '~') === p && (r.host || r.cwd)).sort((a, b) => (b.mtime || 0) - (a.mtime || 0));
  const r = rows.find((x) => (host ? !!x.host : !x.host)) || rows[0];
  if (!r) return null;
  if (host && r.host) return { host: r.host };
  return r.cwd ? { cwd: r.cwd } : { host: r.host };
}

function chatProjNew(p) {
  const dir = chatProjDir(p);
  chatNew();
  if (!dir) return;
  C.newDir = dir;
  render();
}

/* ---------- the shortcut list ---------- */

function keysDialogHtml() {
  const m = IS_MAC ? '⌘' : 'Ctrl';
  const rows = [[`${m} N`, 'k_new'], [`${m} K`, 'k_search'], [`${m} F`, 'k_find'], ['Esc', 'k_stop'], ['↑', 'k_edit'], ['Shift Tab', 'k_mode'],
    ['1 2 3', 'k_ask'], [`${m} [ ]`, 'k_walk'], [`${m} B`, 'k_side'], ['@', 'k_at'], [`${m} /`, 'k_list']];
  return `<h3 id="dt">${esc(t('chat.k_list'))}</h3><table class="cm-keys"><tbody>${rows.map(([k, key]) => `<tr><td><kbd>${esc(k)}</kbd></td><td>${esc(t('chat.' + key))}</td></tr>`).join('')}</tbody></table>
    ${acts('', `<button class="btn" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
}

/* ---------- a user message read back ---------- */

// Sorts a user entry's blocks into attachments and text.
function splitMsg(e) {
  const c = e && e.message ? e.message.content : '';
  if (typeof c === 'string') return { text: c, atts: [] };
  const atts = [];
  const texts = [];
  for (const b of Array.isArray(c) ? c : []) {
    if (!b) continue;
    if (b.type === 'image' && b.source && b.source.type === 'base64') atts.push({ kind: 'image', mime: b.source.media_type, b64: b.source.data, name: 'image' });
    else if (b.type === 'document' && b.source) atts.push({ kind: 'pdf', name: b.title || 'PDF', b64: b.source.data });
    else if (b.type === 'text') {
      const text = String(b.text);
      const f = /^<file name="([^"\n]*)">\n([\s\S]*)\n<\/file>$/.exec(text);
      const p = /^<pasted_text lines="\d+">\n([\s\S]*)\n<\/pasted_text>$/.exec(text);
      const old = /^(?:文件 (.+)：|File (.+):)\n```[^\n]*\n([\s\S]*)\n```$/.exec(text);
      if (f) atts.push({ kind: 'text', name: f[1], text: f[2] });
      else if (p) atts.push({ kind: 'paste', text: p[1] });
      else if (old) atts.push({ kind: 'text', name: old[1] || old[2], text: old[3] });
      else texts.push(text);
    }
  }
  return { text: texts.join('\n'), atts };
}

/* ---------- export ---------- */

function exportText(s) {
  const row = chatRow(s.sid);
  const en = curLang() === 'en';
  const out = [`# ${(row && row.title) || t('chat.new_title')}`, ''];
  const flat = [];
  for (const it of chatItems(s)) {
    if (it.kind === 'steps') flat.push(...it.its);
    else flat.push(it);
  }
  for (const it of flat) {
    if (it.kind === 'user') out.push(en ? '**You**' : '**你**', '', splitMsg(it.e).text, '');
    else if (it.kind === 'text' && String(it.b.text || '').trim()) out.push('**Claude**', '', it.b.text, '');
    else if (it.kind === 'tool' && it.b.name === 'Bash') out.push('```bash', chatCmd((it.b.input || {}).command), '```', '');
    else if (it.kind === 'tool' && EDIT_TOOLS.includes(it.b.name)) {
      const inp = it.b.input || {};
      out.push(`> ${en ? 'Edited' : '修改了'} \`${chatRel(inp.file_path || inp.notebook_path || '', s)}\``, '');
    }
  }
  return out.join('\n');
}

async function chatExport(s) {
  const row = chatRow(s.sid);
  try {
    const path = await invoke('chat_export', { name: (row && row.title) || 'chat', text: exportText(s) });
    if (path) toast(t('chat.exported'));
  } catch (e) {
    toast(errText(e));
  }
}

/* ---------- the open session's menu ---------- */

function sessMenuHtml() {
  if (!C.cur) return '';
  const btn = `<button class="btn sm cm-more-b" data-act="chat-menu" data-m="sess" aria-label="${esc(t('chat.sm_menu'))}">⋯</button>`;
  if (C.menu !== 'sess') return `<span class="cm-menu-w right cm-sess-w">${btn}</span>`;
  const sid = ` data-sid="${esc(C.cur)}"`;
  const find = `<button class="cm-mi" data-act="chat-find-open"><kbd>${IS_MAC ? '⌘' : 'Ctrl'} F</kbd>${esc(t('chat.sm_find'))}</button>`;
  return `<span class="cm-menu-w right cm-sess-w">${btn}<div class="cm-menu down" role="menu">${keyItem('chat-rename', 'r', t('chat.rn'), sid + ' data-at="head"')}${keyItem('chat-fork', 'f', t('chat.sm_fork'), sid)}${find}${keyItem('chat-export', 'e', t('chat.sm_export'))}${keyItem('chat-resume', 't', t('chat.sm_term'))}${hook('projMenuItems') || ''}${keyItem('chat-del-ask', 'd', t('chat.sm_delete'))}</div></span>`;
}

Object.assign(DIALOGS, {
  chatDel(d) {
    return `<h3 id="dt">${t('chat.del_t')}</h3><p>${esc(t('chat.del_p', { t: d.title }))}</p>${d.err ? `<div class="err-line" role="alert">${esc(d.err)}</div>` : ''}
      ${acts('', `<button class="btn" data-act="dlg-close"${d.busy ? ' disabled' : ''}>${t('common.cancel')}</button><button class="btn danger" data-act="chat-del-go" data-focus${d.busy ? ' disabled' : ''}>${esc(d.busy ? t('chat.del_busy') : t('chat.del_go'))}</button>`)}`;
  },
  chatRewind(d) {
    const box = d.files ? `<label class="check-line"><input type="checkbox" data-act="chat-rw-files"${d.undo ? ' checked' : ''}><span>${esc(t('chat.rw_files', { n: d.files }))}</span></label>` : `<p class="muted">${esc(t('chat.rw_nofiles'))}</p>`;
    return `<h3 id="dt">${t('chat.rw_t')}</h3><p>${esc(t('chat.rw_p'))}</p>${box}
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="chat-rw-go" data-focus>${t('chat.rw_go')}</button>`)}`;
  },
  chatKeys() {
    return keysDialogHtml();
  },
  chatSearch(d) {
    const chips = [t('chat.all_proj'), ...d.projs].map((p, i) => `<button class="chip${(i ? p : '') === d.proj ? ' on' : ''}" data-act="chat-s-proj" data-p="${esc(i ? p : '')}">${esc(p)}</button>`).join('');
    let body;
    const rows = d.rows.filter((r) => !d.proj || r.project === d.proj).slice(0, SEARCH_MAX);
    if (d.q && !d.done) body = `<p class="muted">${esc(t('chat.s_busy'))}</p>`;
    else if (d.q && !rows.length) body = `<p class="muted">${esc(t('chat.s_none', { q: d.q }))}</p>`;
    else {
      body = rows.map((r, i) => {
        const day = r.mtime ? searchDay(r.mtime) : '';
        const hit = r.hit && r.hit !== r.title ? `<small class="muted">…${mdMark(esc(r.hit), d.q)}…</small>` : '';
        const meta = [r.project, day, r.archived ? t('chat.g_arch') : ''].filter(Boolean).map(esc).join(' · ');
        return `<button class="cm-mi cm-s-row${i === d.sel ? ' on' : ''}" data-act="chat-s-open" data-sid="${esc(r.id)}"><span><b>${mdMark(esc(r.title || t('chat.new_title')), d.q)}</b>${hit}<small class="muted">${meta}</small></span></button>`;
      }).join('');
    }
    return `<input id="chat-search" class="cm-s-in" placeholder="${esc(t('chat.s_ph'))}" value="${esc(d.q)}" spellcheck="false" data-focus>
      <div class="cm-s-chips">${chips}</div><div class="cm-s-list">${body}</div>`;
  },
});

function searchDay(sec) {
  const d = new Date(sec * 1000);
  const now = new Date();
  if (d.toDateString() === now.toDateString()) return t('chat.s_today');
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

/* ---------- search ---------- */

let searchTimer = 0;
let searchSeq = 0;

function chatSearchOpen() {
  const projs = [...new Set(C.list.map((r) => r.project).filter(Boolean))].slice(0, 6);
  openDialog({ type: 'chatSearch', q: '', rows: [], projs, proj: '', sel: 0, done: false });
}

function searchRun(q) {
  clearTimeout(searchTimer);
  const seq = ++searchSeq;
  searchTimer = setTimeout(async () => {
    let rows = [];
    try {
      const r = await cinv('chat_search', { q });
      rows = Array.isArray(r) ? r : [];
    } catch (e) {
      toast(errText(e));
    }
    const d = S.dialog;
    if (seq !== searchSeq || !d || d.type !== 'chatSearch') return;
    d.rows = rows;
    d.done = true;
    d.sel = 0;
    d.projs = [...new Set(rows.map((x) => x.project).filter(Boolean))].slice(0, 6);
    render();
  }, SEARCH_WAIT_MS);
}

async function searchOpenRow(sid, q) {
  S.dialog = null;
  if (!chatShown()) {
    C.cur = sid;
    await go('chat');
  } else await chatOpen(sid);
  if (q) {
    C.find = { q, i: 0, n: 0, jump: true };
    chatPaintReset();
    render();
  }
}

document.addEventListener('input', (e) => {
  if (e.target.id === 'chat-filter') {
    C.filter = e.target.value;
    render();
    return;
  }
  const d = S.dialog;
  if (!d || d.type !== 'chatSearch' || e.target.id !== 'chat-search') return;
  d.q = e.target.value;
  d.done = false;
  if (!d.q.trim()) {
    clearTimeout(searchTimer);
    searchSeq++;
    d.rows = [];
  } else searchRun(d.q.trim());
  render();
});

document.addEventListener('keydown', (e) => {
  const mod = (e.metaKey || e.ctrlKey) && !e.altKey && !e.shiftKey;
  if (mod && e.key.toLowerCase() === 'k' && S.session && (!S.dialog || S.dialog.type === 'chatSearch')) {
    e.preventDefault();
    if (!S.dialog) chatSearchOpen();
    return;
  }
  const free = !S.dialog || S.dialog.type === 'chatSearch';
  const slash = (e.metaKey || e.ctrlKey) && !e.altKey && (e.key === '/' || e.key === '?');
  if (slash && chatShown() && S.session && free) {
    e.preventDefault();
    openDialog({ type: 'chatKeys' });
    return;
  }
  if (mod && chatShown() && S.session && free && ['n', 'b', '[', ']'].includes(e.key.toLowerCase())) {
    e.preventDefault();
    if (S.dialog) S.dialog = null;
    if (e.key.toLowerCase() === 'n') {
      chatNew();
      return;
    }
    if (e.key.toLowerCase() === 'b') {
      chatSideToggle();
      return;
    }
    const ids = [...document.querySelectorAll('.cm-list .cm-row-s[data-sid]')].map((x) => x.dataset.sid);
    if (!ids.length) return;
    const at = ids.indexOf(C.cur);
    const next = at < 0 ? (e.key === ']' ? 0 : ids.length - 1) : (at + (e.key === ']' ? 1 : -1) + ids.length) % ids.length;
    chatOpen(ids[next]);
    return;
  }
  const d = S.dialog;
  if (!d || d.type !== 'chatSearch' || e.target.id !== 'chat-search') return;
  const rows = d.rows.filter((r) => !d.proj || r.project === d.proj).slice(0, SEARCH_MAX);
  if ((e.key === 'ArrowDown' || e.key === 'ArrowUp') && rows.length) {
    e.preventDefault();
    d.sel = (d.sel + (e.key === 'ArrowDown' ? 1 : -1) + rows.length) % rows.length;
    render();
  } else if (e.key === 'Enter' && rows[d.sel] && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    searchOpenRow(rows[d.sel].id, d.q.trim());
  }
}, true);

/* ---------- rewinding to a message ---------- */

// Distinct files that edit tools changed successfully from the entry at index `from` on.
function filesAfter(s, from) {
  const paths = new Set();
  for (const e of s.entries.slice(from)) {
    const c = e.type === 'assistant' && e.message && Array.isArray(e.message.content) ? e.message.content : [];
    for (const b of c) {
      if (!b || b.type !== 'tool_use' || !EDIT_TOOLS.includes(b.name)) continue;
      const r = s.results[b.id];
      if (r && r.is_error) continue;
      const inp = b.input || {};
      if (inp.file_path || inp.notebook_path) paths.add(inp.file_path || inp.notebook_path);
    }
  }
  return paths.size;
}

function chatRewindAsk(uuid) {
  const s = C.cur && sessOf(C.cur);
  if (!s) return;
  const at = s.entries.findIndex((e) => e.uuid === uuid);
  if (at < 0) return;
  const files = filesAfter(s, at);
  openDialog({ type: 'chatRewind', uuid, files, undo: files > 0 });
}

function lastUserUuid(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (e.type === 'user' && e.uuid && !(e.message && Array.isArray(e.message.content) && e.message.content.some((b) => b && b.type === 'tool_result'))) return e.uuid;
  }
  return '';
}

// Resolves true once the session's next run line has arrived (its daemon is live and
// takes requests), false when none came within `ms`.
function chatRunSeen(s, ms) {
  return new Promise((resolve) => {
    const seen = () => {
      clearTimeout(timer);
      resolve(true);
    };
    const timer = setTimeout(() => {
      s.runWait = (s.runWait || []).filter((f) => f !== seen);
      resolve(false);
    }, ms);
    (s.runWait = s.runWait || []).push(seen);
  });
}

// The session's options with a folder: without one, the user picks a Mac folder; null
// when the picker is cancelled.
async function chatOptsWithDir(s) {
  const opts = sessOpts(s);
  if (opts.host || opts.cwd) return opts;
  const dir = await invoke('chat_pick_dir', { title: t('chat.pick_dir'), start: chatDefaultDir().host || null });
  if (!dir) return null;
  opts.host = dir;
  return opts;
}

// Makes the session's daemon live without sending anything (before a rewind), as
// sending a message would, and waits for its run line, so that requests sent next reach it.
async function chatEnsureLive(s) {
  if (s.live) return;
  const opts = await chatOptsWithDir(s);
  if (!opts) throw new Error(t('chat.need_dir'));
  const seen = chatRunSeen(s, LIVE_WAIT_MS);
  await cinv('chat_start', { sid: s.sid, opts });
  cinv('chat_watch').catch(() => {});
  if (!(await seen) || !s.live) throw new Error(s.err || t('chat.no_answer'));
}

async function chatRewind(s, uuid, undoFiles) {
  if (s.busy) {
    toast(t('chat.rw_busy'));
    return null;
  }
  const at = s.entries.findIndex((e) => e.uuid === uuid);
  if (at < 0) return null;
  try {
    await chatEnsureLive(s);
    if (undoFiles) await ctrl(s, 'rewind_files', { user_message_id: uuid });
    const r = await ctrl(s, 'rewind_conversation', { target_message_uuid: uuid, last_seen_user_message_uuid: lastUserUuid(s) });
    if (!r || r.rewound !== true) throw new Error(t('chat.rw_fail', { why: (r && (r.reason || r.error)) || '' }));
    const msg = s.entries[at];
    s.entries = s.entries.slice(0, at);
    s.byId = new Map(s.entries.filter((e) => e.uuid).map((e) => [e.uuid, e]));
    s.resent = true;
    chatPaintReset();
    return { msg, prefill: r.prefillText };
  } catch (e) {
    toast(errText(e));
    return null;
  }
}

/* ---------- actions ---------- */

Object.assign(ACT, {
  'chat-rename'(ds) {
    chatRenameStart(ds.sid || C.cur, ds.at || 'head');
  },
  'chat-proj-menu'(ds, e) {
    const el = e && e.target.closest ? e.target.closest('[data-act]') : null;
    const box = el ? el.getBoundingClientRect() : { left: 0, bottom: 0 };
    C.projMenu = { p: ds.p, x: box.left, y: box.bottom };
    C.menu = C.menu === 'proj' ? '' : 'proj';
    render();
  },
  'chat-row-menu'(ds, e) {
    const el = e && e.target.closest ? e.target.closest('[data-act]') : null;
    const box = el ? el.getBoundingClientRect() : { left: 0, bottom: 0 };
    const again = C.menu === 'row' && C.rowMenu && C.rowMenu.sid === ds.sid;
    C.rowMenu = { sid: ds.sid, x: box.left, y: box.bottom };
    C.menu = again ? '' : 'row';
    render();
  },
  'chat-proj-new'(ds) {
    C.menu = '';
    chatProjNew(ds.p);
  },
  'chat-proj-pin'(ds) {
    const list = Array.isArray(C.prefs.pinProj) ? C.prefs.pinProj : [];
    C.prefs.pinProj = list.includes(ds.p) ? list.filter((p) => p !== ds.p) : [...list, ds.p];
    C.menu = '';
    savePrefs();
    render();
  },
  'chat-proj-fold'() {
    for (const r of C.list) C.prefs.folded['p:' + (r.project || '~')] = true;
    C.menu = '';
    savePrefs();
    render();
  },
  'chat-side-toggle'() {
    chatSideToggle();
  },
  'chat-vm-pick'(ds) {
    chatVmPick(ds.id);
  },
  'chat-fold'(ds) {
    const k = 'p:' + ds.p;
    if (C.prefs.folded[k]) delete C.prefs.folded[k];
    else C.prefs.folded[k] = true;
    savePrefs();
    render();
  },
  'chat-pmore'(ds) {
    if (C.prefs.more[ds.p]) delete C.prefs.more[ds.p];
    else C.prefs.more[ds.p] = true;
    savePrefs();
    render();
  },
  'chat-side-proj'(ds) {
    C.prefs.proj = ds.p;
    C.arch = false;
    C.menu = '';
    savePrefs();
    render();
  },
  'chat-side-arch'() {
    C.arch = true;
    C.menu = '';
    render();
  },
  'chat-side-group'(ds) {
    C.prefs.group = ds.g;
    C.menu = '';
    savePrefs();
    render();
  },
  'chat-side-sort'(ds) {
    C.prefs.sort = ds.s;
    C.menu = '';
    savePrefs();
    render();
  },
  'chat-find-open'() {
    C.menu = '';
    chatFindOpen();
  },
  'chat-export'() {
    C.menu = '';
    render();
    if (C.cur) chatExport(sessOf(C.cur));
  },
  async 'chat-resume'() {
    C.menu = '';
    render();
    const cmd = `cc --resume ${C.cur}`;
    try {
      await navigator.clipboard.writeText(cmd);
      toast(t('chat.resume_copied', { cmd }));
    } catch (e) {
      toast(errText(e));
    }
  },
  'chat-row-pin'(ds) {
    const r = chatRow(ds.sid);
    C.menu = '';
    if (!r) return;
    r.pinned = !r.pinned;
    render();
    rowMeta(r, { pinned: r.pinned ? true : null });
  },
  'chat-row-arch'(ds) {
    const r = chatRow(ds.sid);
    C.menu = '';
    if (!r) return;
    r.archived = !r.archived;
    toast(t(r.archived ? 'chat.rm_arch_done' : 'chat.rm_unarch_done'));
    rowMeta(r, { archived: r.archived ? true : null });
    if (r.archived && C.cur === r.id) chatNew();
    else render();
  },
  'chat-row-del'(ds) {
    const r = chatRow(ds.sid);
    C.menu = '';
    if (r) openDialog({ type: 'chatDel', sid: r.id, title: r.title || t('chat.new_title'), busy: false, err: '' });
  },
  'chat-del-ask'() {
    C.menu = '';
    const row = chatRow(C.cur);
    openDialog({ type: 'chatDel', sid: C.cur, title: (row && row.title) || t('chat.new_title'), busy: false, err: '' });
  },
  async 'chat-del-go'() {
    const d = S.dialog;
    if (!d || d.busy) return;
    d.busy = true;
    d.err = '';
    render();
    try {
      await cinv('chat_delete', { sid: d.sid });
    } catch (e) {
      d.busy = false;
      d.err = errText(e);
      render();
      return;
    }
    C.list = C.list.filter((r) => r.id !== d.sid);
    delete C.sess[d.sid];
    if (S.dialog === d) S.dialog = null;
    if (C.cur === d.sid) {
      C.cur = '';
      chatNew();
    } else render();
  },
  'chat-rewind'(ds) {
    chatRewindAsk(ds.uuid);
  },
  'chat-rw-files'() {
    if (S.dialog) S.dialog.undo = !S.dialog.undo;
    render();
  },
  async 'chat-rw-go'() {
    const d = S.dialog;
    S.dialog = null;
    render();
    const s = C.cur && sessOf(C.cur);
    if (!d || !s) return;
    const done = await chatRewind(s, d.uuid, d.undo && d.files > 0);
    if (!done) {
      render();
      return;
    }
    const back = splitMsg(done.msg);
    C.draft = { text: typeof done.prefill === 'string' ? done.prefill : back.text, atts: back.atts.filter((a) => a.kind === 'image' || a.kind === 'text' || a.kind === 'paste') };
    render();
    const el = document.getElementById('chat-input');
    if (el) el.value = C.draft.text;
    toast(t(d.undo && d.files > 0 ? 'chat.rw_done_files' : 'chat.rw_done'));
  },
  'chat-s-proj'(ds) {
    if (S.dialog) S.dialog.proj = ds.p;
    render();
  },
  'chat-s-open'(ds) {
    const d = S.dialog;
    searchOpenRow(ds.sid, d ? d.q.trim() : '');
  },
});

// A click outside an open drop-down closes it; so does Esc before anything else sees it.
document.addEventListener('click', (e) => {
  // A row's "⋯" toggles its own menu.
  if (!C.menu || (e.target.closest && e.target.closest('.cm-menu-w, .cm-row-b'))) return;
  C.menu = '';
  render();
}, true);

document.addEventListener('keydown', (e) => {
  if (!C.menu || S.dialog || !chatShown()) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopImmediatePropagation();
    C.menu = '';
    render();
    return;
  }
  if (e.target.id === 'chat-input' || inEditable(e.target) || e.ctrlKey || e.metaKey || e.altKey || !/^[0-9a-z]$/i.test(e.key)) return;
  const hit = document.querySelector(`.cm-menu [data-key="${CSS.escape(e.key.toLowerCase())}"]`);
  if (!hit) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  hit.click();
}, true);
