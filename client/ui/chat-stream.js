// The chat page's stream model: what each output line of a session does to its
// record. Live output comes through "chat-ev", the history through chat_history, and
// both go through the same entry store, which drops what it already holds, so a whole
// run can be replayed on every attach. Rendering reads this model and never changes it.
'use strict';

const TASK_END = { completed: 'done', failed: 'fail', killed: 'stop', stopped: 'stop' };
const PROMPT_MARKERS = ['<command-name>', '<local-command-stdout>', '<local-command-stderr>', '<local-command-caveat>',
  '<command-message>', '<system-reminder>', '<task-notification>', 'Caveat:', '[Request interrupted'];

// A line of a "chat-ev" event: the text the agent printed, or already its object.
// Undefined for text that is no JSON.
function chatEvLine(item) {
  if (typeof item !== 'string') return item;
  try {
    return JSON.parse(item);
  } catch (e) {
    return undefined;
  }
}

function rnd36(n) {
  let s = '';
  while (s.length < n) s += Math.random().toString(36).slice(2);
  return s.slice(0, n);
}

// A fresh session record; the chat page keeps its own in C.sess, the Feishu relay its mirrors.
function sessRecord(sid) {
  return {
    sid, entries: [], byId: new Map(), results: {}, tStart: {}, tEnd: {}, patch: {}, qans: {}, parts: null,
    thinkPend: [], thinkSec: {}, retry: null, status: '', stopReason: '', ending: false, last: null,
    usage: null, usageAt: 0, ctxWin: 0, model: '', mode: '', slash: [], mcp: [],
    tasks: {}, taskOf: {}, subLast: {}, shells: {}, shellOf: {}, shellOut: {}, agentLog: {}, todos: null, todo2: { pend: {}, tasks: {} },
    live: false, busy: false, t0: 0, tFirst: 0, ask: null, answered: new Set(), ctrl: new Map(), queue: [],
    opts: null, effort: '', modelPick: '', loaded: false, histT: 0, attached: false, detachAt: 0, lost: null,
    err: '', branches: null, alt: null, resent: false, stale: false, wrote: {}, undone: new Set(),
  };
}

function sessOf(sid) {
  return C.sess[sid] || (C.sess[sid] = sessRecord(sid));
}

// The text of a user entry: its text blocks joined by line breaks.
function entryText(e) {
  const c = e && e.message ? e.message.content : null;
  if (typeof c === 'string') return c;
  if (!Array.isArray(c)) return '';
  return c.filter((b) => b && b.type === 'text' && typeof b.text === 'string').map((b) => b.text).join('\n');
}

// A message the user wrote: the turn boundaries.
function isPrompt(e) {
  if (!e || e.type !== 'user' || e.isMeta || e.isSidechain || e.parent_tool_use_id) return false;
  const c = e.message ? e.message.content : null;
  if (Array.isArray(c) && c.some((b) => b && b.type === 'tool_result')) return false;
  const text = entryText(e).replace(/^\s+/, '');
  const image = Array.isArray(c) && c.some((b) => b && b.type === 'image');
  if (!text && !image) return false;
  return !PROMPT_MARKERS.some((m) => text.startsWith(m));
}

function resultText(r) {
  if (!r) return '';
  const c = r.content;
  if (typeof c === 'string') return c;
  if (Array.isArray(c)) return c.filter((b) => b && b.type === 'text').map((b) => b.text || '').join('\n');
  return '';
}

/* ---------- the entry store ---------- */

