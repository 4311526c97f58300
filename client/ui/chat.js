// The chat page's spine: its state C, what it keeps in local storage, choosing the
// VM, opening, attaching and detaching sessions, sending and queueing messages,
// stopping a turn, answering the assistant's permission prompts, reconnecting, the
// three chat events, and the notifications and the badge. Conversations live in the
// VM; the page keeps none of its own and reaches them through the chat commands.
'use strict';

const CHAT_LIVE = ['running', 'waiting', 'retrying', 'idle', 'starting'];
const CHAT_PREFS = {
  model: 'opus', effort: 'high', mode: 'default', thinking: false, enter: true, n_ask: true, n_done: true,
  n_err: true, n_sound: false, group: 'time', proj: '', folded: {}, diffView: 'unified', sort: 'created', pinProj: [], more: {}, sideW: 0, sideHide: false,
};
const CTRL_TIMEOUT_MS = 30000;
const OWN_DETACH_MS = 5000;
const NOTIFY_GAP_MS = 10000;
const DONE_NOTIFY_MS = 30000;
const NOTIFY_RETURN_MS = 120000;
const LIST_STALE_MS = 3000;
const TURNS_STEP = 30;

function chatStore(key, defaults) {
  let v;
  try {
    v = JSON.parse(localStorage.getItem(key) || 'null');
  } catch (e) {
    v = null;
  }
  if (defaults && !Array.isArray(defaults)) return Object.assign({}, defaults, v && typeof v === 'object' && !Array.isArray(v) ? v : {});
  return v === null || v === undefined ? defaults : v;
}

function chatSave(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch (e) { /* valid for this run only */ }
}

const C = {
  vm: '', status: null, statusErr: '', statusBusy: false, list: [], listAt: 0, states: {}, statesFor: '',
  cur: '', sess: {}, menu: '', draft: { text: '', atts: [] }, drafts: {}, newDir: null, filter: '', arch: false,
  diff: null, find: null, editing: null, renaming: null, drag: 0, rl: null, rlAt: 0, showTurns: TURNS_STEP,
  pinned: true, newBelow: false, stick: false, jumpUntil: 0, runSince: {}, lastNotified: null,
  prefs: chatStore('velto.chat.prefs', CHAT_PREFS), seen: chatStore('velto.chat.seen', {}),
  prompts: chatStore('velto.chat.prompts', null), am: null,
};
C.drafts = chatStore('velto.chat.drafts', {});
C.draft.text = typeof C.drafts[''] === 'string' ? C.drafts[''] : '';

const savePrefs = () => chatSave('velto.chat.prefs', C.prefs);
const chatRow = (sid) => C.list.find((r) => r.id === sid) || null;
const chatShown = () => S.view === 'chat';

function newSid() {
  if (window.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID().toLowerCase();
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = (crypto.getRandomValues(new Uint8Array(1))[0] & 15);
    return (c === 'x' ? r : (r & 3) | 8).toString(16);
  });
}

function cinv(cmd, args) {
  return invoke(cmd, Object.assign({ id: C.vm }, args || {}));
}

function errText(e) {
  return parseErr(e).msg;
}

/* ---------- control requests ---------- */

function ctrl(s, subtype, extra) {
  const id = 'c' + Date.now().toString(36) + rnd36(4);
  const line = JSON.stringify({ type: 'control_request', request_id: id, request: Object.assign({ subtype }, extra || {}) });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      s.ctrl.delete(id);
      reject(new Error(t('chat.no_answer')));
    }, CTRL_TIMEOUT_MS);
    s.ctrl.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    cinv('chat_send', { sid: s.sid, line }).catch((e) => {
      if (!s.ctrl.has(id)) return;
      s.ctrl.get(id).reject(e);
      s.ctrl.delete(id);
    });
  });
}

