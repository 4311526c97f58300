// The Feishu relay's chat side. Sessions the service follows are mirrored here: a
// record of the chat page's own shape per session, fed by its output through the chat
// page's own line parser, from which the turn card and the permission card go to
// Feishu as they change. The session commands from Feishu (list, new, sync, send,
// stop, answer, sess) are carried out as the chat page would, and the chat page's
// sending and answering are wrapped so that what the user does here reaches Feishu.
// Fills the feishuChat* hooks that feishu.js calls; loaded after it.
'use strict';

const FS_CARD_MAX = 40960;
const FS_CARD_EVERY = 2500;
const FS_CTRL_MS = 20000;
const FS_ATT_TEXT_MAX = 200000;
// Read-like steps, shown on a card by what they looked at.
const FS_READS = {
  Read: ['读取了', 'file_path'], NotebookRead: ['读取了', 'notebook_path'], LS: ['读取了', 'path'],
  WebFetch: ['访问了', 'url'], WebSearch: ['搜索了网页', 'query'], Grep: ['搜索了', 'pattern'], Glob: ['搜索了', 'pattern'],
};
// What the relay tells Feishu of its own; the service shows it in Chinese.
const FS_ZH = {
  notLive: '会话未在回复',
  noAnswer: '会话没有回应',
  notText: '「{name}」不是文字文件，暂不支持',
  qSkipped: ['用户跳过了这些问题。', 'The user skipped these questions.'],
  denied: ['用户拒绝了此操作。', 'The user denied this action.'],
};

const FM = {}; // session key -> mirror
let fsActiveAt = Date.now();

for (const kind of ['keydown', 'mousedown', 'mousemove', 'wheel', 'touchstart']) {
  document.addEventListener(kind, () => { fsActiveAt = Date.now(); }, { capture: true, passive: true });
}

/* ---------- what the chat page gives the relay ---------- */

function feishuChatDefaults() {
  return { model: C.prefs.model, effort: C.prefs.effort, mode: C.prefs.mode };
}

function feishuChatPrompts() {
  return Array.isArray(C.prompts) ? C.prompts : [];
}

// A VM's folders: the chat page's recent ones while it shows that VM, the saved ones of
// the VM's kind (host or VM folders), then its sessions' folders.
function feishuChatDirs(vm) {
  const host = !!(vm.hostx && vm.hostx.enabled);
  const out = [];
  const as = (isHost, path) => (path ? (isHost ? { host: path } : { cwd: path }) : null);
  if (C.vm === vm.id && C.status) for (const p of recentDirs()) out.push(as(chatHostMode(), p));
  const stored = chatStore('velto.chat.dirs', []);
  for (const d of Array.isArray(stored) ? stored : []) out.push(d && as(host, host ? d.host : d.cwd));
  for (const r of (F.rows[vm.id] && F.rows[vm.id].rows) || []) {
    if (r.host) out.push({ host: r.host });
    else if (r.cwd && !r.cwd.includes('/HostProjects/')) out.push({ cwd: r.cwd });
  }
  return out.filter(Boolean);
}

function feishuChatLooking(vm, sid) {
  return document.hasFocus() && document.visibilityState === 'visible' && chatShown() && C.vm === vm && C.cur === sid
    && Date.now() - fsActiveAt < 120000;
}

function feishuChatSummary(vm, sid) {
  const s = C.vm === vm ? C.sess[sid] : null;
  return s ? (lastAnswerText(s).split('\n').find((l) => l.trim()) || '') : '';
}

// As a click on the tray's session item: the chat view on that VM and session.
function feishuChatOpen(vm, sid) {
  const target = vm || C.vm;
  if (target === C.vm && chatShown()) {
    if (sid) chatOpen(sid);
    return;
  }
  if (target !== C.vm) chatSwitchVm(target);
  if (sid) C.cur = sid;
  go('chat');
}

// What a mirror knows of its session for the card record.
function feishuChatOwn(vm, sid) {
  const m = FM[vm + '/' + sid];
  if (!m) return null;
  const o = m.opts || {};
  return { title: m.title, folder: o.host || o.cwd || '', host: !!o.host, model: m.modelPick || o.model || '', effort: m.effort || o.effort || '', mode: m.mode || o.mode || '' };
}

function feishuChatEditCard(ask) {
  return fsDiffParts(editHunks({ patch: {} }, { id: '', name: ask.tool, input: ask.input || {} }));
}