function addEntry(s, e) {
  if (!e || typeof e !== 'object') return false;
  if (!e.uuid) e.uuid = `x${s.entries.length + 1}-${rnd36(6)}`;
  if (!e._t) {
    const ts = Date.parse(e.timestamp || '');
    e._t = Number.isFinite(ts) ? ts : Date.now();
  }
  if (s.byId.has(e.uuid)) return false;
  s.byId.set(e.uuid, e);
  s.entries.push(e);
  const content = e.message && Array.isArray(e.message.content) ? e.message.content : null;
  if (e.type === 'user' && content) {
    const tur = e.tool_use_result || e.toolUseResult;
    for (const b of content) {
      if (!b || b.type !== 'tool_result') continue;
      s.results[b.tool_use_id] = b;
      s.tEnd[b.tool_use_id] = e._t;
      if (tur && typeof tur === 'object') {
        if (Array.isArray(tur.structuredPatch)) s.patch[b.tool_use_id] = tur.structuredPatch;
        if (typeof tur.type === 'string') s.wrote[b.tool_use_id] = tur.type;
        if (tur.answers && typeof tur.answers === 'object') s.qans[b.tool_use_id] = tur.answers;
      }
      todoResolve(s, b);
    }
  } else if (e.type === 'assistant' && content) {
    for (const b of content) {
      if (!b || b.type !== 'tool_use') continue;
      s.tStart[b.id] = e._t;
      todoUse(s, b);
    }
    if (e.message.usage) {
      s.usage = e.message.usage;
      s.usageAt = e._t;
    }
  }
  return true;
}

/* ---------- the to-do list ---------- */

function todoRebuild(s) {
  const items = [...Object.values(s.todo2.tasks), ...Object.values(s.todo2.pend)];
  s.todos = items.length ? items : null;
}

function todoUse(s, b) {
  const inp = b.input || {};
  if (b.name === 'TodoWrite' && Array.isArray(inp.todos)) {
    s.todos = inp.todos;
  } else if (b.name === 'TaskCreate') {
    const text = inp.subject || inp.title || inp.content || inp.description;
    if (!text) return;
    s.todo2.pend[b.id] = { content: text, activeForm: inp.activeForm || text, status: 'pending' };
    todoRebuild(s);
  } else if (b.name === 'TaskUpdate') {
    const n = inp.taskId || inp.task_id || inp.id;
    if (n === undefined || n === null) return;
    if (inp.status === 'deleted') delete s.todo2.tasks[n];
    else {
      const old = s.todo2.tasks[n] || {};
      s.todo2.tasks[n] = {
        content: inp.subject || old.content || String(n),
        activeForm: inp.activeForm || old.activeForm || inp.subject || String(n),
        status: inp.status || old.status || 'pending',
      };
    }
    todoRebuild(s);
  }
}

function todoResolve(s, b) {
  const item = s.todo2.pend[b.tool_use_id];
  if (!item) return;
  const m = !b.is_error && /Task #(\d+) created successfully/.exec(resultText(b));
  if (m && !s.todo2.tasks[m[1]]) s.todo2.tasks[m[1]] = item;
  delete s.todo2.pend[b.tool_use_id];
  todoRebuild(s);
}

/* ---------- sub-tasks and background commands ---------- */

function shellTask(s, line, at) {
  const id = line.task_id;
  if (line.subtype === 'task_started' && line.task_type === 'local_bash') {
    s.shells[id] = { id, tuid: line.tool_use_id, desc: line.description || '', st: 'run', t0: at, end: 0 };
    if (line.tool_use_id) s.shellOf[line.tool_use_id] = id;
    return true;
  }
  const rec = s.shells[id];
  if (!rec) return false;
  let st = '';
  if (line.subtype === 'task_updated' && line.patch && TASK_END[line.patch.status]) st = TASK_END[line.patch.status];
  else if (line.subtype === 'task_notification') st = TASK_END[line.status] || 'done';
  if (st && rec.st === 'run') {
    rec.st = st;
    rec.end = at;
    if (s.shellOut[id] && typeof window.shellOutLoad === 'function') window.shellOutLoad(s, id);
  }
  return true;
}

function shellSync(s, tasks) {
  const running = new Set();
  for (const task of tasks) {
    if (!task || task.task_type !== 'local_bash') continue;
    const id = task.task_id || task.id;
    running.add(id);
    if (!s.shells[id]) s.shells[id] = { id, tuid: task.tool_use_id, desc: task.description || '', st: 'run', t0: Date.now(), end: 0 };
  }
  for (const rec of Object.values(s.shells)) {
    if (rec.st === 'run' && !running.has(rec.id)) {
      rec.st = 'done';
      rec.end = Date.now();
    }
  }
}

