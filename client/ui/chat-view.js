// The chat view: the blocking cards, the session list, the message area (painted by
// the page itself, apart from the page-wide redraw), the composer with its keys, the
// permission card and the status line.
'use strict';

const IME_GRACE_MS = 80;
const MODES = ['default', 'acceptEdits', 'plan', 'bypassPermissions'];
const PIN_SLACK_PX = 60;

/* ---------- blocking cards ---------- */

function chatBlock() {
  const vm = chatVm();
  const toConsole = `<button class="btn" data-act="chat-console">${t('chat.to_console')}</button>`;
  if (!vm) return { title: t('chat.b_novm'), text: t('chat.b_novm_p'), btns: toConsole };
  if (!vmRunning(vm)) return { title: t('chat.b_stopped', { name: vm.name || vm.id }), text: t('chat.b_stopped_p'), btns: toConsole };
  if (C.statusErr && !C.status) return { title: t('chat.b_fail'), text: `${C.statusErr}\n${t('chat.b_fail_p')}`, btns: toConsole };
  if (C.statusBusy && !C.status) return { title: t('chat.b_loading'), text: '', btns: '', busy: true };
  if (!C.status) return { title: t('chat.b_loading'), text: '', btns: '', busy: true };
  if (!C.status.claude) {
    return { title: t('chat.b_noclaude'), text: t('chat.b_noclaude_p'),
      btns: `<button class="btn" data-act="chat-term">${t('chat.open_term')}</button><button class="btn primary" data-act="chat-recheck">${t('chat.installed')}</button>` };
  }
  if (!C.status.logged_in) {
    return { title: t('chat.b_nologin'), text: t('chat.b_nologin_p'),
      btns: `<button class="btn" data-act="chat-term">${t('chat.login')}</button><button class="btn primary" data-act="chat-recheck">${t('chat.logged_in')}</button>` };
  }
  return null;
}

/* ---------- the session list ---------- */

function chatSideHtml() {
  return `<aside class="cm-side" style="width:${sideWidth()}px"${C.prefs.sideHide ? ' hidden' : ''}><button class="btn cm-new${C.cur ? '' : ' on'}" data-act="chat-new">${t('chat.new')}</button>${sideBarHtml()}<div class="cm-list">${sideListHtml()}</div>${rateLine()}${vmButtonHtml()}${rowMenuHtml()}${projMenuHtml()}${sideGripHtml()}</aside>`;
}

// The assistant's five-hour allowance, from its last rate-limit report.
function rateLine() {
  const w = C.rl && C.rl.unifiedWindows;
  const five = w && w.five_hour;
  if (!five || typeof five.utilization !== 'number') return '';
  const pctOf = (u) => Math.round(u <= 1 ? u * 100 : u);
  const msOf = (v) => (Number(v) < 1e12 ? Number(v) * 1000 : Number(v));
  const two = (n) => String(n).padStart(2, '0');
  const reset = five.resets_at ? msOf(five.resets_at) : 0;
  const over = !!C.rlAt && reset && reset <= Date.now();
  const pct = over ? 0 : Math.min(100, pctOf(five.utilization));
  const r = new Date(reset);
  // Pieces of HTML: the page's own texts escaped, the time as chatTime draws it.
  const parts = [];
  if (over) parts.push(esc(t('chat.rl_reset_done')));
  else if (reset) parts.push(esc(t('chat.rl_reset', { t: `${two(r.getHours())}:${two(r.getMinutes())}` })));
  const week = w.seven_day;
  if (week && typeof week.utilization === 'number') parts.push(esc(t('chat.rl_week', { n: pctOf(week.utilization) })));
  if (C.rlAt) parts.push(esc(t('chat.rl_at', { t: '' })) + chatTime(msOf(C.rlAt)));
  return `<div class="cm-rl"><div class="cm-rl-h"><span>${esc(t('chat.rl_title'))}</span><span>${esc(t('chat.rl_used', { n: pct }))}</span></div><div class="cm-rl-bar"><i class="${pct >= 90 ? 'hot' : ''}" style="width:${pct}%"></i></div><div class="cm-rl-s">${parts.join(' · ')}</div></div>`;
}

/* ---------- the composer ---------- */