/* ---------- mirrors ---------- */

function fsMirror(key) {
  let m = FM[key];
  if (!m) {
    const at = key.indexOf('/');
    m = FM[key] = Object.assign(sessRecord(key.slice(at + 1)), {
      vm: key.slice(0, at), key, title: '', attaching: null, askSent: '', cardSent: '', cardAt: 0, cardTimer: 0,
      attachTimer: 0, stopping: false, stopped: false, began: 0, took: 0, wasBusy: false,
    });
  }
  return m;
}

function fsFollowKey(key) {
  F.follow.add(key);
  return fsMirror(key);
}

function fsUnfollow(key, detach) {
  const m = FM[key];
  F.follow.delete(key);
  if (!m) return;
  clearTimeout(m.cardTimer);
  clearTimeout(m.attachTimer);
  delete FM[key];
  if (detach && m.attached && !(C.vm === m.vm && C.cur === m.sid)) invoke('chat_detach', { id: m.vm, sid: m.sid }).catch(() => {});
}

function fsStateOf(vm, sid) {
  const st = F.states[vm] && F.states[vm][sid];
  if (st && st.state) return st.state;
  const row = fsRowOf(vm, sid);
  return (row && row.state) || '';
}

const fsIsLive = (m) => CHAT_LIVE.includes(fsStateOf(m.vm, m.sid));

// The last turn of the session's history, once.
async function fsLoadHistory(m) {
  if (m.loaded) return;
  const hist = await invoke('chat_history', { id: m.vm, sid: m.sid, n: 1 });
  let latest = 0;
  for (const e of Array.isArray(hist) ? hist : []) {
    addEntry(m, e);
    latest = Math.max(latest, e._t || 0);
  }
  m.histT = Math.max(m.histT, latest);
  m.loaded = true;
}

// History first, then the session's output; a failure waits for the next state change.
function fsAttach(m) {
  if (m.attached || m.attaching || FM[m.key] !== m) return m.attaching;
  m.attaching = (async () => {
    try {
      await fsLoadHistory(m);
      await invoke('chat_attach', { id: m.vm, sid: m.sid });
      m.attached = true;
    } catch (e) { /* tried again on the next state change */ }
    m.attaching = null;
  })();
  return m.attaching;
}

// Rows, the last turn and the output of a session a command is about.
async function fsReady(m) {
  await fsRows(m.vm);
  try {
    await fsLoadHistory(m);
  } catch (e) { /* the card shows what the output brings */ }
  if (fsIsLive(m)) await fsAttach(m);
}

function fsSetBusy(m, at) {
  if (!m.wasBusy) {
    m.began = at || Date.now();
    m.stopped = false;
    m.took = 0;
  }
  m.busy = true;
  m.wasBusy = true;
}

function fsEndTurn(m) {
  if (m.wasBusy) m.took = Math.max(0, Math.round(Date.now() - (m.began || Date.now())));
  m.wasBusy = false;
  m.busy = false;
  fsCard(m, true);
}

function feishuChatFollow(keys) {
  const want = new Set(keys);
  for (const key of Object.keys(FM)) if (!want.has(key)) fsUnfollow(key, true);
  for (const key of want) {
    if (FM[key]) continue;
    const m = fsMirror(key);
    fsRows(m.vm).then(() => {
      if (fsIsLive(m)) fsAttach(m);
    });
  }
}

function feishuChatFollows(key) {
  return !!FM[key];
}

function feishuChatStop() {
  for (const key of Object.keys(FM)) fsUnfollow(key, true);
}

// State reports of followed sessions: busy and attached while live; a reply that is no
// longer live ends its turn. Their cards come from their output.
function feishuChatStates(p) {
  const states = p.states && typeof p.states === 'object' ? p.states : {};
  for (const [sid, st] of Object.entries(states)) {
    const m = FM[p.vm + '/' + sid];
    if (!m || !st) continue;
    if (FS_BUSY.includes(st.state)) fsSetBusy(m, st.since ? st.since * 1000 : Date.now());
    if (CHAT_LIVE.includes(st.state)) {
      if (!m.attached) fsAttach(m);
    } else if (m.busy) fsEndTurn(m);
  }
}