function chatTask(s, line, at) {
  const id = line.task_id;
  if (!id) return;
  let rec = s.tasks[id];
  if (line.subtype === 'task_started') {
    if (line.task_type && line.task_type !== 'local_agent') return;
    rec = s.tasks[id] = {
      id, run: line.run_id || 0, tuid: line.tool_use_id, desc: line.description || (rec && rec.desc) || '',
      type: line.subagent_type || (rec && rec.type) || '', bg: !!line.is_backgrounded, st: 'run', t0: at, at,
      n: 0, tok: 0, ms: 0, last: '', sum: '', res: '', err: '', end: 0,
    };
    if (rec.tuid) s.taskOf[rec.tuid] = id;
    return;
  }
  if (!rec || (line.run_id !== undefined && line.run_id < rec.run)) return;
  const u = line.usage;
  if (u && typeof u === 'object') {
    if (u.tool_uses !== undefined) rec.n = u.tool_uses;
    if (u.total_tokens !== undefined) rec.tok = u.total_tokens;
    if (u.duration_ms !== undefined) rec.ms = u.duration_ms;
    rec.at = at;
  }
  if (line.subtype === 'task_progress') {
    if (line.last_tool_name) rec.last = line.last_tool_name;
    if (line.summary) rec.sum = line.summary;
    if (line.description) rec.desc = line.description;
  } else if (line.subtype === 'task_updated') {
    const p = line.patch || {};
    if (p.is_backgrounded !== undefined) rec.bg = !!p.is_backgrounded;
    if (p.description) rec.desc = p.description;
    if (p.error) rec.err = p.error;
    if (TASK_END[p.status]) {
      rec.st = TASK_END[p.status];
      rec.end = at;
    }
  } else if (line.subtype === 'task_notification') {
    rec.st = TASK_END[line.status] || 'done';
    rec.end = at;
    if (line.summary) rec.res = line.summary;
  }
}

/* ---------- applying a line ---------- */

// What the page shows when the session's process ended with an error.
function chatExitText(ev) {
  const text = String(ev.error || ev.stderr || '').trim();
  const at = text.indexOf('VELTO [');
  if (at >= 0) return parseErr(text.slice(at).split('\n')[0]).msg;
  if (/not logged in|login|authenticat|401/i.test(text)) return t('chat.login_expired');
  if (text) return text.split('\n').map((l) => l.trim()).filter(Boolean).slice(-2).join(' ').slice(0, 300);
  return t('chat.exit_code', { code: ev.code });
}

function endRunning(s) {
  const now = Date.now();
  for (const rec of [...Object.values(s.tasks), ...Object.values(s.shells)]) {
    if (rec.st === 'run') {
      rec.st = 'stop';
      rec.end = now;
    }
  }
}

function onVeltoEvent(s, line) {
  if (line.event === 'run') {
    s.live = true;
    s.err = '';
    if (line.opts && typeof line.opts === 'object') {
      s.opts = line.opts;
      if (line.opts.mode) s.mode = line.opts.mode;
    }
    const waiting = s.runWait || [];
    s.runWait = [];
    for (const f of waiting) f();
  } else if (line.event === 'exit') {
    s.live = false;
    s.busy = false;
    s.ask = null;
    s.retry = null;
    s.parts = null;
    s.ending = false;
    endRunning(s);
    if (line.code && !line.stopped) s.err = chatExitText(line);
  } else if (line.event === 'answered') {
    s.answered.add(line.request_id);
    if (s.ask && s.ask.id === line.request_id) s.ask = null;
  }
}