function composerPlaceholder(s) {
  if (!s) return t('chat.ph_new') + t(chatHostMode() ? 'chat.ph_new_mac' : 'chat.ph_new_vm');
  if (s.retry) return t('chat.ph_retry');
  if (s.busy) return t('chat.ph_busy');
  return t('chat.ph');
}

// How full the session's context window is, from the last message's usage.
function ctxRing(s) {
  const u = s && s.usage;
  if (!u) return '';
  const used = (Number(u.input_tokens) || 0) + (Number(u.cache_read_input_tokens) || 0) + (Number(u.cache_creation_input_tokens) || 0);
  const win = Number(s.ctxWin) || (String(s.model).includes('[1m]') ? 1000000 : 200000);
  const pct = Math.min(100, Math.round((used / win) * 100));
  const cls = pct >= 95 ? ' err' : pct >= 80 ? ' warn' : '';
  const arc = Math.max(2, pct);
  const two = (n) => String(n).padStart(2, '0');
  const d = new Date(s.usageAt || Date.now());
  const tip = [t('chat.ctx'), t('chat.ctx_pct', { n: pct, r: 100 - pct }), t('chat.ctx_tok', { a: fmtTok(used), b: fmtTok(win) }),
    t('chat.ctx_at', { t: `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}` })].join('\n');
  return `<span class="cm-ring${cls}" title="${esc(tip)}" aria-label="${esc(tip)}"><svg viewBox="0 0 36 36" aria-hidden="true"><circle cx="18" cy="18" r="15.9" class="bg"/><circle cx="18" cy="18" r="15.9" class="fg" stroke-dasharray="${arc} 100"/></svg></span>`;
}

function composerHtml(s) {
  const stop = s && s.busy && !C.draft.text;
  const btn = stop
    ? `<button class="btn cm-send stop" data-act="chat-stop" title="${esc(t('chat.stop'))} (Esc)">${t('chat.stop')}</button>`
    : `<button class="btn primary cm-send" data-act="chat-submit">${t('chat.send')}</button>`;
  const mode = (s && s.mode) || C.prefs.mode;
  return `<div class="cm-composer${mode === 'bypassPermissions' ? ' danger' : ''}">${hook('composerTop') || ''}
    <textarea id="chat-input" rows="1" placeholder="${esc(composerPlaceholder(s))}" spellcheck="false">${esc(C.draft.text)}</textarea>
    <div class="cm-bar">${hook('composerTools', s) || `<span class="cm-mode">${esc(t('chat.mode_' + mode))}</span>`}${ctxRing(s)}${hook('modelMenuHtml', s) || ''}${btn}</div></div>`;
}

/* ---------- the permission card ---------- */

function askCard(s) {
  const ask = s.ask;
  const inp = ask.input || {};
  const mac = chatOnMac(s);
  let title;
  let body;
  const plan = ask.tool === 'ExitPlanMode';
  if (plan) {
    title = t('chat.ask_plan');
    body = `<div class="cm-md">${md(String(inp.plan || ''), '', false)}</div>`;
  } else if (ask.tool === 'Bash') {
    title = t(mac ? 'chat.ask_cmd_mac' : 'chat.ask_cmd_vm');
    body = `<pre class="cm-ask-cmd">${esc(chatCmd(inp.command))}</pre>`;
  } else if (EDIT_TOOLS.includes(ask.tool)) {
    const path = inp.file_path || inp.notebook_path || '';
    title = t('chat.ask_edit', { file: chatRel(path, s) });
    body = diffHtml(editHunks(s, { id: '', name: ask.tool, input: inp }), fileLang(path), 2, 10);
  } else if (ask.tool === 'WebFetch') {
    title = t('chat.ask_web');
    body = `<pre class="cm-ask-cmd">${esc(inp.url || '')}</pre>`;
  } else {
    title = t('chat.ask_tool', { tool: ask.tool });
    body = `<pre class="cm-ask-cmd">${esc(JSON.stringify(inp, null, 2).slice(0, 600))}</pre>`;
  }
  const opts = [];
  if (plan) {
    opts.push(`<button class="cm-opt" data-act="chat-ask" data-c="plan-go"><kbd>1</kbd>${esc(t('chat.plan_go'))}</button>`);
    opts.push(`<label class="cm-opt in"><kbd>2</kbd><input id="chat-deny" data-ask-deny="1" placeholder="${esc(t('chat.plan_more'))}"></label>`);
  } else {
    opts.push(`<button class="cm-opt" data-act="chat-ask" data-c="once"><kbd>1</kbd>${esc(t('chat.allow_once'))}</button>`);
    const always = alwaysLabel(ask);
    if (always) opts.push(`<button class="cm-opt" data-act="chat-ask" data-c="always"><kbd>2</kbd>${esc(always)}</button>`);
    opts.push(`<label class="cm-opt in"><kbd>${opts.length + 1}</kbd><input id="chat-deny" data-ask-deny="1" placeholder="${esc(t('chat.deny_ph'))}"></label>`);
  }
  return `<div class="cm-ask" role="group" aria-label="${esc(title)}"><div class="cm-ask-h">${I.warn}<b>${esc(title)}</b></div>${body}<div class="cm-opts">${opts.join('')}</div></div>`;
}