// Who answered a request here, as the agent's own line says (unless known already).
function fsNoteLine(m, line) {
  if (line.type === 'velto' && line.event === 'answered' && line.request_id && !F.answers[line.request_id]) {
    F.answers[line.request_id] = { result: line.behavior === 'deny' ? 'deny' : line.always ? 'always' : 'once', where: 'pc' };
  } else if (line.type === 'velto' && line.event === 'exit') m.stopping = false;
  else if (line.type === 'result' && m.stopping) {
    m.stopped = true;
    m.stopping = false;
  }
}

listen('chat-ev', (e) => {
  const p = e.payload || {};
  const m = FM[p.vm + '/' + p.sid];
  if (!m || !F.gen) return;
  for (const item of Array.isArray(p.lines) ? p.lines : []) {
    let line;
    try {
      line = chatEvLine(item);
      if (!line || typeof line !== 'object') continue;
      fsNoteLine(m, line);
      onLine(m, line);
      if (line.type === 'user' && isPrompt(line)) fsSetBusy(m);
    } catch (x) { /* a malformed line is skipped */ }
  }
  if (p.end) {
    m.attached = false;
    clearTimeout(m.attachTimer);
    m.attachTimer = setTimeout(() => {
      if (FM[m.key] === m && fsIsLive(m)) fsAttach(m);
    }, 3000);
  }
  fsAfterBatch(m);
});

function fsAfterBatch(m) {
  fsCheckAsk(m);
  if (m.busy && !m.wasBusy) fsSetBusy(m, m.t0);
  if (!m.busy && m.wasBusy) fsEndTurn(m);
  else fsCard(m, false);
}

/* ---------- cards ---------- */

const fsFolder = (m) => {
  const row = fsRowOf(m.vm, m.sid) || {};
  return (m.opts && (m.opts.host || m.opts.cwd)) || row.host || row.cwd || '';
};

// A diff for a card: counts and the first 80 changed lines.
function fsDiffParts(hunks) {
  const { add, del } = diffCounts(hunks);
  const lines = [];
  for (const h of hunks) for (const r of h.rows) if (r[0] === '+' || r[0] === '-') lines.push(r[0] + r[1]);
  return { add, del, diff: fsClip(lines.slice(0, 80).join('\n'), 2400) };
}

function fsToolItem(m, b, folder) {
  const inp = b.input || {};
  if (EDIT_TOOLS.includes(b.name)) {
    return { k: 'diff', file: fsRel(inp.file_path || inp.notebook_path || '', folder), ...fsDiffParts(editHunks(m, b)) };
  }
  if (b.name === 'Bash') {
    const cmd = chatCmd(inp.command);
    const out = stripAnsi(resultText(m.results[b.id])).replace(/\n+$/, '').split('\n').slice(-15).join('\n');
    return { k: 'tool', label: '运行了 ' + fsClip(cmd.split('\n')[0], 80), detail: fsClip(out ? `${cmd}\n\n${out}` : cmd, 1400) };
  }
  if (b.name === 'Task' || b.name === 'Agent') return { k: 'tool', label: '子任务：' + fsClip(inp.description, 80) };
  const path = inp.file_path || inp.path || inp.notebook_path;
  const brief = inp.description || inp.url || inp.query || inp.pattern || (path ? fsRel(path, folder) : '');
  return { k: 'tool', label: `${b.name || ''} ${fsClip(brief, 80)}`.trim() };
}

const fsReadStep = (b, folder) => {
  const [verb, field] = FS_READS[b.name];
  const what = String((b.input || {})[field] || '');
  return fsClip(`${verb} ${field.endsWith('path') ? fsRel(what, folder) : what}`, 60);
};

// A run of read-like steps as one card item.
function fsReadsItem(steps, folder) {
  const lines = steps.map((b) => fsReadStep(b, folder));
  const item = { k: 'tool', label: lines.slice(0, 2).join('，') + (steps.length > 1 ? `（${steps.length} 步）` : '') };
  if (steps.length > 2) item.detail = lines.join('\n');
  return item;
}

function fsThinkItem(m, it) {
  const sec = m.thinkSec[it.e && it.e.uuid];
  return { k: 'think', label: it.live ? '思考中' : sec ? `已思考 ${sec} 秒` : '已思考' };
}