function onSystem(s, line) {
  const at = Number(line.velto_ts) || Date.now();
  switch (line.subtype) {
    case 'init':
      if (line.model) s.model = line.model;
      if (line.permissionMode) s.mode = line.permissionMode;
      if (Array.isArray(line.slash_commands)) s.slash = line.slash_commands;
      if (Array.isArray(line.mcp_servers)) s.mcp = line.mcp_servers;
      s.live = true;
      break;
    case 'api_retry':
      s.retry = { n: line.attempt, max: line.max_retries, at: Date.now() + (Number(line.retry_delay_ms) || 0),
        status: line.error_status, error: line.error };
      break;
    case 'status':
      s.status = line.status || '';
      break;
    case 'compact_boundary':
      addEntry(s, line);
      break;
    case 'task_started':
    case 'task_progress':
    case 'task_updated':
    case 'task_notification':
      if (!shellTask(s, line, at)) chatTask(s, line, at);
      break;
    case 'background_tasks_changed':
      if (Array.isArray(line.tasks)) shellSync(s, line.tasks);
      break;
    case 'session_title_changed': {
      const row = chatRow(s.sid);
      if (row && line.title) row.title = line.title;
      break;
    }
    default:
  }
}

// The kind of block a delta belongs to, for a block whose start line was lost.
const DELTA_BLOCK = { text_delta: 'text', thinking_delta: 'thinking' };

function openMessage(s, id) {
  s.parts = { id: id || null, blocks: [] };
  s.retry = null;
  s.ending = false;
  if (s.busy && !s.tFirst) s.tFirst = Date.now();
}

function openBlock(s, index, cb) {
  s.parts.blocks[index] = Object.assign({}, cb, { text: cb.text || '', thinking: '', json: '', t0: Date.now(), done: 0 });
  return s.parts.blocks[index];
}

function onStreamEvent(s, line) {
  if (line.parent_tool_use_id) return;
  const ev = line.event || {};
  if (ev.type === 'message_start') {
    openMessage(s, ev.message && ev.message.id);
    return;
  }
  // A delta whose message or block start was lost still carries the answer: the
  // message and the block open on it.
  if (!s.parts && ev.type === 'content_block_delta') openMessage(s, null);
  if (!s.parts) return;
  const blocks = s.parts.blocks;
  if (ev.type === 'content_block_start') {
    openBlock(s, ev.index, ev.content_block || {});
  } else if (ev.type === 'content_block_delta') {
    const d = ev.delta || {};
    const b = blocks[ev.index] || openBlock(s, ev.index, { type: DELTA_BLOCK[d.type] || 'partial' });
    if (d.type === 'text_delta') {
      b.text += d.text || '';
      // The pieces as they came, for the page to walk only what a delta added.
      (b.adds || (b.adds = [])).push(d.text || '');
    } else if (d.type === 'thinking_delta') b.thinking += d.thinking || '';
    else if (d.type === 'input_json_delta') b.json += d.partial_json || '';
  } else if (ev.type === 'content_block_stop') {
    const b = blocks[ev.index];
    if (!b) return;
    b.done = Date.now();
    if (b.type === 'thinking') s.thinkPend.push(Math.max(1, Math.round((b.done - b.t0) / 1000)));
  } else if (ev.type === 'message_delta') {
    const reason = ev.delta && ev.delta.stop_reason;
    if (reason) {
      s.stopReason = reason;
      if (reason !== 'tool_use') s.ending = true;
    }
  } else if (ev.type === 'message_stop') {
    s.parts = null;
  }
}