function alwaysLabel(ask) {
  const rule = ask.sugg.find((x) => x && Array.isArray(x.rules) && x.rules.length);
  if (rule) {
    const r = rule.rules[0];
    return t('chat.always_rule', { r: String(r.ruleContent || r.toolName || '').replace(/:\*$/, '') });
  }
  const mode = ask.sugg.find((x) => x && x.type === 'setMode');
  if (mode) return t(mode.mode === 'acceptEdits' ? 'chat.always_edits' : 'chat.always_sess');
  return '';
}

/* ---------- the status line ---------- */

function statusLine(s) {
  if (!s) return esc(t('chat.sl_att'));
  if (s.ask) {
    const q = s.ask.tool === 'AskUserQuestion';
    return `${esc(t(q ? 'chat.sl_answer' : 'chat.sl_confirm'))} · ${esc(t('chat.sl_mode', { m: t('chat.mode_' + (s.mode || C.prefs.mode)) }))}`;
  }
  if (s.retry) return esc(t('chat.sl_retry', { n: s.retry.n }));
  if (s.busy) {
    let text = t(s.tFirst ? 'chat.sl_replying' : 'chat.sl_sent');
    if (s.tFirst && s.t0) text += t('chat.sl_first', { t: ((s.tFirst - s.t0) / 1000).toFixed(1) });
    if (s.t0) text += t('chat.sl_turn', { t: fmtDur(Date.now() - s.t0) });
    return esc(text);
  }
  if (s.err) return esc(t('chat.sl_stopped'));
  const shells = Object.values(s.shells).filter((x) => x.st === 'run').length;
  if (shells) return esc(t('chat.sl_shells', { n: shells }));
  const tasks = Object.values(s.tasks).filter((x) => x.st === 'run').length;
  if (tasks) return esc(t('chat.sl_tasks', { n: tasks }));
  if (s.last) {
    let text = t('chat.sl_done', { t: fmtDur(s.last.ms) });
    if (s.last.first) text += t('chat.sl_first', { t: (s.last.first / 1000).toFixed(1) });
    return esc(text);
  }
  return '';
}

/* ---------- the panels above the composer ---------- */

function sinceText(from, to) {
  return fmtDur((to || Date.now()) - from);
}

// Scrolls the conversation to the card or row of a tool use, as a jump to an earlier
// message does.
function chatJumpTo(tuid) {
  const box = document.getElementById('chat-msgs');
  const el = tuid && box && box.querySelector(`[data-tool="${CSS.escape(tuid)}"]`);
  if (!el) return;
  C.pinned = false;
  C.jumpUntil = Date.now() + 1200;
  const top = box.scrollTop + el.getBoundingClientRect().top - box.getBoundingClientRect().top - 12;
  box.scrollTo({ top, behavior: 'smooth' });
  render();
}

const TASK_WORD = { run: 'chat.t_run', done: 'chat.t_done', fail: 'chat.t_fail', stop: 'chat.t_stop' };