// The card items of one display item; a group of steps gives its steps one by one, with
// runs of read-like steps joined.
function fsCardItems(m, it, out, folder) {
  if (it.kind === 'text') out.push({ k: 'text', text: fsClip(it.b.text, 6000) });
  else if (it.kind === 'think') out.push(fsThinkItem(m, it));
  else if (it.kind === 'tool') out.push(fsToolItem(m, it.b, folder));
  else if (it.kind === 'steps') {
    let reads = [];
    const flush = () => {
      if (reads.length) out.push(fsReadsItem(reads, folder));
      reads = [];
    };
    for (const step of it.its) {
      if (step.kind === 'tool' && FS_READS[step.b.name]) {
        reads.push(step.b);
        continue;
      }
      flush();
      fsCardItems(m, step, out, folder);
    }
    flush();
  }
}

const fsTurnErr = (m) => m.err || (m.last && m.last.err) || '';

// A card too large loses its oldest items, then has its long texts cut.
function fsFit(card) {
  while (card.items.length > 1 && fsBytes(card) > FS_CARD_MAX) card.items.shift();
  if (fsBytes(card) > FS_CARD_MAX) {
    const cut = { text: 3000, detail: 500, diff: 800 };
    card.items = card.items.map((it) => {
      const out = { ...it };
      for (const [k, n] of Object.entries(cut)) if (typeof out[k] === 'string') out[k] = fsClip(out[k], n);
      return out;
    });
  }
  return card;
}

// The reply card: what came after the last user message.
function fsTurn(m) {
  const all = chatItems(m);
  let from = -1;
  all.forEach((it, i) => {
    if (it.kind === 'user') from = i;
  });
  if (from < 0 && !m.busy) return null;
  const folder = fsFolder(m);
  const items = [];
  for (const it of all.slice(from + 1)) fsCardItems(m, it, items, folder);
  if (Array.isArray(m.todos) && m.todos.length) items.push({ k: 'todos', a: m.todos.filter((x) => x && x.status === 'completed').length, b: m.todos.length });
  const err = !m.busy && !m.stopped ? fsTurnErr(m) : '';
  if (err) items.push({ k: 'err', text: fsClip(err, 300) });
  const state = m.busy ? 'running' : m.stopped ? 'stopped' : err ? 'error' : 'done';
  const took = Math.max(0, Math.round(m.busy ? Date.now() - (m.began || Date.now()) : m.took));
  return fsFit({ id: from >= 0 ? all[from].e.uuid : 'live', state, took, items });
}

// What makes two cards the same: all but the time.
const fsCardSig = (turn) => JSON.stringify([turn.id, turn.state, turn.items]);

async function fsSendCard(m) {
  const turn = fsTurn(m);
  if (!turn || FM[m.key] !== m) return;
  const sig = fsCardSig(turn);
  if (sig === m.cardSent) return;
  m.cardSent = sig;
  m.cardAt = Date.now();
  const meta = await fsMeta(m.vm, m.sid);
  feishuSend({ t: 'turn', vm: m.vm, sid: m.sid, meta, turn });
}

// At once when the turn ended, else at most one card per 2.5 seconds.
function fsCard(m, now) {
  if (FM[m.key] !== m) return;
  if (now) {
    clearTimeout(m.cardTimer);
    m.cardTimer = 0;
    fsSendCard(m);
    return;
  }
  if (m.cardTimer) return;
  const wait = Math.max(300, m.cardAt + FS_CARD_EVERY - Date.now());
  m.cardTimer = setTimeout(() => {
    m.cardTimer = 0;
    fsSendCard(m);
  }, wait);
}

// The pending permission request: the mirror's (with its suggestions), else the report's
// unless it has been answered since that report.
function fsPending(vm, sid) {
  const m = FM[vm + '/' + sid];
  if (m && m.ask) return m.ask;
  const st = F.states[vm] && F.states[vm][sid];
  if (!st || !st.ask || !st.ask.id || F.answers[st.ask.id]) return null;
  return { id: st.ask.id, tool: st.ask.tool, input: st.ask.input || {}, sugg: [] };
}

function fsAskCard(ask, vm, sid, m) {
  const row = fsRowOf(vm, sid) || {};
  const folder = m ? fsFolder(m) : row.host || row.cwd || '';
  const host = !!((m && m.opts && m.opts.host) || row.host);
  const card = feishuAskCard(ask, host, (p) => fsRel(p, folder));
  const sugg = Array.isArray(ask.sugg) ? ask.sugg : [];
  const rule = sugg.find((x) => x && Array.isArray(x.rules) && x.rules.length);
  if (rule) card.always = `在此项目中始终允许 ${String(rule.rules[0].ruleContent || rule.rules[0].toolName || '').replace(/:\*$/, '')}`;
  else if (sugg.some((x) => x && x.type === 'setMode' && x.mode === 'acceptEdits')) card.always = '始终允许本会话中的文件编辑';
  return card;
}