// Answers the pending permission prompt with one of the card's choices.
async function chatAnswer(s, choice, text) {
  const ask = s.ask;
  if (!ask) return;
  const en = curLang() === 'en';
  let inner;
  if (choice === 'deny') inner = { behavior: 'deny', message: text || (en ? 'The user denied this action.' : '用户拒绝了此操作。') };
  else if (choice === 'q-skip') inner = { behavior: 'deny', message: en ? 'The user skipped these questions.' : '用户跳过了这些问题。' };
  else if (choice === 'q-send') inner = { behavior: 'allow', updatedInput: Object.assign({}, ask.input, { answers: text || {} }) };
  else {
    inner = { behavior: 'allow', updatedInput: ask.input };
    if (choice === 'always' && ask.sugg.length) inner.updatedPermissions = ask.sugg;
    if (choice === 'plan-go') {
      inner.updatedPermissions = [{ type: 'setMode', mode: 'acceptEdits', destination: 'session' }];
      s.mode = 'acceptEdits';
    }
  }
  s.answered.add(ask.id);
  s.ask = null;
  render();
  const line = JSON.stringify({ type: 'control_response', response: { subtype: 'success', request_id: ask.id, response: inner } });
  try {
    await cinv('chat_send', { sid: s.sid, line });
  } catch (e) {
    toast(errText(e));
  }
}

/* ---------- entering, the VM, the status and the list ---------- */

const vmRunning = (vm) => !!vm && vm.state === 'running';

function chatPickVm() {
  const vms = S.vms.vms || [];
  const cur = vms.find((v) => v.id === C.vm);
  if (vmRunning(cur)) return C.vm;
  const sel = vms.find((v) => v.id === S.vms.selected);
  if (vmRunning(sel)) return sel.id;
  const run = vms.find(vmRunning);
  if (run) return run.id;
  if (sel) return sel.id;
  return vms.length ? vms[0].id : '';
}

function chatSwitchVm(id) {
  C.vm = id;
  C.status = null;
  C.statusErr = '';
  C.am = null;
  C.list = [];
  C.sess = {};
  C.cur = '';
  C.states = {};
  C.statesFor = '';
  hook('chatPaintReset');
}

function chatVm() {
  return (S.vms.vms || []).find((v) => v.id === C.vm) || null;
}

async function chatEnter() {
  const pick = chatPickVm();
  if (pick !== C.vm) chatSwitchVm(pick);
  const vm = chatVm();
  if (!vmRunning(vm)) {
    render();
    return;
  }
  if (!C.status) await chatLoadStatus();
  if (C.status) await chatLoadList();
  if (C.cur) chatOpen(C.cur, true);
  cinv('chat_watch').catch(() => {});
}

async function chatLoadStatus() {
  C.statusBusy = true;
  C.statusErr = '';
  render();
  const vm = C.vm;
  try {
    const st = await cinv('chat_status');
    if (vm !== C.vm) return;
    C.status = st || {};
    if (st && st.rl && st.rl.info && (!C.rl || C.rlAt)) {
      C.rl = st.rl.info;
      C.rlAt = st.rl.at || 0;
    }
  } catch (e) {
    if (vm === C.vm) C.statusErr = errText(e);
  } finally {
    C.statusBusy = false;
    render();
  }
}

// An answer refused for an expired sign-in: the status is read again so that the
// page shows the sign-in card.
function chatLoginCheck() {
  if (C.status && C.status.logged_in && !C.statusBusy) chatLoadStatus();
}

async function chatLoadList() {
  const vm = C.vm;
  try {
    const rows = await cinv('chat_list');
    if (vm !== C.vm) return;
    const fresh = Array.isArray(rows) ? rows : [];
    const ids = new Set(fresh.map((r) => r.id));
    const keep = C.list.filter((r) => !ids.has(r.id) && C.sess[r.id] && C.sess[r.id].entries.length);
    C.list = [...keep, ...fresh];
    C.listAt = Date.now();
    for (const r of C.list) {
      const st = C.states[r.id];
      if (st) {
        r.state = st.state;
        r.ask = st.ask;
      }
    }
  } catch (e) {
    if (!C.list.length) C.statusErr = errText(e);
  }
  chatBadge();
  render();
}

/* ---------- opening, detaching ---------- */

function chatDetachCur() {
  const old = C.cur;
  if (!old) return;
  const s = sessOf(old);
  s.detachAt = Date.now();
  if (!hook('feishuHolds', C.vm, old)) {
    s.attached = false;
    cinv('chat_detach', { sid: old }).catch(() => {});
  }
}

function chatTakeDraft(sid) {
  const cur = C.cur === undefined ? '' : C.cur;
  if (C.draft.text || C.draft.atts.length) C.drafts[cur] = C.draft.text;
  else delete C.drafts[cur];
  C.draft = { text: C.drafts[sid] || '', atts: [] };
  chatSaveDrafts();
}

function chatSaveDrafts() {
  const out = {};
  for (const [k, v] of Object.entries(C.drafts)) if (v) out[k] = String(v).slice(0, 20000);
  chatSave('velto.chat.drafts', out);
}