function panelsHtml(s) {
  if (!s) return '';
  let out = '';
  const tasks = Object.values(s.tasks);
  const running = tasks.filter((x) => x.st === 'run');
  if (running.length) {
    const ended = tasks.length - running.length;
    const head = ended ? t('chat.p_tasks_end', { a: running.length, b: ended }) : t('chat.p_tasks', { a: running.length });
    const shut = cux('p:tasks');
    const rows = shut ? '' : tasks.map((x) => {
      const icon = x.st === 'run' ? I.spin : x.st === 'done' ? I.ok : I.fail;
      const now = (x.st === 'run' && subStep(s, x.tuid, x)) || t(TASK_WORD[x.st]);
      return `<button class="cm-prow cm-prow-task" data-act="chat-jump" data-tuid="${esc(x.tuid || '')}">${icon}<span class="cm-prow-t">${esc(x.desc || x.type)}</span><span class="muted">${esc(now)}</span><span class="cm-dur">${esc(sinceText(x.t0, x.end))}</span></button>`;
    }).join('');
    out += `<div class="cm-panel cm-panel-tasks${shut ? ' shut' : ''}"><button class="cm-panel-h" data-act="chat-ux" data-k="p:tasks">${I.chev}<span>${esc(head)}</span></button>${rows}</div>`;
  }
  const shells = Object.values(s.shells).filter((x) => x.st === 'run');
  if (shells.length) {
    const rows = shells.map((x) => {
      const open = !!(s.shellOut[x.id] && s.shellOut[x.id].open);
      return `<div class="cm-prow cm-prow-shell">${I.spin}<button class="cm-prow-t link" data-act="chat-jump" data-tuid="${esc(x.tuid || '')}"><code>${esc(String(x.desc).split('\n')[0].slice(0, 120))}</code></button><span class="cm-dur">${esc(sinceText(x.t0))}</span><button class="btn sm" data-act="chat-p-out" data-id="${esc(x.id)}">${t(open ? 'chat.sh_hide' : 'chat.sh_show')}</button><button class="btn sm" data-act="chat-stop-task" data-id="${esc(x.id)}">${t('chat.stop')}</button></div>`;
    }).join('');
    out += `<div class="cm-panel cm-panel-shells"><div class="cm-panel-h">${esc(t('chat.p_shells', { a: shells.length }))}</div>${rows}</div>`;
  }
  const todos = Array.isArray(s.todos) ? s.todos : [];
  const done = todos.filter((x) => x && x.status === 'completed').length;
  if (todos.length && (done < todos.length || s.busy)) {
    const rows = todos.map((x) => {
      const st = x.status === 'completed' ? 'done' : x.status === 'in_progress' ? 'now' : 'todo';
      return `<div class="cm-todo ${st}"><span class="cm-box${st === 'done' ? ' on' : ''}"></span>${esc(st === 'now' ? x.activeForm || x.content : x.content)}</div>`;
    }).join('');
    out += `<div class="cm-panel"><div class="cm-panel-h">${esc(t('chat.p_todos', { a: done, b: todos.length }))}</div>${rows}</div>`;
  }
  return out;
}

function scrollButton(s) {
  if (!s || C.pinned !== false) return '';
  const label = s.busy ? t('chat.new_below') : t('chat.to_latest');
  return `<button class="btn sm cm-jump" data-act="chat-bottom">${esc(label)}</button>`;
}

/* ---------- the view ---------- */

function vChat() {
  const block = chatBlock();
  chromeDrawn = null;
  if (block) {
    return `<div class="cm-block card">${block.busy ? I.spin : ''}<h2>${esc(block.title)}</h2>${block.text ? `<p class="muted">${esc(block.text).replace(/\n/g, '<br>')}</p>` : ''}<div class="cm-row">${block.btns}</div></div>`;
  }
  const s = C.cur ? sessOf(C.cur) : null;
  const row = C.cur ? chatRow(C.cur) : null;
  const head = s
    ? `<div class="cm-head">${sideToggleHtml()}${sessTitleHtml(row)}${tipBtn('chat')}${findBar()}${changesButton(s)}${sessMenuHtml()}</div>`
    : `<div class="cm-head">${sideToggleHtml()}<b>${esc(t('chat.new'))}</b>${tipBtn('chat')}</div>`;
  const empty = s ? '' : `<div class="cm-empty"><img src="images/mascot.svg" width="72" height="72" alt=""><p class="muted">${esc(t('chat.empty'))}</p></div>`;
  // A pending prompt is answered even while an older version is shown.
  let bottom;
  if (s && s.ask) bottom = (s.ask.tool === 'AskUserQuestion' && hook('qCard', s)) || askCard(s);
  else bottom = s && s.alt ? verBar(s) : termStandIn(s) || composerHtml(s);
  const panels = panelsHtml(s);
  const status = statusLine(s);
  chromeDrawn = { status, clock: chromeClock(s, panels) };
  return `<div class="chat">${chatSideHtml()}<section class="cm-main">${head}
    <div class="cm-mid"><div class="cm-msgs" id="chat-msgs" data-own="1">${empty}</div><div class="cm-nav" id="chat-nav" data-own="1"></div>${changesPanel(s)}</div>
    <div class="cm-bottom">${scrollButton(s)}${panels}${bottom}<div class="cm-status">${status}</div></div></section></div>`;
}