// A new request goes to Feishu; one that went away is reported as answered.
async function fsCheckAsk(m) {
  const ask = m.ask;
  if (m.askSent && (!ask || ask.id !== m.askSent)) {
    fsAsked(m.vm, m.sid, m.askSent);
    m.askSent = '';
  }
  if (ask && ask.id !== m.askSent) {
    m.askSent = ask.id;
    const meta = await fsMeta(m.vm, m.sid);
    feishuSend({ t: 'ask', vm: m.vm, sid: m.sid, meta, ask: fsAskCard(ask, m.vm, m.sid, m), looking: fsLooking(m.vm, m.sid) });
  }
}

/* ---------- talking to a session ---------- */

function fsLine(vm, sid, obj) {
  return invoke('chat_send', { id: vm, sid, line: JSON.stringify(obj) });
}

// A control request answered through the session's output (a mirror's, or the chat
// page's record); one that nobody hears is only sent.
function fsCtrl(vm, sid, subtype, extra) {
  const rec = FM[vm + '/' + sid] || (C.vm === vm ? C.sess[sid] : null);
  const id = 'f' + Date.now().toString(36) + rnd36(4);
  const sent = fsLine(vm, sid, { type: 'control_request', request_id: id, request: { subtype, ...extra } });
  if (!rec) return sent;
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      rec.ctrl.delete(id);
      reject(new Error(FS_ZH.noAnswer));
    }, FS_CTRL_MS);
    rec.ctrl.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    sent.catch((e) => {
      if (rec.ctrl.has(id)) rec.ctrl.get(id).reject(e);
      rec.ctrl.delete(id);
    });
  });
}

// Answers a permission request from Feishu and records who answered it.
async function fsRespond(vm, sid, ask, inner, answer) {
  F.answers[ask.id] = answer;
  for (const rec of [FM[vm + '/' + sid], C.vm === vm ? C.sess[sid] : null]) {
    if (!rec) continue;
    rec.answered.add(ask.id);
    if (rec.ask && rec.ask.id === ask.id) rec.ask = null;
  }
  if (C.vm === vm && C.sess[sid]) render();
  await fsLine(vm, sid, { type: 'control_response', response: { subtype: 'success', request_id: ask.id, response: inner } });
  const m = FM[vm + '/' + sid];
  if (m) fsCheckAsk(m);
}

// Answers typed in Feishu: a line per question when there are enough (the last one takes
// the rest), and option numbers stand for their labels.
function fsTypedAnswers(text, qs) {
  const lines = String(text).split('\n').map((l) => l.trim()).filter(Boolean);
  const out = {};
  qs.forEach((q, k) => {
    let value = String(text).trim();
    if (qs.length > 1 && lines.length >= qs.length) value = k < qs.length - 1 ? lines[k] : lines.slice(k).join('\n');
    const opts = Array.isArray(q.options) ? q.options : [];
    const nums = /^\d+(?:[ \t,，、]+\d+)*$/.test(value) ? value.split(/[ \t,，、]+/).map(Number) : null;
    if (nums && nums.every((n) => n >= 1 && n <= opts.length) && (nums.length === 1 || q.multiSelect)) {
      value = nums.map((n) => (opts[n - 1] && opts[n - 1].label) || '').join(', ');
    }
    out[q.question] = value;
  });
  return out;
}

// An image from Feishu shrunk as the composer does. Its failure goes back to Feishu in
// Chinese whatever the page's language: a HEIC image as the composer says it, anything
// else (bad base64 too) as an image that cannot be read.
async function fsImage(b64, mime, name) {
  try {
    return await shrinkImage(b64Blob(b64, mime), name);
  } catch (e) {
    throw fsFail(fsText(e && e.own && e.message === t('chat.att_heic') ? 'chat.att_heic' : 'chat.att_badimg'));
  }
}

// Attachments from Feishu as the composer makes them.
async function fsAtts(list) {
  const out = [];
  for (const a of Array.isArray(list) ? list : []) {
    if (!a || typeof a !== 'object') continue;
    const mime = String(a.mime || '').toLowerCase();
    const name = String(a.name || '');
    const b64 = String(a.b64 || '');
    if (a.kind === 'image' || mime.startsWith('image/')) out.push(await fsImage(b64, mime, name));
    else if (mime === 'application/pdf') out.push({ kind: 'pdf', mime, b64, name });
    else {
      const text = new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
      if (text.includes('\0')) throw fsFail(FS_ZH.notText.replace('{name}', name));
      out.push({ kind: 'text', name, text: [...text].slice(0, FS_ATT_TEXT_MAX).join('') });
    }
  }
  return out;
}

