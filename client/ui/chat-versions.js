// The chat page's message actions: the versions a resend leaves behind (switching
// between them read-only and continuing one as a new session), editing and resending
// a message, regenerating an answer, forking a session from a message or whole, and
// copying. Rewinding itself (the control requests) is chatRewind's.
'use strict';

const VER_HISTORY_N = 200;
const ATT_TEXT = /^(?:<file name="[^"\n]*">\n[\s\S]*\n<\/file>|<pasted_text lines="\d+">\n[\s\S]*\n<\/pasted_text>)$/;

/* ---------- versions ---------- */

// Asks the agent which messages of the current line have versions. Older agents have
// no such operation: their error leaves the messages without switchers.
async function chatLoadBranches(s) {
  try {
    const r = await cinv('chat_x', { op: 'branches', arg: { sid: s.sid } });
    const by = {};
    for (const b of Array.isArray(r) ? r : []) {
      if (b && typeof b.uuid === 'string' && Array.isArray(b.sibs) && b.sibs.length > 1) by[b.uuid] = b;
    }
    s.branches = by;
  } catch (e) {
    return;
  }
  if (C.cur === s.sid) render();
}

// The versions of a message, whichever version it is: the listed group and the index
// of this message among its versions.
function verOf(s, uuid) {
  const by = s.branches || {};
  if (by[uuid]) return { g: by[uuid], i: by[uuid].idx };
  for (const g of Object.values(by)) {
    const i = g.sibs.findIndex((v) => v && v.uuid === uuid);
    if (i >= 0) return { g, i };
  }
  return null;
}

// The session a record belongs to: itself, or the session whose older version it shows.
const ownerOf = (s) => C.sess[s.sid] || s;

function verSwitch(s, uuid) {
  const v = verOf(ownerOf(s), uuid);
  if (!v) return '';
  const n = v.g.sibs.length;
  const btn = (d, label, off) => `<button class="link cm-ver-b" data-act="chat-ver" data-uuid="${esc(uuid)}" data-d="${d}" aria-label="${esc(t(label))}"${off ? ' disabled' : ''}>${d < 0 ? '‹' : '›'}</button>`;
  return `<span class="cm-ver">${btn(-1, 'chat.ver_prev', v.i <= 0)} <span>${v.i + 1} / ${n}</span> ${btn(1, 'chat.ver_next', v.i >= n - 1)}</span>`;
}

// A record of its own for an older version, drawn as the session is but never sent to.
function verRecord(s, entries) {
  const rec = sessRecord(s.sid);
  rec.opts = s.opts;
  rec.loaded = true;
  for (const e of entries) addEntry(rec, e);
  return rec;
}

let verSeq = 0;

async function chatVerMove(s, uuid, d) {
  const v = verOf(s, uuid);
  if (!v) return;
  const to = Math.max(0, Math.min(v.g.sibs.length - 1, v.i + d));
  if (to === v.i) return;
  const seq = ++verSeq;
  if (to === v.g.idx) {
    s.alt = null;
    chatPaintReset();
    chatScrollEnd();
    render();
    return;
  }
  const sib = v.g.sibs[to];
  try {
    const hist = await cinv('chat_history', { sid: s.sid, n: VER_HISTORY_N, leaf: sib.leaf });
    if (seq !== verSeq || C.cur !== s.sid) return;
    const entries = Array.isArray(hist) ? hist : [];
    s.alt = { at: sib.uuid, idx: to, cur: v.g.idx, sibs: v.g.sibs, leaf: sib.leaf, entries, rec: verRecord(s, entries) };
  } catch (e) {
    toast(errText(e));
    return;
  }
  C.editing = null;
  chatPaintReset();
  chatScrollEnd();
  render();
}