/* ---------- the light frame ---------- */

// What the last whole render drew around the message area: the status line, and what
// else of the view the clock alone moves (the panels' times, the allowance's reset, the
// day the session list and the times are drawn for) with the session and the language it
// was drawn for.
let chromeDrawn = null;

function chromeClock(s, panels) {
  return [C.vm, C.cur, s && s.alt, curLang(), new Date().toDateString(), panels, rateLine()];
}

// A frame in which only streaming blocks grew or the clock moved: the message area is
// painted and the status line brought up to date, as a whole render would, without
// building the whole page. False, with nothing done, where the rest of the view would
// change too (or a dialog is open): the caller renders the whole page.
function chatLightPaint() {
  const drawn = chromeDrawn;
  const box = document.getElementById('chat-msgs');
  if (!drawn || !box || S.dialog) return false;
  const bottom = box.parentNode.nextElementSibling;
  const status = bottom && bottom.lastElementChild;
  if (!status || !status.classList.contains('cm-status')) return false;
  const s = C.cur ? sessOf(C.cur) : null;
  const clock = chromeClock(s, panelsHtml(s));
  if (clock.some((v, i) => v !== drawn.clock[i])) return false;
  const line = statusLine(s);
  if (line !== drawn.status) {
    status.innerHTML = line;
    drawn.status = line;
  }
  chatAfterRender();
  return true;
}

/* ---------- find in the session ---------- */

function findBar() {
  const f = C.find;
  if (!f) return '';
  const count = f.n ? `${f.i + 1} / ${f.n}` : '0';
  return `<div class="cm-find">${I.search}<input id="chat-find" placeholder="${esc(t('chat.find_ph'))}" value="${esc(f.q)}" spellcheck="false"><span id="chat-find-n" class="muted">${esc(count)}</span><button class="btn sm" data-act="chat-find-close" aria-label="${esc(t('chat.find_close'))}">${I.close}</button></div>`;
}

function chatFindOpen() {
  if (!C.cur) return;
  if (!C.find) C.find = { q: '', i: 0, n: 0 };
  render();
  const el = document.getElementById('chat-find');
  if (el) {
    el.focus();
    el.select();
  }
}

function chatFindClose() {
  C.find = null;
  chatPaintReset();
  render();
}

// Marks the current hit and brings it to the middle of the message area.
function chatFindShow(scroll) {
  const f = C.find;
  const box = document.getElementById('chat-msgs');
  if (!f || !box) return;
  const hits = box.querySelectorAll('mark.cm-hit');
  f.n = hits.length;
  if (f.i >= f.n) f.i = 0;
  hits.forEach((h, k) => h.classList.toggle('cur', k === f.i));
  const n = document.getElementById('chat-find-n');
  if (n) n.textContent = f.n ? `${f.i + 1} / ${f.n}` : '0';
  if (scroll && hits[f.i]) {
    C.pinned = false;
    hits[f.i].scrollIntoView({ block: 'center' });
  }
}

function chatFindStep(d) {
  const f = C.find;
  if (!f || !f.n) return;
  f.i = (f.i + d + f.n) % f.n;
  chatFindShow(true);
}

/* ---------- painting the message area ---------- */

let paintedFor = null;

function chatPaintReset() {
  paintedFor = null;
  msgsPaintReset();
}