const fsAllowed = (v, list, dflt) => (list.includes(v) ? v : dflt);
const fsModels = () => CHAT_MODELS.map((x) => x[0]);
const fsEfforts = () => CHAT_EFFORTS.map((x) => x[0]);

// Where a session starts again: its listed folder, else the mirror's, else home in the VM.
function fsStartDir(vm, sid) {
  const row = fsRowOf(vm, sid) || {};
  if (row.host) return { host: row.host };
  if (row.cwd && !row.cwd.includes('/HostProjects/')) return { cwd: row.cwd };
  const o = (FM[vm + '/' + sid] || {}).opts || {};
  if (o.host) return { host: o.host };
  return { cwd: o.cwd || '~' };
}

/* ---------- the session commands ---------- */

async function feishuChatCommand(cmd, args) {
  const key = cmd.vm + '/' + cmd.sid;
  if (cmd.t !== 'list' && cmd.t !== 'new' && !FS_KEY.test(key)) throw fsFail(fsText('fs.e_bad_op'));
  switch (cmd.t) {
    case 'list': return fsList(cmd, args);
    case 'new': return fsNew(cmd, args);
    case 'sync': return fsSync(cmd);
    case 'send': return fsSendCmd(cmd, args);
    case 'stop': return fsStopCmd(cmd);
    case 'answer': return fsAnswerCmd(cmd, args);
    case 'sess': return fsSess(cmd, args);
    default: throw fsFail(fsText('fs.e_bad_op'));
  }
}

async function fsList(cmd, args) {
  const rows = (await fsRows(cmd.vm, true)).filter((r) => !r.archived);
  const projs = [...new Set(rows.map((r) => r.project || ''))].slice(0, 20);
  const states = F.states[cmd.vm] || {};
  const match = rows.filter((r) => !args.proj || r.project === args.proj)
    .sort((a, b) => (b.pinned ? 1 : 0) - (a.pinned ? 1 : 0) || (b.mtime || 0) - (a.mtime || 0));
  const n = args.more ? 20 : 8;
  feishuSend({
    t: 'list', req: cmd.id, vm: cmd.vm, more: match.length > n, projs,
    rows: match.slice(0, n).map((r) => ({
      id: r.id, title: r.title || '', project: r.project || '', state: (states[r.id] && states[r.id].state) || r.state || '',
      mtime: Math.round(Number(r.mtime) || 0), pinned: !!r.pinned,
    })),
  });
}

async function fsNew(cmd, args) {
  const vm = cmd.vm;
  const d = args.dir || {};
  const dir = d.host ? { host: String(d.host) } : d.cwd ? { cwd: String(d.cwd) } : { cwd: '~' };
  const def = feishuChatDefaults();
  const model = fsAllowed(args.model, fsModels(), def.model);
  const effort = fsAllowed(args.effort, fsEfforts(), def.effort);
  const mode = fsAllowed(args.mode, MODES, def.mode);
  const text = String(args.text);
  const sid = newSid();
  const key = vm + '/' + sid;
  const m = fsFollowKey(key);
  Object.assign(m, { title: fsClip(text.replace(/\s+/g, ' ').trim(), 60), loaded: true, opts: { ...dir }, modelPick: model, effort, mode });
  F.picks[key] = { model, effort, mode };
  const msg = userMsg(text, []);
  addEntry(m, msg);
  fsSetBusy(m);
  try {
    await invoke('chat_start', { id: vm, sid, opts: { ...dir, model, effort, mode, first: msg } });
  } catch (e) {
    fsUnfollow(key, false);
    throw e;
  }
  m.attached = true;
  chatRememberDir(dir);
  feishuSend({ t: 'created', req: cmd.id, vm, sid, meta: { title: m.title, project: fsLast(dir.host || dir.cwd), model, effort, mode, host: !!dir.host } });
  if (C.vm === vm) setTimeout(chatLoadList, 1500);
}

