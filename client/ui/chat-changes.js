// The chat page's changes panel: the files the open session changed with their
// diffs, undoing a whole file (back to its state before the session) or one passage
// of the file's last edit.
'use strict';

const CHANGES_ROWS = 600;

// What chatChanges found for a record, until its entries change.
const changesMemo = new WeakMap();

// The session's successful edits by file, in the order the files were first changed,
// less what was undone here: a reverted file's edits up to its revert, and single
// passages. A file with nothing left drops out.
function chatChanges(s) {
  const last = s.entries[s.entries.length - 1];
  const sig = `${s.entries.length}:${last ? last.uuid : ''}:${s.undone.size}`;
  const memo = changesMemo.get(s);
  if (memo && memo.sig === sig) return memo.files;
  const files = changesOf(s);
  changesMemo.set(s, { sig, files });
  return files;
}

function changesOf(s) {
  const by = new Map();
  for (const e of s.entries) {
    const c = e.type === 'assistant' && e.message && Array.isArray(e.message.content) ? e.message.content : [];
    for (const b of c) {
      if (!b || b.type !== 'tool_use' || !EDIT_TOOLS.includes(b.name)) continue;
      const r = s.results[b.id];
      if (!r || r.is_error) continue;
      const inp = b.input || {};
      const path = inp.file_path || inp.notebook_path;
      if (!path || s.undone.has(b.id)) continue;
      const hunks = editHunks(s, b).map((h, k) => Object.assign(h, { k })).filter((h) => !s.undone.has(`${b.id}#${h.k}`));
      if (!hunks.length) continue;
      if (!by.has(path)) by.set(path, { path, add: 0, del: 0, edits: [] });
      const f = by.get(path);
      const n = diffCounts(hunks);
      f.add += n.add;
      f.del += n.del;
      f.edits.push({ b, hunks });
    }
  }
  return [...by.values()];
}

// A file put back to its state before the session: every edit of it so far is undone.
function chatUndoFile(s, path) {
  for (const e of s.entries) {
    const c = e.type === 'assistant' && e.message && Array.isArray(e.message.content) ? e.message.content : [];
    for (const b of c) {
      const inp = (b && b.input) || {};
      if (b && b.type === 'tool_use' && EDIT_TOOLS.includes(b.name) && (inp.file_path || inp.notebook_path) === path) s.undone.add(b.id);
    }
  }
}

function changesTotals(files) {
  return files.reduce((a, f) => ({ add: a.add + f.add, del: a.del + f.del }), { add: 0, del: 0 });
}

// The header's button, shown once the session changed a file.
function changesButton(s) {
  if (!s || s.alt) return '';
  const files = chatChanges(s);
  if (!files.length) return '';
  const n = changesTotals(files);
  return `<button class="btn sm cm-chg-b${C.diff ? ' on' : ''}" data-act="chat-changes">${esc(t('chat.ch_btn', { n: files.length }))} <span class="add">+${n.add}</span> <span class="del">−${n.del}</span></button>`;
}

// A hunk's undo: what the file held before it (all but its additions) in place of
// what it holds now (all but its deletions).
function hunkTexts(h) {
  const pick = (skip) => h.rows.filter((r) => r[0] !== skip && r[0] !== 'gap').map((r) => r[1]).join('\n');
  return { old: pick('+'), now: pick('-') };
}