function chatAfterRender() {
  const box = document.getElementById('chat-msgs');
  if (!box) {
    chatPaintReset();
    return;
  }
  const s = C.cur ? sessOf(C.cur) : null;
  const key = s ? C.vm + ':' + s.sid + (s.alt ? ':' + s.alt.leaf : '') : '';
  if (!s) {
    if (paintedFor !== '') {
      box.innerHTML = `<div class="cm-empty"><img src="images/mascot.svg" width="72" height="72" alt=""><p class="muted">${esc(t('chat.empty'))}</p></div>`;
      paintedFor = '';
      msgsPaintReset();
    }
    return;
  }
  if (paintedFor !== key) {
    box.textContent = '';
    paintedFor = key;
    msgsPaintReset();
  }
  const changed = msgsPaint(box, chatViewRec(s));
  if (C.find) chatFindShow(changed && !!C.find.q && C.find.jump);
  if (C.find) C.find.jump = false;
  // The layout is read once, before anything moves: a read after the scroll or after a
  // tick moved would lay out the whole conversation a second time in this frame.
  const view = { height: box.scrollHeight, client: box.clientHeight, top: box.scrollTop };
  const end = C.pinned !== false || C.stick;
  if (end) view.top = Math.max(0, view.height - view.client);
  const ticks = navPaint(box, view);
  if (end) {
    if (box.scrollTop !== view.top) box.scrollTop = view.top;
    C.stick = false;
  }
  if (ticks) ticks();
}

/* ---------- the message navigator ---------- */

let navKeys = '';

// One tick per user message at its height in the conversation; rebuilt only when the
// messages change, otherwise only moved, so a click on a tick is not lost to a redraw.
// With `view` (the area's heights and the scroll position it is about to take) the ticks
// move only when the returned function is called, after the caller's own writes.
function navPaint(box, view) {
  const nav = document.getElementById('chat-nav');
  if (!nav) return null;
  // The rows are the area's children: looking among them alone keeps this short
  // however long the answers inside them.
  const users = Array.prototype.filter.call(box.children, (el) => el.classList.contains('cm-user-row'));
  const show = users.length >= 3 && view.height >= 1.5 * view.client;
  if (nav.classList.contains('on') !== show) nav.classList.toggle('on', show);
  if (!show) {
    if (navKeys) nav.textContent = '';
    navKeys = '';
    return null;
  }
  const keys = users.map((u) => u.dataset.key).join(' ');
  if (keys !== navKeys) {
    navKeys = keys;
    nav.innerHTML = users.map((u) => {
      const text = (u.querySelector('.cm-user-t') || u).textContent.trim().slice(0, 60) || t('chat.click_view');
      return `<button class="cm-tick" data-act="chat-nav-go" data-key="${esc(u.dataset.key)}" title="${esc(text)}"></button>`;
    }).join('');
  }
  return navMove(box, view);
}

// Every position is read before any tick moves (a write between two reads would lay out
// the whole conversation again for each tick); the moves are returned, to be made once
// nothing more is read.
function navMove(box, view) {
  const nav = document.getElementById('chat-nav');
  if (!nav || !nav.classList.contains('on')) return null;
  const v = view || { height: box.scrollHeight, client: box.clientHeight, top: box.scrollTop };
  const total = v.height || 1;
  const bottom = v.top + v.client;
  const at = Array.from(nav.children, (tick) => {
    const el = box.querySelector(`[data-key="${CSS.escape(tick.dataset.key)}"]`);
    return el && [tick, el.offsetTop, el.offsetHeight];
  });
  return () => {
    for (const x of at) {
      if (!x) continue;
      const [tick, y, h] = x;
      const pos = `${(y / total) * 100}%`;
      if (tick.style.top !== pos) tick.style.top = pos;
      tick.classList.toggle('seen', y + h > v.top && y < bottom);
    }
  };
}

/* ---------- keys and typing ---------- */

let imeEndAt = 0;
let imeOn = false;
document.addEventListener('compositionstart', () => { imeOn = true; }, true);
document.addEventListener('compositionend', () => {
  imeOn = false;
  imeEndAt = Date.now();
}, true);

function chatFocusComposer() {
  requestAnimationFrame(() => {
    const el = document.getElementById('chat-input');
    if (el) el.focus();
  });
}

function chatClearComposer() {
  hook('composerCleared');
  const el = document.getElementById('chat-input');
  if (el) el.value = '';
}