async function fsSync(cmd) {
  const m = fsFollowKey(cmd.vm + '/' + cmd.sid);
  await fsReady(m);
  const st = F.states[cmd.vm] && F.states[cmd.vm][cmd.sid];
  for (let i = 0; i < 15 && st && st.ask && !m.ask; i++) await fsSleep(100);
  const meta = await fsMeta(cmd.vm, cmd.sid);
  const turn = fsTurn(m);
  const pend = fsPending(cmd.vm, cmd.sid);
  const ask = pend ? fsAskCard(pend, cmd.vm, cmd.sid, m) : null;
  m.cardSent = turn ? fsCardSig(turn) : '';
  m.cardAt = Date.now();
  if (ask) m.askSent = ask.id;
  feishuSend({ t: 'sync', req: cmd.id, vm: cmd.vm, sid: cmd.sid, meta, ...(turn ? { turn } : {}), ...(ask ? { ask } : {}) });
}

async function fsSendCmd(cmd, args) {
  const { vm, sid } = cmd;
  const m = fsFollowKey(vm + '/' + sid);
  await fsReady(m);
  const atts = await fsAtts(args.atts);
  const text = String(args.text || '');
  if (!text.trim() && !atts.length) return fsAck(cmd, true);
  const pend = fsPending(vm, sid);
  if (pend && !atts.length && pend.tool === 'AskUserQuestion') {
    const input = { ...pend.input, answers: fsTypedAnswers(text, qList(pend)) };
    await fsRespond(vm, sid, pend, { behavior: 'allow', updatedInput: input }, { result: 'answered', where: 'feishu' });
    return fsAck(cmd, true);
  }
  if (pend && !atts.length && pend.tool === 'ExitPlanMode') {
    await fsRespond(vm, sid, pend, { behavior: 'deny', message: text }, { result: 'deny', where: 'feishu', reason: text });
    return fsAck(cmd, true);
  }
  const msg = userMsg(text, atts);
  addEntry(m, msg);
  fsSetBusy(m);
  const page = C.vm === vm ? C.sess[sid] : null;
  if (page) {
    addEntry(page, msg);
    page.busy = true;
    page.t0 = Date.now();
    render();
  }
  try {
    if (fsIsLive(m) || m.live) await fsLine(vm, sid, msg);
    else {
      const key = vm + '/' + sid;
      const pick = F.picks[key] || {};
      const def = feishuChatDefaults();
      const o = m.opts || {};
      const opts = {
        ...fsStartDir(vm, sid), model: pick.model || m.modelPick || o.model || def.model, effort: pick.effort || m.effort || o.effort || def.effort,
        mode: pick.mode || m.mode || o.mode || def.mode, first: msg,
      };
      await invoke('chat_start', { id: vm, sid, opts });
      m.attached = true;
    }
  } catch (e) {
    m.busy = false;
    m.wasBusy = false;
    if (page) page.busy = false;
    throw e;
  }
  fsCard(m, true);
  fsAck(cmd, true);
}

async function fsStopCmd(cmd) {
  const m = fsFollowKey(cmd.vm + '/' + cmd.sid);
  await fsRows(cmd.vm);
  if (!fsIsLive(m) && !m.live) throw fsFail(FS_ZH.notLive);
  m.stopping = true;
  await fsLine(cmd.vm, cmd.sid, { type: 'control_request', request_id: 'f' + Date.now().toString(36), request: { subtype: 'interrupt' } });
  fsAck(cmd, true);
}

async function fsAnswerCmd(cmd, args) {
  const { vm, sid } = cmd;
  const pend = fsPending(vm, sid);
  if (!pend || pend.id !== args.ask) return fsAck(cmd, true);
  const lang = curLang() === 'en' ? 1 : 0;
  const question = pend.tool === 'AskUserQuestion';
  let inner;
  let answer;
  if (args.c === 'deny') {
    const reason = String(args.reason || '').trim();
    inner = { behavior: 'deny', message: reason || (question ? FS_ZH.qSkipped : FS_ZH.denied)[lang] };
    answer = { result: question ? 'skipped' : 'deny', where: 'feishu', ...(reason ? { reason } : {}) };
  } else {
    inner = { behavior: 'allow', updatedInput: pend.input };
    if (args.c === 'always' && pend.sugg.length) inner.updatedPermissions = pend.sugg;
    if (args.c === 'plan-go') {
      inner.updatedPermissions = [{ type: 'setMode', mode: 'acceptEdits', destination: 'session' }];
      for (const rec of [FM[vm + '/' + sid], C.vm === vm ? C.sess[sid] : null]) if (rec) rec.mode = 'acceptEdits';
    }
    answer = { result: String(args.c || ''), where: 'feishu' };
  }
  await fsRespond(vm, sid, pend, inner, answer);
  fsAck(cmd, true);
}