function onMessage(s, line) {
  const content = line.message && Array.isArray(line.message.content) ? line.message.content : [];
  if (line.parent_tool_use_id) {
    if (line.type === 'assistant') {
      for (const b of content) if (b && b.type === 'tool_use') s.subLast[line.parent_tool_use_id] = { name: b.name, input: b.input };
    }
    return;
  }
  if (line.type === 'assistant' && line.error === 'authentication_failed') hook('chatLoginCheck');
  if (line.type === 'user' && line.isReplay && isPrompt(line)) {
    s.busy = true;
    s.err = '';
    if (!s.t0) {
      const ts = Date.parse(line.timestamp || '');
      s.t0 = Number.isFinite(ts) ? ts : Date.now();
    }
  }
  // A replayed line older than the loaded history belongs to a version that the
  // history left out; so does the rest of that version's turn, up to the next prompt
  // the history holds or a new one.
  const known = !!line.uuid && s.byId.has(line.uuid);
  if (s.histT && line.uuid && !known) {
    const ts = Date.parse(line.timestamp || '');
    if (Number.isFinite(ts) && ts < s.histT) {
      if (isPrompt(line)) s.stale = true;
      return;
    }
  }
  if (isPrompt(line)) s.stale = false;
  else if (s.stale && !known) return;
  if (line.type === 'assistant') {
    if (s.parts && !s.parts.id && line.message && line.message.id) s.parts.id = line.message.id;
    s.retry = null;
    if (s.busy && !s.tFirst) s.tFirst = Date.now();
    if (line.uuid && s.thinkPend.length && content.some((b) => b && b.type === 'thinking')) s.thinkSec[line.uuid] = s.thinkPend.shift();
  }
  addEntry(s, line);
}

function onResult(s, line) {
  s.busy = false;
  s.retry = null;
  s.parts = null;
  s.status = '';
  s.ending = false;
  let stop = '';
  if (line.subtype === 'error_max_turns') stop = 'max_turns';
  else if (s.stopReason === 'max_tokens') stop = 'max_tokens';
  s.last = {
    ms: Number(line.duration_ms) || 0,
    err: line.is_error && line.subtype !== 'success' ? line.subtype || 'error' : '',
    first: s.tFirst && s.t0 ? s.tFirst - s.t0 : 0,
    stop,
  };
  s.stopReason = '';
  if (s.resent) {
    s.resent = false;
    hook('chatLoadBranches', s);
  }
  s.t0 = 0;
  s.tFirst = 0;
  if (line.modelUsage && typeof line.modelUsage === 'object') {
    const first = Object.values(line.modelUsage)[0];
    if (first && first.contextWindow) s.ctxWin = first.contextWindow;
  }
  if (s.queue.length) setTimeout(() => chatSendQueued(s), 0);
}

// Whether a line only adds to a block that the open message already holds (or belongs
// to a sub-task, which the record leaves out): all that the page draws of such a line is
// in the message area. Asked before the line is applied.
function lineGrowsBlock(s, line) {
  if (!line || line.type !== 'stream_event') return false;
  if (line.parent_tool_use_id) return true;
  const ev = line.event || {};
  return ev.type === 'content_block_delta' && !!s.parts && !!s.parts.blocks[ev.index];
}

function onLine(s, line) {
  if (!line || typeof line !== 'object') return;
  switch (line.type) {
    case 'velto':
      onVeltoEvent(s, line);
      break;
    case 'system':
      onSystem(s, line);
      break;
    case 'stream_event':
      onStreamEvent(s, line);
      break;
    case 'assistant':
    case 'user':
      onMessage(s, line);
      break;
    case 'result':
      onResult(s, line);
      break;
    case 'control_request': {
      const r = line.request || {};
      if (r.subtype === 'can_use_tool' && !s.answered.has(line.request_id)) {
        s.ask = { id: line.request_id, tool: r.tool_name, input: r.input || {}, sugg: Array.isArray(r.permission_suggestions) ? r.permission_suggestions : [],
          desc: r.description, tuid: r.tool_use_id };
      }
      break;
    }
    case 'control_response': {
      const r = line.response || {};
      const pending = s.ctrl.get(r.request_id);
      if (!pending) break;
      s.ctrl.delete(r.request_id);
      if (r.subtype === 'error') pending.reject(new Error(r.error || 'error'));
      else pending.resolve(r.response || {});
      break;
    }
    case 'rate_limit_event':
      C.rl = line.rate_limit_info || {};
      C.rlAt = 0;
      break;
    default:
  }
}