document.addEventListener('input', (e) => {
  if (e.target.id === 'chat-find' && C.find) {
    C.find.q = e.target.value;
    C.find.i = 0;
    C.find.jump = true;
    chatPaintReset();
    render();
    return;
  }
  if (e.target.id !== 'chat-input') return;
  const had = !!C.draft.text;
  C.draft.text = e.target.value;
  e.target.style.height = 'auto';
  e.target.style.height = Math.min(220, e.target.scrollHeight) + 'px';
  clearTimeout(chatDraftTimer);
  chatDraftTimer = setTimeout(() => {
    C.drafts[C.cur] = C.draft.text;
    chatSaveDrafts();
  }, 600);
  if (had !== !!C.draft.text) render();
});
let chatDraftTimer = 0;

function composerKey(e) {
  const s = C.cur ? sessOf(C.cur) : null;
  if (hook('composerMenuKey', e)) return;
  // Esc stops the turn from the composer too, once no menu took it.
  if (e.key === 'Escape') {
    if (!imeOn && !e.isComposing && s && s.busy && !s.ask) {
      e.preventDefault();
      chatStop(s);
    }
    return;
  }
  if (e.key === 'Enter') {
    if (imeOn || e.isComposing || e.keyCode === 229 || Date.now() - imeEndAt < IME_GRACE_MS) return;
    const mod = e.ctrlKey || e.metaKey;
    const send = C.prefs.enter ? !e.shiftKey && !mod : mod;
    if (!send) return;
    e.preventDefault();
    chatSubmit();
    return;
  }
  if (e.key === 'Tab' && e.shiftKey) {
    e.preventDefault();
    const cur = (s && s.mode) || C.prefs.mode;
    chatPickMode(s, MODES[(MODES.indexOf(cur) + 1) % MODES.length]);
  }
}

async function chatSetMode(s, mode) {
  C.prefs.mode = mode;
  savePrefs();
  const was = s && s.mode;
  if (s) s.mode = mode;
  render();
  if (s && s.live) {
    try {
      await ctrl(s, 'set_permission_mode', { mode });
    } catch (e) {
      // The session keeps the mode it had: show that one, not the refused one.
      if (s.mode === mode) s.mode = was;
      render();
      toast(errText(e));
    }
  }
}

document.addEventListener('keydown', (e) => {
  if (!chatShown() || S.dialog) return;
  const el = e.target;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'f' && C.cur) {
    e.preventDefault();
    chatFindOpen();
    return;
  }
  if (el.id === 'chat-input') {
    composerKey(e);
    return;
  }
  if (el.id === 'chat-find') {
    if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      chatFindStep(e.shiftKey ? -1 : 1);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopImmediatePropagation();
      chatFindClose();
    }
    return;
  }
  const s = C.cur ? sessOf(C.cur) : null;
  if (el.dataset && el.dataset.askDeny && e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    if (s && s.ask) chatAnswer(s, 'deny', el.value.trim());
    return;
  }
  if (e.key === 'Escape' && s && s.busy && !s.ask && !inEditable(el)) {
    chatStop(s);
    return;
  }
  if (s && s.ask && s.ask.tool !== 'AskUserQuestion' && !inEditable(el) && !e.ctrlKey && !e.metaKey && !e.altKey && /^[1-3]$/.test(e.key)) {
    const plan = s.ask.tool === 'ExitPlanMode';
    const always = !plan && !!alwaysLabel(s.ask);
    const n = Number(e.key);
    e.preventDefault();
    if (n === 1) chatAnswer(s, plan ? 'plan-go' : 'once');
    else if (n === 2 && always) chatAnswer(s, 'always');
    else if (n === (always ? 3 : 2)) {
      const deny = document.getElementById('chat-deny');
      if (deny) deny.focus();
    }
  }
});

document.addEventListener('scroll', (e) => {
  const box = e.target;
  if (!box || box.id !== 'chat-msgs') return;
  const ticks = navMove(box);
  if (ticks) ticks();
  let pinned = box.scrollHeight - box.scrollTop - box.clientHeight <= PIN_SLACK_PX;
  if (pinned && Date.now() < C.jumpUntil) pinned = false;
  if (pinned === C.pinned) return;
  C.pinned = pinned;
  render();
}, true);

/* ---------- actions ---------- */