// The session commands of the session menu.
async function fsSess(cmd, args) {
  const { vm, sid } = cmd;
  const key = vm + '/' + sid;
  await fsRows(vm);
  const row = fsRowOf(vm, sid);
  const pageRow = C.vm === vm ? chatRow(sid) : null;
  const setMeta = (m) => invoke('chat_meta', { id: vm, sid, meta: m });
  switch (args.op) {
    case 'set': {
      const title = String(args.title || '').trim();
      if (title && title !== ((row && row.title) || '')) {
        await setMeta({ title });
        if (row) row.title = title;
        if (pageRow) pageRow.title = title;
      }
      const pick = F.picks[key] || (F.picks[key] = {});
      const live = CHAT_LIVE.includes(fsStateOf(vm, sid));
      const asks = [['model', fsModels(), 'set_model', (v) => ({ model: v })],
        ['effort', fsEfforts(), 'apply_flag_settings', (v) => ({ settings: { effortLevel: v } })],
        ['mode', MODES, 'set_permission_mode', (v) => ({ mode: v })]];
      for (const [name, list, subtype, body] of asks) {
        if (!list.includes(args[name])) continue;
        pick[name] = args[name];
        if (live) await fsCtrl(vm, sid, subtype, body(args[name])).catch(() => {});
      }
      break;
    }
    case 'pin':
    case 'unpin':
      await setMeta({ pinned: args.op === 'pin' ? true : null });
      break;
    case 'archive':
      await setMeta({ archived: true });
      if (C.vm === vm && C.cur === sid) chatNew();
      break;
    case 'delete':
      fsUnfollow(key, false);
      if (C.vm === vm && C.cur === sid) chatNew();
      await invoke('chat_delete', { id: vm, sid });
      break;
    case 'fork':
      await fsFork(vm, sid);
      break;
    default:
      throw fsFail(fsText('fs.e_bad_op'));
  }
  await fsRows(vm, true);
  if (C.vm === vm) chatLoadList();
  const meta = await fsMeta(vm, sid);
  if (args.op === 'set' && String(args.title || '').trim()) meta.title = String(args.title).trim();
  fsAck(cmd, true, { meta });
}

async function fsFork(vm, sid) {
  const meta = await fsMeta(vm, sid);
  const dir = fsStartDir(vm, sid);
  const fork = newSid();
  const key = vm + '/' + fork;
  await invoke('chat_start', { id: vm, sid: fork, opts: { ...dir, mode: meta.mode, model: meta.model, effort: meta.effort, fork_from: sid } });
  const m = fsFollowKey(key);
  Object.assign(m, { title: `${meta.title || '新会话'}（分叉）`, loaded: true, attached: true, opts: { ...dir }, modelPick: meta.model, effort: meta.effort, mode: meta.mode });
  await invoke('chat_meta', { id: vm, sid: fork, meta: { title: m.title } }).catch(() => {});
  feishuSend({ t: 'created', vm, sid: fork, meta: { ...meta, title: m.title, host: !!dir.host, pinned: false } });
}

/* ---------- what the user does on this computer ---------- */

// A message sent from the chat page in a followed session reaches Feishu at once.
const fsPageSend = chatSendMsg;
chatSendMsg = function (s, msg) {
  const m = F.gen ? FM[C.vm + '/' + s.sid] : null;
  if (m) {
    addEntry(m, msg);
    fsSetBusy(m);
    const text = entryText(msg);
    if (text) feishuSend({ t: 'user', vm: m.vm, sid: m.sid, text: fsClip(text, 2000) });
    fsCard(m, true);
  }
  return fsPageSend(s, msg);
};

// A permission answered on the chat page is recorded as answered here.
const fsPageAnswer = chatAnswer;
chatAnswer = function (s, choice, text) {
  const ask = s && s.ask;
  if (ask && F.gen && !F.answers[ask.id]) {
    const result = choice === 'q-send' ? 'answered' : choice === 'q-skip' ? 'skipped' : choice;
    F.answers[ask.id] = { result, where: 'pc', ...(choice === 'deny' && text ? { reason: text } : {}) };
  }
  return fsPageAnswer(s, choice, text);
};