async function chatOpen(sid, force) {
  if (C.cur && C.cur !== sid) chatDetachCur();
  if (C.cur !== sid) chatTakeDraft(sid);
  C.cur = sid;
  C.menu = '';
  C.diff = null;
  C.find = null;
  C.editing = null;
  C.showTurns = TURNS_STEP;
  const s = sessOf(sid);
  s.alt = null;
  const row = chatRow(sid);
  if (row) {
    C.seen[sid] = row.mtime;
    chatSave('velto.chat.seen', C.seen);
    if (C.prefs.folded['p:' + (row.project || '~')]) {
      delete C.prefs.folded['p:' + (row.project || '~')];
      savePrefs();
    }
  }
  chatScrollEnd();
  render();
  if (!s.loaded || force) {
    try {
      const hist = await cinv('chat_history', { sid, n: 200 });
      s.entries = [];
      s.byId = new Map();
      s.results = {};
      s.tStart = {};
      s.tEnd = {};
      s.stale = false;
      let latest = 0;
      for (const e of Array.isArray(hist) ? hist : []) {
        addEntry(s, e);
        latest = Math.max(latest, e._t || 0);
      }
      s.histT = latest;
      s.loaded = true;
    } catch (e) {
      s.err = errText(e);
    }
    hook('chatLoadBranches', s);
  }
  const st = (C.states[sid] && C.states[sid].state) || (row && row.state) || '';
  if (CHAT_LIVE.includes(st)) {
    s.live = true;
    s.detachAt = Date.now();
    try {
      await cinv('chat_reset', { sid });
      await cinv('chat_attach', { sid });
      s.attached = true;
    } catch (e) {
      s.err = errText(e);
    }
    if (st !== 'idle') {
      s.busy = true;
      if (!s.t0) s.t0 = Date.now();
    }
  }
  chatScrollEnd();
  render();
}

function chatNew() {
  chatDetachCur();
  chatTakeDraft('');
  C.cur = '';
  C.menu = '';
  C.diff = null;
  C.find = null;
  C.editing = null;
  render();
  hook('chatFocusComposer');
}

function chatScrollEnd() {
  C.pinned = true;
  C.stick = true;
}

/* ---------- folders of new sessions ---------- */

function chatHostMode() {
  return !!(C.status && C.status.hostx && C.status.hostx_on);
}

function chatDefaultDir() {
  const host = chatHostMode();
  const dirs = chatStore('velto.chat.dirs', []);
  const first = (Array.isArray(dirs) ? dirs : []).find((d) => d && (host ? d.host : d.cwd));
  if (first) return first;
  if (host) return { host: (C.status && (C.status.hostx_dir || C.status.home)) || '' };
  return { cwd: '~' };
}

function chatRememberDir(dir) {
  const stored = chatStore('velto.chat.dirs', []);
  const list = (Array.isArray(stored) ? stored : []).filter((d) => d && !(d.host === dir.host && d.cwd === dir.cwd));
  list.unshift(dir.host ? { host: dir.host } : { cwd: dir.cwd });
  chatSave('velto.chat.dirs', list.slice(0, 10));
}

function sessOpts(s) {
  const row = chatRow(s.sid) || {};
  const o = s.opts || {};
  const out = {};
  if (o.host || row.host) out.host = o.host || row.host;
  else if (o.cwd) out.cwd = o.cwd;
  else if (row.cwd && !row.cwd.includes('/HostProjects/')) out.cwd = row.cwd;
  out.mode = s.mode || C.prefs.mode;
  out.model = s.modelPick || C.prefs.model;
  out.effort = s.effort || C.prefs.effort;
  return out;
}

/* ---------- the user message, submitting and sending ---------- */