function changesPanel(s) {
  if (!s || !C.diff) return '';
  const files = chatChanges(s);
  const close = `<button class="btn sm" data-act="chat-changes" aria-label="${esc(t('common.close'))}">${I.close}</button>`;
  if (!files.length) return `<aside class="cm-chg"><div class="cm-chg-h"><b>${esc(t('chat.ch_t'))}</b>${close}</div><p class="muted cm-none">${esc(t('chat.ch_none'))}</p></aside>`;
  const n = changesTotals(files);
  const cur = files.find((f) => f.path === C.diff.path) || files[0];
  const list = files.map((f) => `<button class="cm-chg-f${f === cur ? ' on' : ''}" data-act="chat-ch-file" data-path="${esc(f.path)}"><span class="cm-row-t">${esc(chatRel(f.path, s))}</span><span class="add">+${f.add}</span><span class="del">−${f.del}</span></button>`).join('');
  const split = C.prefs.diffView === 'split';
  const rel = chatRel(cur.path, s);
  const tools = `<div class="cm-chg-tools"><span class="cm-seg"><button class="btn sm${split ? '' : ' on'}" data-act="chat-ch-view" data-v="unified">${t('chat.ch_unified')}</button><button class="btn sm${split ? ' on' : ''}" data-act="chat-ch-view" data-v="split">${t('chat.ch_split')}</button></span>${chatOnMac(s) ? `<button class="btn sm" data-act="cm-open-file" data-path="${esc(rel)}">${t('chat.ch_open')}</button>` : ''}<button class="btn sm" data-act="chat-ch-revert" data-path="${esc(cur.path)}">${t('chat.ch_revert')}</button></div>`;
  const lang = fileLang(cur.path);
  const lastAt = cur.edits.length - 1;
  const edits = cur.edits.map((ed, k) => {
    const head = (h, i) => {
      if (h.a === undefined) return i ? '<div class="cm-d gap">⋯</div>' : '';
      const undo = k === lastAt && !s.busy ? `<button class="btn sm" data-act="chat-ch-hunk" data-k="${h.k}">${t('chat.ch_hunk')}</button>` : '';
      return `<div class="cm-d hunk"><span>${esc(t('chat.ch_lines', { a: h.a, b: h.b }))}</span>${undo}</div>`;
    };
    return diffHtml(ed.hunks, lang, 2, CHANGES_ROWS, { split, head });
  }).join('');
  return `<aside class="cm-chg"><div class="cm-chg-h"><b>${esc(t('chat.ch_t'))}</b><span class="muted">${esc(t('chat.ch_files', { n: files.length }))}</span><span class="add">+${n.add}</span><span class="del">−${n.del}</span>${close}</div>
    <div class="cm-chg-list">${list}</div>${tools}<div class="cm-chg-d">${edits}</div></aside>`;
}

async function chatUnhunk(s, k) {
  const f = chatChanges(s).find((x) => x.path === (C.diff && C.diff.path)) || chatChanges(s)[0];
  const ed = f && f.edits[f.edits.length - 1];
  const h = ed && ed.hunks.find((x) => x.k === k);
  if (!h || s.busy) return;
  const { old, now } = hunkTexts(h);
  try {
    await cinv('chat_x', { op: 'proj_set', arg: { op: 'unhunk', sid: s.sid, path: f.path, old, new: now } });
    s.undone.add(`${ed.b.id}#${k}`);
    render();
    toast(t('chat.ch_hunk_done'));
  } catch (e) {
    toast(errText(e));
  }
}

Object.assign(DIALOGS, {
  chatRevertFile(d) {
    return `<h3 id="dt">${t('chat.ch_rv_t')}</h3><p>${esc(t('chat.ch_rv_p', { f: d.rel }))}</p>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn danger" data-act="chat-ch-revert-go" data-focus>${t('chat.ch_revert')}</button>`)}`;
  },
});

Object.assign(ACT, {
  'chat-changes'() {
    const s = C.cur && sessOf(C.cur);
    if (!s) return;
    if (C.diff) C.diff = null;
    else {
      const files = chatChanges(s);
      C.diff = { path: files.length ? files[0].path : '' };
    }
    render();
  },
  'chat-ch-file'(ds) {
    if (C.diff) C.diff.path = ds.path;
    render();
  },
  'chat-ch-view'(ds) {
    C.prefs.diffView = ds.v === 'split' ? 'split' : 'unified';
    savePrefs();
    render();
  },
  'chat-ch-revert'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (s) openDialog({ type: 'chatRevertFile', sid: s.sid, path: ds.path, rel: chatRel(ds.path, s) });
  },
  async 'chat-ch-revert-go'() {
    const d = S.dialog;
    S.dialog = null;
    render();
    if (!d) return;
    try {
      await cinv('chat_revert', { sid: d.sid, path: d.path });
      chatUndoFile(sessOf(d.sid), d.path);
      render();
      toast(t('chat.ch_rv_done', { f: d.rel }));
    } catch (e) {
      toast(errText(e));
    }
  },
  'chat-ch-hunk'(ds) {
    const s = C.cur && sessOf(C.cur);
    if (s) chatUnhunk(s, Number(ds.k));
  },
});