// What replaces the composer while an older version is shown.
function verBar(s) {
  const a = s.alt;
  return `<div class="cm-verbar" role="status"><div><b>${esc(t('chat.ver_bar', { a: a.idx + 1, b: a.sibs.length }))}</b><p class="muted">${esc(t('chat.ver_bar_p'))}</p></div><div class="cm-row"><button class="btn" data-act="chat-ver-back">${t('chat.ver_back')}</button><button class="btn primary" data-act="chat-ver-fork">${t('chat.ver_go')}</button></div></div>`;
}

// The record the message area draws: the open session, or the older version viewed.
function chatViewRec(s) {
  return s && s.alt && s.alt.rec ? s.alt.rec : s;
}

async function chatVerFork(s) {
  const a = s.alt;
  if (!a) return;
  const nsid = newSid();
  try {
    await cinv('chat_x', { op: 'branch_fork', arg: { sid: s.sid, leaf: a.leaf, nsid } });
  } catch (e) {
    toast(errText(e));
    return;
  }
  const src = chatRow(s.sid) || {};
  const title = t('chat.ver_title', { t: src.title || t('chat.new_title'), n: a.idx + 1 });
  const now = Math.floor(Date.now() / 1000);
  C.list.unshift(Object.assign({}, src, { id: nsid, title, state: 'stopped', ask: null, mtime: now, ctime: now,
    pinned: false, archived: false, terminal: false }));
  const ns = sessOf(nsid);
  ns.opts = s.opts;
  cinv('chat_meta', { sid: nsid, meta: { title } }).catch(() => {});
  s.alt = null;
  chatOpen(nsid);
  toast(t('chat.ver_forked'));
}

/* ---------- editing and resending ---------- */

const editable = (s, e) => !!e && typeof e.uuid === 'string' && !!e.uuid && !e.uuid.startsWith('x') && !s.alt;

function chatEditStart(s, uuid) {
  const e = s.byId.get(uuid);
  if (!editable(s, e)) return;
  C.editing = { sid: s.sid, uuid, text: splitMsg(e).text, undo: false };
  render();
  requestAnimationFrame(() => {
    const el = document.getElementById('chat-edit');
    if (!el) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  });
}

function chatEditCancel() {
  C.editing = null;
  render();
  hook('chatFocusComposer');
}

function editorHtml(ed) {
  return `<div class="cm-user cm-editing"><textarea id="chat-edit" rows="3" spellcheck="false">${esc(ed.text)}</textarea>
    <label class="check-line"><input type="checkbox" data-act="chat-edit-files"${ed.undo ? ' checked' : ''}><span>${esc(t('chat.ed_files'))}</span></label>
    <div class="cm-row"><button class="btn sm" data-act="chat-edit-cancel">${t('common.cancel')}</button><button class="btn sm primary" data-act="chat-edit-go" title="${esc(t('chat.ed_go'))} (⌘↩)">${t('chat.ed_go')}</button></div></div>`;
}

// The editor when this message is being edited, else nothing.
function chatEditorFor(s, e) {
  const ed = C.editing;
  return ed && ed.sid === s.sid && ed.uuid === e.uuid && !ownerOf(s).alt ? editorHtml(ed) : '';
}

// The message's content with its text replaced: images, documents and attached files
// stay as they were.
function resendContent(e, text) {
  const c = e.message && e.message.content;
  const keep = Array.isArray(c) ? c.filter((b) => b && (b.type !== 'text' || ATT_TEXT.test(String(b.text)))) : [];
  return text ? [...keep, { type: 'text', text }] : keep;
}

// Rewinds to before the message and sends `content` in its place; the versions are
// read again after that turn.
async function chatResend(s, uuid, content, undoFiles) {
  if (!content.length) return false;
  const done = await chatRewind(s, uuid, undoFiles);
  render();
  if (!done) return false;
  chatSendMsg(s, { type: 'user', message: { role: 'user', content }, uuid: newSid() });
  return true;
}