function userMsg(text, atts) {
  const content = [];
  const refs = [];
  for (const a of atts || []) {
    if (a.kind === 'image') content.push({ type: 'image', source: { type: 'base64', media_type: a.mime, data: a.b64 } });
    else if (a.kind === 'pdf') content.push({ type: 'document', source: { type: 'base64', media_type: 'application/pdf', data: a.b64 }, title: a.name });
    else if (a.kind === 'text') {
      const name = String(a.name || '').replace(/["<>\r\n]/g, '_');
      content.push({ type: 'text', text: `<file name="${name}">\n${a.text}\n</file>` });
    } else if (a.kind === 'paste') {
      content.push({ type: 'text', text: `<pasted_text lines="${a.text.split('\n').length}">\n${a.text}\n</pasted_text>` });
    } else if (a.kind === 'ref') refs.push('@' + a.ref);
  }
  const body = [refs.join(' '), text].filter(Boolean).join(' ');
  if (body) content.push({ type: 'text', text: body });
  return { type: 'user', message: { role: 'user', content }, uuid: newSid() };
}

function chatTitleOf(text) {
  const title = String(text).replace(/<[^>]*>/g, '').replace(/\s+/g, ' ').trim().slice(0, 60);
  return title || t('chat.new_title');
}

async function chatSubmit() {
  const text = C.draft.text.trim();
  const atts = C.draft.atts;
  if (!text && !atts.length) return;
  if (text === '/clear') {
    C.draft = { text: '', atts: [] };
    chatNew();
    return;
  }
  if (text === '/memory') {
    C.draft = { text: '', atts: [] };
    hook('chatOpenMemory');
    render();
    return;
  }
  const msg = userMsg(text, atts);
  C.draft = { text: '', atts: [] };
  delete C.drafts[C.cur];
  chatSaveDrafts();
  hook('chatClearComposer');
  if (!C.cur) {
    const sid = newSid();
    const s = sessOf(sid);
    s.loaded = true;
    const dir = C.newDir || chatDefaultDir();
    s.opts = dir.host ? { host: dir.host } : { cwd: dir.cwd || '~' };
    s.mode = C.prefs.mode;
    s.modelPick = C.prefs.model;
    s.effort = C.prefs.effort;
    const path = s.opts.host || s.opts.cwd;
    const now = Math.floor(Date.now() / 1000);
    C.list.unshift({ id: sid, title: chatTitleOf(text), project: path.split('/').filter(Boolean).pop() || path,
      host: s.opts.host || '', cwd: s.opts.cwd || '', mtime: now, ctime: now, state: 'running' });
    C.cur = sid;
    C.draft = { text: '', atts: [] };
    chatRememberDir(s.opts);
    chatSendMsg(s, msg);
    return;
  }
  const s = sessOf(C.cur);
  if (s.busy) {
    s.queue.push(msg);
    render();
    return;
  }
  chatSendMsg(s, msg);
}

async function chatSendMsg(s, msg) {
  s.busy = true;
  s.t0 = Date.now();
  s.tFirst = 0;
  s.last = null;
  s.err = '';
  s.stale = false;
  addEntry(s, msg);
  chatScrollEnd();
  render();
  try {
    if (s.live) {
      await cinv('chat_send', { sid: s.sid, line: JSON.stringify(msg) });
    } else {
      const opts = sessOpts(s);
      if (!opts.host && !opts.cwd) {
        const dir = await invoke('chat_pick_dir', { title: t('chat.pick_dir'), start: chatDefaultDir().host || null });
        if (!dir) {
          s.busy = false;
          render();
          return;
        }
        opts.host = dir;
      }
      opts.first = msg;
      await cinv('chat_start', { sid: s.sid, opts });
      cinv('chat_watch').catch(() => {});
    }
  } catch (e) {
    s.busy = false;
    s.err = errText(e);
  }
  render();
}

function chatSendQueued(s) {
  const msg = s.queue.shift();
  if (msg) chatSendMsg(s, msg);
}

async function chatStop(s) {
  s.queue = [];
  render();
  try {
    await ctrl(s, 'interrupt');
  } catch (e) {
    toast(errText(e));
  }
}

/* ---------- chat-ev and reconnecting ---------- */

// The next frame's drawing. While every event since the last frame only grew the blocks
// of a streaming message (and on the one-second tick), the frame paints the message area
// and what the clock moves (chatLightPaint); anything else renders the whole page.
let chatFrame = 0;
let chatWhole = false;
function chatSchedule(light) {
  if (!light) chatWhole = true;
  if (!chatShown() || chatFrame) return;
  chatFrame = requestAnimationFrame(() => {
    chatFrame = 0;
    const whole = chatWhole;
    chatWhole = false;
    if (chatShown() && (whole || !chatLightPaint())) render();
  });
}

function onChatEv(p) {
  if (!p || p.vm !== C.vm || !p.sid) return;
  const s = sessOf(p.sid);
  const lines = Array.isArray(p.lines) ? p.lines : [];
  let light = !p.end && !s.lost;
  if (s.lost && lines.length) chatReconnected(s);
  for (const item of lines) {
    const line = chatEvLine(item);
    if (line === undefined) continue;
    if (light && !lineGrowsBlock(s, line)) light = false;
    onLine(s, line);
  }
  if (p.end) {
    s.attached = false;
    if (s.live && C.cur === s.sid && Date.now() - s.detachAt > OWN_DETACH_MS) chatLost(s);
  }
  chatSchedule(light);
}

function chatLost(s) {
  if (s.lost) return;
  s.lost = { at: Date.now(), n: 0, timer: 0 };
  addEntry(s, { type: 'velto-div', kind: 'lost', _t: Date.now() });
  chatRetryAttach(s);
}

function chatRetryAttach(s) {
  const lost = s.lost;
  if (!lost) return;
  const wait = Math.min(30000, 2000 * 2 ** Math.min(lost.n, 4));
  lost.timer = setTimeout(async () => {
    if (s.lost !== lost) return;
    if (C.cur !== s.sid) {
      s.lost = null;
      return;
    }
    lost.n++;
    try {
      await cinv('chat_attach', { sid: s.sid });
      s.attached = true;
      chatReconnected(s);
      render();
    } catch (e) {
      if (s.lost === lost) chatRetryAttach(s);
    }
  }, wait);
}

function chatReconnected(s) {
  if (!s.lost) return;
  clearTimeout(s.lost.timer);
  s.lost = null;
  addEntry(s, { type: 'velto-div', kind: 'back', _t: Date.now() });
}

/* ---------- chat-states, notifications, the badge ---------- */

function onStates(p) {
  if (!p || p.vm !== C.vm) return;
  const first = C.statesFor !== p.vm;
  const before = C.states;
  C.statesFor = p.vm;
  C.states = p.states && typeof p.states === 'object' ? p.states : {};
  let changed = false;
  for (const [sid, st] of Object.entries(C.states)) {
    if (!st) continue;
    const row = chatRow(sid);
    if (!row) changed = true;
    else if (row.state !== st.state || row.ask !== st.ask) {
      row.state = st.state;
      row.ask = st.ask;
      changed = true;
    }
    const old = before[sid] ? before[sid].state : undefined;
    if (old === st.state || first || (old === undefined && st.state !== 'waiting')) continue;
    if (['running', 'waiting', 'retrying'].includes(st.state) && !C.runSince[sid]) C.runSince[sid] = Date.now();
    if (st.state === 'waiting') chatNotify(sid, 'ask');
    else if (st.state === 'idle' && ['running', 'retrying', 'waiting'].includes(old)) {
      const since = C.runSince[sid];
      delete C.runSince[sid];
      const took = since ? Date.now() - since : 0;
      if (took >= DONE_NOTIFY_MS) chatNotify(sid, 'done', st, took);
      if (!(C.cur === sid && chatShown())) {
        delete C.seen[sid];
        chatSave('velto.chat.seen', C.seen);
      }
    } else if (st.state === 'error') chatNotify(sid, 'err');
  }
  if (changed && Date.now() - C.listAt > LIST_STALE_MS) chatLoadList();
  chatBadge();
  if (chatShown()) chatSchedule();
  else render();
}

function fmtDur(ms) {
  const sec = Math.max(0, Math.round(ms / 1000));
  if (sec < 60) return t('chat.dur_s', { n: sec });
  return t('chat.dur_ms', { m: Math.floor(sec / 60), s: sec % 60 });
}

function chatAskLine(s) {
  const ask = s && s.ask;
  if (!ask) return t('chat.click_view');
  const inp = ask.input || {};
  if (ask.tool === 'Bash') return t('chat.n_cmd', { cmd: chatCmd(inp.command).slice(0, 80) });
  if (EDIT_TOOLS.includes(ask.tool)) return t('chat.n_edit', { file: chatRel(inp.file_path || inp.notebook_path || '', s) });
  if (ask.tool === 'AskUserQuestion') {
    const q = Array.isArray(inp.questions) && inp.questions[0] && inp.questions[0].question;
    return q ? t('chat.n_q', { q: String(q).slice(0, 80) }) : t('chat.q_one');
  }
  return t('chat.n_tool', { tool: ask.tool });
}

function lastAnswerText(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (e.type !== 'assistant' || !e.message || !Array.isArray(e.message.content)) continue;
    const b = e.message.content.filter((x) => x && x.type === 'text' && x.text && x.text.trim()).pop();
    if (b) return b.text;
  }
  return '';
}

function chatNotify(sid, kind, state, duration) {
  if (!C.prefs['n_' + kind]) return;
  if (document.hasFocus() && !document.hidden && chatShown() && C.cur === sid) return;
  const key = sid + ':' + kind;
  C.notifyAt = C.notifyAt || {};
  if (C.notifyAt[key] && Date.now() - C.notifyAt[key] < NOTIFY_GAP_MS) return;
  C.notifyAt[key] = Date.now();
  const row = chatRow(sid);
  const title = `${(row && row.title) || t('chat.new_title')} · ${t('chat.nt_' + kind)}`;
  const s = C.sess[sid];
  let body = '';
  if (kind === 'ask') body = chatAskLine(s);
  else if (kind === 'done') {
    const first = s ? (lastAnswerText(s).split('\n').find((l) => l.trim()) || '').slice(0, 80) : '';
    body = duration ? `${first} · ${t('chat.took', { t: fmtDur(duration) })}`.replace(/^ · /, '') : first;
  } else body = t('chat.nb_err');
  if (!body) body = t('chat.click_view');
  C.lastNotified = { sid, at: Date.now() };
  invoke('chat_notify', { title, body, sound: !!C.prefs.n_sound }).catch(() => {});
}

let badgeSent = null;
function chatBadge() {
  const states = (sid, row) => (C.states[sid] && C.states[sid].state) || row.state;
  const n = Object.values(C.states).filter((st) => st && st.state === 'waiting').length;
  const items = C.list.filter((r) => ['waiting', 'running', 'retrying'].includes(states(r.id, r))).slice(0, 6).map((r) => {
    const title = r.title || t('chat.new_title');
    return [`${C.vm}:${r.id}`, states(r.id, r) === 'waiting' ? `${t('chat.st_waiting')} · ${title}` : `${title} · ${t('chat.st_running')}`];
  });
  const sig = JSON.stringify([n, items]);
  if (sig === badgeSent) return;
  badgeSent = sig;
  invoke('chat_badge', { n, items }).catch(() => {});
}

function chatWaitCount() {
  return Object.values(C.states).filter((st) => st && st.state === 'waiting').length;
}

async function onChatOpen(p) {
  const text = String(p || '');
  const at = text.indexOf(':');
  if (at < 0) return;
  const vm = text.slice(0, at);
  const sid = text.slice(at + 1);
  if (vm === C.vm && chatShown()) {
    chatOpen(sid);
    return;
  }
  if (vm !== C.vm) chatSwitchVm(vm);
  C.cur = sid;
  await go('chat');
}

window.addEventListener('focus', () => {
  const n = C.lastNotified;
  if (!n || Date.now() - n.at > NOTIFY_RETURN_MS) return;
  C.lastNotified = null;
  if (!chatShown()) {
    C.cur = n.sid;
    go('chat');
  } else chatOpen(n.sid);
});

/* ---------- the one-second tick ---------- */

setInterval(() => {
  if (!chatShown() || document.hidden || !C.cur) return;
  const s = C.sess[C.cur];
  if (s) {
    for (const [id, out] of Object.entries(s.shellOut)) {
      const rec = s.shells[id];
      if (out.open && rec && rec.st === 'run' && Date.now() - out.at > 3000) shellOutLoad(s, id);
    }
    for (const [id, log] of Object.entries(s.agentLog)) {
      const rec = s.tasks[id];
      if (log.open && rec && rec.st === 'run' && Date.now() - log.at > 5000) agentLogLoad(s, id);
    }
  }
  const anyParts = Object.values(C.sess).some((x) => x.parts);
  if ((s && (s.busy || s.retry || Object.values(s.tasks).some((x) => x.st === 'run') || Object.values(s.shells).some((x) => x.st === 'run'))) || anyParts) chatSchedule(true);
}, 1000);

listen('chat-ev', (e) => onChatEv(e.payload));
listen('chat-states', (e) => onStates(e.payload));
listen('chat-open', (e) => onChatOpen(e.payload));
// A terminal of this VM ended: what it installed or signed in to shows at once, as after
// "已安装" or "已登录"; a status that was fine is left as it is.
listen('hostx-terminal-end', (e) => {
  const p = e.payload || {};
  if (p.id !== C.vm || C.statusBusy || (C.status && C.status.claude && C.status.logged_in)) return;
  ACT['chat-recheck']();
});