Object.assign(ACT, {
  'chat-console'() {
    go(homeView());
  },
  async 'chat-term'() {
    try {
      await invoke('hostx_open_terminal', { id: C.vm, dir: '' });
      toast(t('chat.term_opened'));
    } catch (e) {
      toast(errText(e));
    }
  },
  async 'chat-recheck'() {
    C.status = null;
    await chatLoadStatus();
    if (C.status) await chatLoadList();
  },
  'chat-open'(ds) {
    chatOpen(ds.sid);
  },
  'chat-new'() {
    chatNew();
  },
  'chat-submit'() {
    chatSubmit();
  },
  'chat-stop'() {
    if (C.cur) chatStop(sessOf(C.cur));
  },
  'chat-ask'(ds) {
    if (C.cur) chatAnswer(sessOf(C.cur), ds.c);
  },
  'chat-ux'(ds) {
    const k = ds.k;
    CUX[k] = CUX[k] === undefined ? ds.def !== '1' : !CUX[k];
    render();
  },
  'chat-find-close'() {
    chatFindClose();
  },
  'chat-shell-out'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    const out = s.shellOut[ds.id];
    if (out && out.open) {
      out.open = false;
      render();
      return;
    }
    shellOutLoad(s, ds.id);
    s.shellOut[ds.id].open = true;
    render();
  },
  'chat-task-log'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    const log = s.agentLog[ds.id];
    if (log && log.open) {
      log.open = false;
      render();
      return;
    }
    agentLogLoad(s, ds.id);
    s.agentLog[ds.id].open = true;
    render();
  },
  'chat-task-log-all'(ds) {
    const s = C.cur && sessOf(C.cur);
    const log = s && s.agentLog[ds.id];
    if (!log) return;
    log.all = !log.all;
    render();
  },
  'chat-jump'(ds) {
    chatJumpTo(ds.tuid);
  },
  'chat-p-out'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    const out = s.shellOut[ds.id];
    const opening = !(out && out.open);
    ACT['chat-shell-out'](ds);
    const rec = s.shells[ds.id];
    if (opening && rec && rec.tuid) requestAnimationFrame(() => chatJumpTo(rec.tuid));
  },
  'chat-img'(ds, e) {
    const el = e && e.target && e.target.closest('[data-act=chat-img]');
    const src = el && el.getAttribute('src');
    if (src && IMG_SRC_RE.test(src)) openDialog({ type: 'chatImg', src });
  },
  'chat-nav-go'(ds) {
    const box = document.getElementById('chat-msgs');
    const el = box && box.querySelector(`[data-key="${CSS.escape(ds.key)}"]`);
    if (!el) return;
    C.pinned = false;
    C.jumpUntil = Date.now() + 1200;
    box.scrollTo({ top: el.offsetTop - 12, behavior: 'smooth' });
    render();
  },
  'chat-bottom'() {
    chatScrollEnd();
    render();
  },
  async 'chat-stop-task'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    try {
      await ctrl(s, 'stop_task', { task_id: ds.id });
      const rec = s.shells[ds.id];
      if (rec && rec.st === 'run') {
        rec.st = 'stop';
        rec.end = Date.now();
      }
      render();
    } catch (e) {
      toast(errText(e));
    }
  },
  'chat-more'() {
    C.showTurns += TURNS_STEP;
    C.pinned = false;
    render();
  },
  'chat-continue'() {
    const s = C.cur && sessOf(C.cur);
    if (s) chatSendMsg(s, userMsg(curLang() === 'en' ? 'Continue' : '继续', []));
  },
  'chat-net'() {
    go('net');
  },
  async 'chat-q-now'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    const [msg] = s.queue.splice(Number(ds.i), 1);
    if (!msg) return;
    s.queue.unshift(msg);
    render();
    if (!s.busy) {
      chatSendQueued(s);
      return;
    }
    try {
      await ctrl(s, 'interrupt');
    } catch (e) {
      toast(errText(e));
    }
  },
  'chat-q-drop'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    s.queue.splice(Number(ds.i), 1);
    render();
  },
  async 'cm-open-file'(ds) {
    const s = C.cur ? sessOf(C.cur) : null;
    const row = C.cur ? chatRow(C.cur) : null;
    const dir = (s && s.opts && s.opts.host) || (row && row.host) || '';
    if (!dir) {
      toast(t('chat.file_in_vm'));
      return;
    }
    try {
      await invoke('chat_open_file', { dir, path: ds.path, line: ds.line ? Number(ds.line) : null });
    } catch (e) {
      toast(errText(e));
    }
  },
});