async function chatEditGo() {
  const ed = C.editing;
  if (!ed || ed.busy) return;
  const s = sessOf(ed.sid);
  const e = s.byId.get(ed.uuid);
  if (!e) return;
  const content = resendContent(e, ed.text.trim());
  if (!content.length) return;
  ed.busy = true;
  const ok = await chatResend(s, ed.uuid, content, ed.undo);
  ed.busy = false;
  if (ok && C.editing === ed) C.editing = null;
  render();
}

// Arrow-up in an empty composer edits the last message the user wrote.
function chatEditLast() {
  const s = C.cur && sessOf(C.cur);
  if (!s || s.alt) return false;
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (!isPrompt(e)) continue;
    if (!editable(s, e)) return false;
    chatEditStart(s, e.uuid);
    return true;
  }
  return false;
}

/* ---------- regenerating ---------- */

function promptBefore(s, uuid) {
  const at = s.entries.findIndex((e) => e.uuid === uuid);
  for (let i = at - 1; i >= 0; i--) if (isPrompt(s.entries[i])) return s.entries[i];
  return null;
}

function chatRegen(s, uuid) {
  const e = promptBefore(s, uuid);
  if (!e || !editable(s, e)) return;
  const c = e.message && e.message.content;
  chatResend(s, e.uuid, Array.isArray(c) ? c.slice() : [{ type: 'text', text: String(c || '') }], false);
}

/* ---------- forking ---------- */

// Starts a new session from `src`'s conversation. From a message, the new one is
// rewound to before the user message (kept as its draft), or, from an answer, to
// before the next user message, so it ends with that answer.
async function chatFork(src, fromUuid) {
  let opts;
  try {
    opts = await chatOptsWithDir(src);
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (!opts) return;
  const nsid = newSid();
  const ns = sessOf(nsid);
  ns.opts = opts.host ? { host: opts.host } : { cwd: opts.cwd };
  ns.mode = opts.mode;
  ns.modelPick = opts.model;
  ns.effort = opts.effort;
  const seen = chatRunSeen(ns, LIVE_WAIT_MS);
  try {
    await cinv('chat_start', { sid: nsid, opts: Object.assign({}, opts, { fork_from: src.sid }) });
  } catch (e) {
    delete C.sess[nsid];
    toast(errText(e));
    return;
  }
  // Without its run line the new session still opens; a rewind then says the VM did not answer.
  await seen;
  const srcRow = chatRow(src.sid) || {};
  const title = t('chat.fork_title', { t: srcRow.title || t('chat.new_title') });
  const now = Math.floor(Date.now() / 1000);
  C.list.unshift(Object.assign({}, srcRow, { id: nsid, title, host: ns.opts.host || srcRow.host || '', cwd: srcRow.cwd || ns.opts.cwd || '',
    mtime: now, ctime: now, pinned: false, archived: false, state: 'idle', ask: null, terminal: false }));
  if (fromUuid) await forkRewind(src, ns, fromUuid);
  cinv('chat_meta', { sid: nsid, meta: { title } }).catch(() => {});
  ns.loaded = false;
  chatOpen(nsid, true);
}

async function forkRewind(src, ns, fromUuid) {
  const at = src.entries.findIndex((e) => e.uuid === fromUuid);
  if (at < 0) return;
  const clicked = src.entries[at];
  const target = isPrompt(clicked) ? clicked : src.entries.slice(at + 1).find(isPrompt);
  if (!target) return;
  if (!ns.live) {
    toast(t('chat.no_answer'));
    return;
  }
  try {
    const r = await ctrl(ns, 'rewind_conversation', { target_message_uuid: target.uuid, last_seen_user_message_uuid: lastUserUuid(src) });
    if (!r || r.rewound !== true) throw new Error(t('chat.rw_fail', { why: (r && (r.reason || r.error)) || '' }));
    if (target === clicked) C.drafts[ns.sid] = typeof r.prefillText === 'string' ? r.prefillText : splitMsg(clicked).text;
  } catch (e) {
    toast(errText(e));
  }
}

/* ---------- the buttons on messages ---------- */

// The hover buttons under a user message; none on local entries and in an older version.
function userActions(s, e) {
  if (!editable(ownerOf(s), e)) return '';
  const b = (act, key) => `<button class="link cm-hover" data-act="${act}" data-uuid="${esc(e.uuid)}">${esc(t(key))}</button>`;
  return b('chat-edit', 'chat.ed_edit') + b('chat-copy-msg', 'chat.copy') + b('chat-rewind', 'chat.rw_here') + b('chat-fork-here', 'chat.fork_here');
}

// The buttons under the last finished answer of the latest turn.
function answerActions(s, it, last) {
  if (!last || it.live || s.busy || ownerOf(s).alt || !s.byId.has(it.e.uuid)) return '';
  const b = (act, key) => `<button class="link" data-act="${act}" data-uuid="${esc(it.e.uuid)}">${esc(t(key))}</button>`;
  return `<div class="cm-ans-acts">${b('chat-copy-msg', 'chat.copy')}${b('chat-regen', 'chat.regen')}${b('chat-fork-here', 'chat.fork_here')}</div>`;
}

function copyTextOf(s, uuid) {
  const e = s.byId.get(uuid);
  if (!e) return '';
  if (e.type === 'user') return splitMsg(e).text;
  const c = e.message && Array.isArray(e.message.content) ? e.message.content : [];
  return c.filter((b) => b && b.type === 'text').map((b) => b.text).join('\n');
}

/* ---------- keys and typing ---------- */

document.addEventListener('input', (e) => {
  if (e.target.id === 'chat-edit' && C.editing) C.editing.text = e.target.value;
});

// Seen before the composer's and the page's own keys: arrow-up in an empty composer
// edits, Cmd+Enter resends, Esc leaves the editor (after a menu, before stopping).
document.addEventListener('keydown', (e) => {
  if (!chatShown() || S.dialog) return;
  const mod = e.metaKey || e.ctrlKey;
  const id = e.target && e.target.id;
  if (id === 'chat-input' && e.key === 'ArrowUp' && !mod && !e.shiftKey && !e.altKey && !e.isComposing
    && !C.draft.text && !C.draft.atts.length && chatEditLast()) {
    e.preventDefault();
    e.stopImmediatePropagation();
    return;
  }
  if (!C.editing) return;
  if (id === 'chat-edit' && e.key === 'Enter' && mod && !e.isComposing && e.keyCode !== 229) {
    e.preventDefault();
    chatEditGo();
  } else if (e.key === 'Escape' && !C.menu && !e.isComposing) {
    e.preventDefault();
    e.stopImmediatePropagation();
    chatEditCancel();
  }
}, true);

/* ---------- actions ---------- */

Object.assign(ACT, {
  'chat-ver'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (s) chatVerMove(s, ds.uuid, Number(ds.d));
  },
  'chat-ver-back'() {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    verSeq++;
    s.alt = null;
    chatPaintReset();
    chatScrollEnd();
    render();
  },
  'chat-ver-fork'() {
    const s = C.cur && sessOf(C.cur);
    if (s) chatVerFork(s);
  },
  'chat-edit'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (s) chatEditStart(s, ds.uuid);
  },
  'chat-edit-files'() {
    if (C.editing) C.editing.undo = !C.editing.undo;
    render();
  },
  'chat-edit-cancel'() {
    chatEditCancel();
  },
  'chat-edit-go'() {
    chatEditGo();
  },
  'chat-regen'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (s) chatRegen(s, ds.uuid);
  },
  'chat-fork-here'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (s) chatFork(s, ds.uuid);
  },
  // The whole session `sid`, or the open one.
  'chat-fork'(ds) {
    C.menu = '';
    render();
    const sid = ds.sid || C.cur;
    if (sid) chatFork(sessOf(sid), '');
  },
  async 'chat-copy-msg'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    try {
      await navigator.clipboard.writeText(copyTextOf(s, ds.uuid));
      toast(t('chat.copied'));
    } catch (e) {
      toast(errText(e));
    }
  },
});
