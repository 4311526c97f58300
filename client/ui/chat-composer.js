// The composer's attachments (paste, the file picker, files dragged onto the window),
// image shrinking, the permission-mode menu with its bypass confirmation, the slash
// and "@" menus, and the question card that stands in for the composer.
'use strict';

const ATT_TEXT_MAX = 200000;
const PASTE_CHARS = 2000;
const PASTE_LINES = 40;
const IMG_SIDE = 2000;
const IMG_B64_MAX = 3.7 * 1024 * 1024;
const AT_FILES_TTL_MS = 60000;
const MENU_MAX = 8;
const SLASH_KNOWN = ['compact', 'clear', 'review', 'init', 'cost', 'context', 'memory'];

// cmp.err: the error line above the composer; cmp.ac: the open slash or "@" menu;
// cmp.files: file lists by folder; cmp.bypassOk: sessions ("" = the new one) whose
// user confirmed the bypass mode.
const cmp = { err: '', ac: null, files: {}, bypassOk: new Set() };

/* ---------- adding attachments ---------- */

function blobB64(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result).slice(String(r.result).indexOf(',') + 1));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}

function b64Blob(b64, mime) {
  const bin = atob(b64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  return new Blob([bytes], { type: mime || '' });
}

function cmpFail(text) {
  const e = new Error(text);
  e.own = true;
  return e;
}

async function shrinkImage(blob, name) {
  const type = String(blob.type || '').toLowerCase();
  if (/^image\/hei[cf]$/.test(type) || /\.hei[cf]$/i.test(name || '')) throw cmpFail(t('chat.att_heic'));
  let bmp;
  try {
    bmp = await createImageBitmap(blob);
  } catch (e) {
    throw cmpFail(t('chat.att_badimg'));
  }
  const w = bmp.width;
  const h = bmp.height;
  const long = Math.max(w, h);
  const b64 = await blobB64(blob);
  if (long <= IMG_SIDE && b64.length <= IMG_B64_MAX && /^image\/(png|jpeg|gif|webp)$/.test(type)) {
    return { kind: 'image', mime: type, b64, w, h, name };
  }
  const k = Math.min(1, IMG_SIDE / long);
  const cw = Math.max(1, Math.round(w * k));
  const ch = Math.max(1, Math.round(h * k));
  const canvas = document.createElement('canvas');
  canvas.width = cw;
  canvas.height = ch;
  canvas.getContext('2d').drawImage(bmp, 0, 0, cw, ch);
  if (bmp.close) bmp.close();
  let mime = 'image/png';
  let out = canvas.toDataURL(mime);
  if (out.length - out.indexOf(',') - 1 > IMG_B64_MAX) {
    mime = 'image/jpeg';
    out = canvas.toDataURL(mime, 0.85);
  }
  return { kind: 'image', mime, b64: out.slice(out.indexOf(',') + 1), w: cw, h: ch, name, note: t('chat.att_shrunk', { w, h }) };
}

function cmpPush(att) {
  C.draft.atts.push(att);
  cmp.err = '';
  render();
}

async function chatAddBlob(file, name) {
  const label = name || file.name || 'image.png';
  const type = String(file.type || '').toLowerCase();
  try {
    if (type.startsWith('image/') || /\.hei[cf]$/i.test(label)) cmpPush(await shrinkImage(file, label));
    else if (type === 'application/pdf') cmpPush({ kind: 'pdf', name: label, b64: await blobB64(file) });
    else {
      const text = await file.text();
      if (text.includes('\0')) throw cmpFail(t('chat.att_binary', { name: label }));
      cmpPush({ kind: 'text', name: label, text: text.slice(0, ATT_TEXT_MAX) });
    }
  } catch (e) {
    cmp.err = e.own ? e.message : errText(e);
    render();
  }
}

// The Mac folder that dropped folders must lie in: the open session's, or the one the
// new session will use.
function cmpMacDir() {
  if (C.cur) return sessOpts(sessOf(C.cur)).host || '';
  return (C.newDir || chatDefaultDir()).host || '';
}

// The part of `path` under `base` with "/" separators, or null when it is not below it.
function cmpUnder(base, path) {
  const root = String(base).replace(/[\\/]+$/, '');
  const p = String(path);
  if (!root || !p.startsWith(root) || !/^[\\/]/.test(p.slice(root.length))) return null;
  const rest = p.slice(root.length).replace(/^[\\/]+/, '').replace(/\\/g, '/').replace(/\/+$/, '');
  return rest || null;
}

async function chatAddPath(path) {
  let r;
  try {
    r = await invoke('chat_read_file', { path });
  } catch (e) {
    toast(errText(e));
    return;
  }
  if (!r) return;
  const name = r.name || String(path).split(/[\\/]/).pop();
  if (r.dir) {
    const base = cmpMacDir();
    const ref = base ? cmpUnder(base, r.path || path) : null;
    if (!ref) {
      toast(t('chat.att_dir_out'));
      return;
    }
    cmpPush({ kind: 'ref', ref, name });
  } else if (typeof r.b64 === 'string') {
    await chatAddBlob(b64Blob(r.b64, r.mime), name);
  } else if (typeof r.text === 'string') {
    cmpPush({ kind: 'text', name, text: r.text.slice(0, ATT_TEXT_MAX) });
  } else if (r.binary) {
    toast(t('chat.att_binary', { name }));
  }
}

document.addEventListener('paste', (e) => {
  if (!e.target || e.target.id !== 'chat-input' || !e.clipboardData) return;
  const files = Array.from(e.clipboardData.files || []);
  const text = e.clipboardData.getData('text/plain') || '';
  if (files.length) {
    if (!text) e.preventDefault();
    for (const f of files) chatAddBlob(f, f.name || 'image.png');
    return;
  }
  if (text.length > PASTE_CHARS || text.split('\n').length > PASTE_LINES) {
    e.preventDefault();
    cmpPush({ kind: 'paste', text: text.slice(0, ATT_TEXT_MAX) });
  }
}, true);

document.addEventListener('change', (e) => {
  if (!e.target || e.target.id !== 'chat-pick') return;
  const files = Array.from(e.target.files || []);
  e.target.value = '';
  (async () => {
    for (const f of files) await chatAddBlob(f, f.name);
  })();
});

// Files dragged onto the window, as the webview shell reports them.
function cmpDropOpen() {
  if (!chatShown() || S.dialog || chatBlock()) return false;
  const s = C.cur ? sessOf(C.cur) : null;
  return !(s && s.ask);
}

async function onFileDrop(p) {
  const paths = p && Array.isArray(p.paths) ? p.paths : [];
  if (p && p.type === 'enter') {
    if (!cmpDropOpen()) return;
    C.drag = Math.max(1, paths.length);
    render();
    return;
  }
  const had = C.drag;
  C.drag = 0;
  if (had) render();
  if (!p || p.type !== 'drop' || !cmpDropOpen()) return;
  for (const path of paths) await chatAddPath(path);
}

listen('file-drop', (e) => onFileDrop(e.payload));

/* ---------- the attachment row ---------- */

const cmpLines = (text) => String(text).split('\n').length;

function attChip(a, i) {
  let body;
  if (a.kind === 'image') body = `<img class="cm-thumb" alt="${esc(a.name || '')}" src="data:${esc(a.mime)};base64,${esc(a.b64)}">`;
  else if (a.kind === 'pdf') body = `<span>${esc(a.name)}</span>`;
  else if (a.kind === 'ref') body = `<span>@${esc(a.ref)}</span>`;
  else body = `<span>${I.file || ''}${esc(a.kind === 'paste' ? t('chat.pasted') : a.name)}</span><span class="muted">${esc(t('chat.lines', { n: cmpLines(a.text) }))}</span>`;
  const open = a.kind === 'ref' || a.kind === 'pdf' ? '' : ` data-act="chat-att-view" data-i="${i}"`;
  return `<span class="cm-att ${a.kind}"><span class="cm-att-b"${open}>${body}</span><button class="cm-att-x" data-act="chat-att-rm" data-i="${i}" title="${esc(t('chat.att_rm'))}" aria-label="${esc(t('chat.att_rm'))}">${I.close}</button></span>`;
}

function attRowHtml() {
  const atts = C.draft.atts;
  const err = cmp.err ? `<div class="cm-att-err" role="alert">${esc(cmp.err)}</div>` : '';
  if (!atts.length) return err;
  const notes = atts.map((a) => a.note).filter(Boolean).join('；');
  return `${err}<div class="cm-atts">${atts.map(attChip).join('')}</div>${notes ? `<div class="cm-att-note muted">${esc(notes)}</div>` : ''}`;
}

function dropOverlay() {
  if (!C.drag) return '';
  return `<div class="cm-drop"><div><b>${esc(t('chat.drop_n', { n: C.drag }))}</b><p>${esc(t('chat.drop_p'))}</p></div></div>`;
}

Object.assign(DIALOGS, {
  chatAtt(d) {
    const a = C.draft.atts[d.i];
    if (!a) return `${acts('', `<button class="btn" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
    if (a.kind === 'image') {
      return `<img class="cm-att-full" alt="" src="data:${esc(a.mime)};base64,${esc(a.b64)}">${acts('', `<button class="btn" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
    }
    const back = a.kind === 'paste' ? `<button class="btn" data-act="chat-att-back" data-i="${d.i}">${t('chat.att_back')}</button>` : '';
    return `<h3 id="dt">${esc(a.kind === 'paste' ? t('chat.pasted') : a.name)}</h3><p class="muted">${esc(t('chat.lines', { n: cmpLines(a.text) }))}</p>
      <pre class="cm-att-text">${esc(a.text)}</pre>${acts('', `${back}<button class="btn primary" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
  },
  chatImg(d) {
    const img = IMG_SRC_RE.test(d.src || '') ? `<img class="cm-att-full" alt="" src="${d.src}">` : '';
    return `${img}${acts('', `<button class="btn" data-act="dlg-close" data-focus>${t('common.ok')}</button>`)}`;
  },
  chatBypass(d) {
    return `<h3 id="dt">${t('chat.bypass_t')}</h3><p>${esc(t(d.mac ? 'chat.bypass_mac' : 'chat.bypass_vm'))}</p>
      ${acts('', `<button class="btn" data-act="dlg-close" data-focus>${t('common.cancel')}</button><button class="btn danger" data-act="chat-bypass-ok">${t('chat.bypass_go')}</button>`)}`;
  },
});

/* ---------- the permission mode ---------- */

// Sets the mode, asking first before the bypass mode is chosen the first time in a session.
function chatPickMode(s, mode) {
  const key = s ? s.sid : '';
  if (mode === 'bypassPermissions' && !cmp.bypassOk.has(key)) {
    const mac = s ? !!sessOpts(s).host : !!(C.newDir || chatDefaultDir()).host;
    C.menu = '';
    openDialog({ type: 'chatBypass', sid: key, mac });
    return;
  }
  C.menu = '';
  chatSetMode(s, mode);
}

function modeMenuHtml(s) {
  const cur = (s && s.mode) || C.prefs.mode;
  const btn = `<button class="btn sm cm-tool cm-mode" data-act="chat-menu" data-m="mode" aria-expanded="${C.menu === 'mode'}">${esc(t('chat.mode_' + cur))}</button>`;
  if (C.menu !== 'mode') return `<span class="cm-menu-w">${btn}</span>`;
  const rows = MODES.map((m, i) => `<button class="cm-mi${m === cur ? ' on' : ''}${m === 'bypassPermissions' ? ' danger' : ''}" data-act="chat-mode" data-mode="${m}" data-key="${i + 1}"><kbd>${i + 1}</kbd><span><b>${esc(t('chat.mode_' + m))}</b><small>${esc(t('chat.mode_d_' + m))}</small></span></button>`).join('');
  return `<span class="cm-menu-w">${btn}<div class="cm-menu" role="menu">${rows}</div></span>`;
}

/* ---------- the slash and "@" menus ---------- */

function cmpFolder() {
  if (!C.cur) {
    const d = C.newDir || chatDefaultDir();
    return d.host ? { host: d.host } : d.cwd ? { cwd: d.cwd } : null;
  }
  const s = sessOf(C.cur);
  const o = sessOpts(s);
  if (o.host) return { host: o.host };
  const row = chatRow(C.cur);
  const cwd = (row && row.cwd) || (s.opts && s.opts.cwd) || '';
  return cwd ? { cwd } : null;
}

function cmpLoadFiles(dir) {
  const key = dir.host ? 'h:' + dir.host : 'v:' + dir.cwd;
  const have = cmp.files[key];
  if (have && (have.loading || Date.now() - have.at < AT_FILES_TTL_MS)) return have;
  const rec = { at: Date.now(), loading: true, files: have ? have.files : [], error: '' };
  cmp.files[key] = rec;
  const call = dir.host ? invoke('chat_files', { dir: dir.host }) : cinv('chat_x', { op: 'files', arg: { cwd: dir.cwd } }).then((r) => (Array.isArray(r) ? r[0] : r));
  call.then((r) => {
    rec.files = r && Array.isArray(r.files) ? r.files.map(String) : [];
    rec.error = r && r.error ? String(r.error) : '';
  }).catch((e) => {
    rec.error = errText(e);
  }).finally(() => {
    rec.loading = false;
    rec.at = Date.now();
    if (cmp.ac && cmp.ac.kind === 'at') cmpUpdate();
  });
  return rec;
}

// Scores paths against the typed text: the name equal, the name starting with it,
// the name holding it, the whole path holding it; then shorter paths first.
function atMatches(files, typed) {
  const dirs = new Set();
  for (const f of files) {
    const parts = f.split('/');
    for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join('/'));
  }
  const all = [...[...dirs].map((p) => ({ p, dir: true })), ...files.map((p) => ({ p, dir: false }))];
  const q = typed.toLowerCase();
  if (!q) return all.filter((x) => !x.p.includes('/')).slice(0, MENU_MAX);
  const scored = [];
  for (const x of all) {
    const path = x.p.toLowerCase();
    const last = path.slice(path.lastIndexOf('/') + 1);
    const score = last === q ? 0 : last.startsWith(q) ? 1 : last.includes(q) ? 2 : path.includes(q) ? 3 : -1;
    if (score >= 0) scored.push(Object.assign({ score }, x));
  }
  scored.sort((a, b) => a.score - b.score || a.p.length - b.p.length);
  return scored.slice(0, MENU_MAX);
}

function slashMatches(typed) {
  const own = (C.cur && sessOf(C.cur).slash) || [];
  const names = [...new Set([...SLASH_KNOWN, ...own.map(String)])];
  const q = typed.toLowerCase();
  return names.filter((n) => n.toLowerCase().startsWith(q)).slice(0, MENU_MAX)
    .map((n) => ({ p: n, desc: SLASH_KNOWN.includes(n) ? t('chat.sl_' + n) : '' }));
}

// Works out which menu the draft and the cursor call for.
function cmpUpdate() {
  const el = document.getElementById('chat-input');
  const text = C.draft.text;
  const caret = el ? el.selectionStart : text.length;
  const before = text.slice(0, caret);
  const old = cmp.ac;
  let ac = null;
  const slash = /^\/(\S+)$/.exec(text);
  const at = /(^|\s)@([^\s@"]*)$/.exec(before);
  if (slash) ac = { kind: 'slash', q: slash[1], items: slashMatches(slash[1]) };
  else if (at) {
    const dir = cmpFolder();
    if (dir) {
      const rec = cmpLoadFiles(dir);
      const items = atMatches(rec.files, at[2]);
      ac = { kind: 'at', q: at[2], from: caret - at[2].length - 1, to: caret, items, loading: rec.loading && !rec.files.length,
        error: rec.error && !rec.files.length };
    }
  }
  if (ac) ac.sel = old && old.kind === ac.kind && old.q === ac.q ? Math.min(old.sel, Math.max(0, ac.items.length - 1)) : 0;
  const sig = (x) => (x ? JSON.stringify([x.kind, x.q, x.sel, x.items, x.loading, x.error]) : '');
  cmp.ac = ac;
  if (sig(old) !== sig(ac)) render();
}

function acHtml() {
  const ac = cmp.ac;
  if (!ac) return '';
  if (ac.kind === 'slash') {
    if (!ac.items.length) return '';
    const rows = ac.items.map((x, i) => `<button class="cm-mi${i === ac.sel ? ' on' : ''}" data-act="chat-ac" data-i="${i}"><b>/${esc(x.p)}</b>${x.desc ? `<small>${esc(x.desc)}</small>` : ''}</button>`).join('');
    return `<div class="cm-ac" role="listbox">${rows}<div class="cm-ac-f muted">${esc(t('chat.sl_foot'))}</div></div>`;
  }
  let rows;
  if (ac.loading) rows = `<div class="cm-ac-e muted">${esc(t('chat.at_loading'))}</div>`;
  else if (ac.error) rows = `<div class="cm-ac-e muted">${esc(t('chat.at_err'))}</div>`;
  else if (!ac.items.length) rows = `<div class="cm-ac-e muted">${esc(t('chat.at_none'))}</div>`;
  else rows = ac.items.map((x, i) => `<button class="cm-mi${i === ac.sel ? ' on' : ''}" data-act="chat-ac" data-i="${i}">${esc(x.p)}${x.dir ? '/' : ''}</button>`).join('');
  return `<div class="cm-ac" role="listbox">${rows}<div class="cm-ac-f muted">${esc(t('chat.at_foot'))}</div></div>`;
}

function cmpSetDraft(text, caret) {
  C.draft.text = text;
  cmp.ac = null;
  render();
  const el = document.getElementById('chat-input');
  if (el) {
    el.value = text;
    el.focus();
    el.setSelectionRange(caret, caret);
  }
  cmpUpdate();
}

function acChoose(i) {
  const ac = cmp.ac;
  const x = ac && ac.items[i];
  if (!x) return;
  if (ac.kind === 'slash') {
    const text = `/${x.p} `;
    cmpSetDraft(text, text.length);
    return;
  }
  let ins = x.p + (x.dir ? '/' : '');
  if (/\s/.test(ins)) ins = `"${ins}"`;
  ins = '@' + ins + ' ';
  const text = C.draft.text.slice(0, ac.from) + ins + C.draft.text.slice(ac.to);
  cmpSetDraft(text, ac.from + ins.length);
}

document.addEventListener('input', (e) => {
  if (e.target && e.target.id === 'chat-input') cmpUpdate();
});

// Keys of the open composer menus; true when the key was taken.
function composerMenuKey(e) {
  const ac = cmp.ac;
  if (ac && ac.items.length) {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      ac.sel = (ac.sel + (e.key === 'ArrowDown' ? 1 : -1) + ac.items.length) % ac.items.length;
      render();
      return true;
    }
    if ((e.key === 'Enter' || e.key === 'Tab') && !e.shiftKey && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      acChoose(ac.sel);
      return true;
    }
  }
  if (e.key === 'Escape' && (ac || C.menu)) {
    e.preventDefault();
    e.stopImmediatePropagation();
    cmp.ac = null;
    C.menu = '';
    render();
    return true;
  }
  if (C.menu && !e.ctrlKey && !e.metaKey && !e.altKey && /^[0-9a-z]$/i.test(e.key)) {
    const hit = document.querySelector(`.cm-menu [data-key="${CSS.escape(e.key.toLowerCase())}"]`);
    if (hit) {
      e.preventDefault();
      hit.click();
      return true;
    }
  }
  return false;
}

/* ---------- the composer's parts ---------- */

function composerTop() {
  return `${dropOverlay()}${acHtml()}${attRowHtml()}`;
}

function composerTools(s) {
  const plus = `<button class="btn sm cm-tool" data-act="chat-plus" title="${esc(t('chat.att_add'))}" aria-label="${esc(t('chat.att_add'))}">+</button><input type="file" id="chat-pick" multiple hidden>`;
  return `${plus}${folderMenuHtml()}${modeMenuHtml(s)}${promptsMenuHtml()}`;
}

/* ---------- the model, saved prompts and folder menus ---------- */

const CHAT_MODELS = [['opus', 'Opus 5.5'], ['fable', 'Fable 5.1'], ['sonnet', 'Sonnet 5.5'], ['haiku', 'Haiku 5.5']];
const CHAT_EFFORTS = [['low', 'Low'], ['medium', 'Medium'], ['high', 'High'], ['xhigh', 'Extra high'], ['max', 'Max']];
const MODEL_RE = /(opus|sonnet|haiku|fable)(?:[-_ ]?(\d+)(?:[-_.](\d{1,2})(?!\d))?)?/i;

function modelCur(s) {
  if (s && s.modelPick) return s.modelPick;
  const m = s && MODEL_RE.exec(s.model || '');
  return m ? m[1].toLowerCase() : C.prefs.model;
}

// The label of the model the assistant reported, else of the one picked.
function modelLabel(s) {
  const m = s && MODEL_RE.exec(s.model || '');
  if (m) {
    const fam = m[1][0].toUpperCase() + m[1].slice(1).toLowerCase();
    return m[2] ? `${fam} ${m[2]}${m[3] ? '.' + m[3] : ''}` : fam;
  }
  const pick = CHAT_MODELS.find(([k]) => k === modelCur(s));
  return pick ? pick[1] : String(modelCur(s));
}

function modelMenuHtml(s) {
  const btn = `<button class="btn sm cm-tool cm-model" data-act="chat-menu" data-m="model">${esc(modelLabel(s))}</button>`;
  if (C.menu !== 'model') return `<span class="cm-menu-w right">${btn}</span>`;
  const cur = modelCur(s);
  const eff = (s && s.effort) || C.prefs.effort;
  const rows = CHAT_MODELS.map(([k, title], i) => `<button class="cm-mi${k === cur ? ' on' : ''}" data-act="chat-model" data-model="${k}" data-key="${i + 1}"><kbd>${i + 1}</kbd><b>${esc(title)}</b>${k === cur ? '<span class="cm-check">✓</span>' : ''}</button>`).join('');
  const effs = CHAT_EFFORTS.map(([k, title]) => `<button class="btn sm${k === eff ? ' on' : ''}" data-act="chat-effort" data-effort="${k}">${esc(title)}</button>`).join('');
  return `<span class="cm-menu-w right">${btn}<div class="cm-menu" role="menu">${rows}<div class="cm-effort"><span class="muted">Effort</span>${effs}</div></div></span>`;
}

async function chatPickModel(s, model) {
  C.menu = '';
  C.prefs.model = model;
  savePrefs();
  if (s) s.modelPick = model;
  render();
  if (!s) return;
  if (!s.live) {
    s.model = '';
    render();
    return;
  }
  try {
    const r = await ctrl(s, 'set_model', { model });
    if (r && r.model) s.model = r.model;
  } catch (e) {
    toast(errText(e));
  }
  render();
}

async function chatPickEffort(s, effort) {
  C.menu = '';
  C.prefs.effort = effort;
  savePrefs();
  if (s) s.effort = effort;
  render();
  if (!s || !s.live) return;
  try {
    await ctrl(s, 'apply_flag_settings', { settings: { effortLevel: effort } });
  } catch (e) {
    toast(errText(e));
  }
}

function chatPrompts() {
  if (!Array.isArray(C.prompts)) {
    C.prompts = [{ title: t('chat.pr_ex1_t'), text: t('chat.pr_ex1') }, { title: t('chat.pr_ex2_t'), text: t('chat.pr_ex2') }];
  }
  return C.prompts;
}

const oneLine = (text) => String(text).replace(/\s+/g, ' ').trim();
const promptName = (title, text) => oneLine(title) || oneLine(String(text).split('\n').find((l) => l.trim()) || '').slice(0, 24);

function savePrompts(list) {
  C.prompts = list;
  chatSave('velto.chat.prompts', list);
}

function promptsMenuHtml() {
  const btn = `<button class="btn sm cm-tool" data-act="chat-menu" data-m="prompts" title="${esc(t('chat.pr_menu'))}" aria-label="${esc(t('chat.pr_menu'))}">${esc(t('chat.pr_menu'))}</button>`;
  if (C.menu !== 'prompts') return `<span class="cm-menu-w">${btn}</span>`;
  const list = chatPrompts();
  const rows = list.length
    ? list.map((p, i) => `<button class="cm-mi" data-act="chat-prompt" data-i="${i}"${i < 9 ? ` data-key="${i + 1}"` : ''}>${i < 9 ? `<kbd>${i + 1}</kbd>` : '<kbd></kbd>'}<span><b>${esc(oneLine(p.title) || oneLine(p.text).slice(0, 24))}</b><small>${esc(oneLine(p.text).slice(0, 120))}</small></span></button>`).join('')
    : `<div class="cm-ac-e"><b>${esc(t('chat.pr_none'))}</b><p class="muted">${esc(t('chat.pr_none_p'))}</p></div>`;
  const dis = C.draft.text.trim() ? '' : ' disabled';
  return `<span class="cm-menu-w">${btn}<div class="cm-menu" role="menu">${rows}<div class="cm-ac-f"><button class="cm-mi" data-act="chat-prompt-save"${dis}>${esc(t('chat.pr_save'))}</button><button class="cm-mi" data-act="chat-prompt-manage">${esc(t('chat.pr_manage'))}</button></div></div></span>`;
}

function insertAtCaret(text) {
  const el = document.getElementById('chat-input');
  const a = el ? el.selectionStart : C.draft.text.length;
  const b = el ? el.selectionEnd : a;
  cmpSetDraft(C.draft.text.slice(0, a) + text + C.draft.text.slice(b), a + text.length);
}

// Folders a new session may use: the stored ones of the current kind, the sessions'
// folders, then the host-exec folder; five at most.
function recentDirs() {
  const host = chatHostMode();
  const stored = chatStore('velto.chat.dirs', []);
  const out = [];
  const add = (p) => {
    if (p && !out.includes(p)) out.push(p);
  };
  for (const d of Array.isArray(stored) ? stored : []) add(d && (host ? d.host : d.cwd));
  for (const r of C.list) add(host ? r.host : r.cwd && !r.cwd.includes('/HostProjects/') && !r.host ? r.cwd : '');
  if (host) add(C.status && C.status.hostx_dir);
  return out.slice(0, 5);
}

function useDir(path) {
  const dir = chatHostMode() ? { host: path } : { cwd: path };
  C.newDir = dir;
  C.menu = '';
  chatRememberDir(dir);
  render();
}

function folderMenuHtml() {
  if (C.cur) return '';
  const host = chatHostMode();
  const cur = C.newDir || chatDefaultDir();
  const path = (host ? cur.host : cur.cwd) || '';
  const name = path.split('/').filter(Boolean).pop() || path;
  const btn = `<button class="btn sm cm-tool cm-dir" data-act="chat-menu" data-m="dir" title="${esc(path)}">${esc(name || t('chat.dir_other'))}</button>`;
  if (C.menu !== 'dir') return `<span class="cm-menu-w">${btn}</span>`;
  const rows = recentDirs().map((p) => `<button class="cm-mi${p === path ? ' on' : ''}" data-act="chat-dir" data-path="${esc(p)}"><span><b>${esc(p.split('/').filter(Boolean).pop() || p)}</b><small>${esc(p)}</small></span>${p === path ? '<span class="cm-check">✓</span>' : ''}</button>`).join('');
  const off = host ? '' : `<div class="cm-ac-e muted">${esc(t('chat.dir_vm_only'))} <button class="btn sm" data-act="hostx-open" data-id="${esc(C.vm)}">${esc(t('chat.dir_hostx_on'))}</button></div>`;
  return `<span class="cm-menu-w">${btn}<div class="cm-menu" role="menu"><div class="cm-ac-e muted">${esc(t(host ? 'chat.dir_head_mac' : 'chat.dir_head_vm'))}</div>${rows}<button class="cm-mi" data-act="chat-dir-other">${esc(t('chat.dir_other'))}</button>${off}</div></span>`;
}

async function dirsLoad(path) {
  const d = S.dialog;
  if (!d || d.type !== 'chatDirs') return;
  d.busy = true;
  render();
  try {
    const r = await cinv('chat_dirs', { path });
    d.path = (r && r.path) || path;
    d.dirs = r && Array.isArray(r.dirs) ? r.dirs.map(String) : [];
    d.err = r && r.error ? String(r.error) : '';
  } catch (e) {
    d.err = errText(e);
    d.dirs = [];
  }
  d.busy = false;
  render();
}

Object.assign(DIALOGS, {
  chatDirs(d) {
    const up = d.path && d.path !== '/' ? `<button class="cm-mi" data-act="chat-dirs-go" data-path="${esc(d.path.replace(/\/[^/]*\/?$/, '') || '/')}">..</button>` : '';
    const rows = d.dirs.map((n) => `<button class="cm-mi" data-act="chat-dirs-go" data-path="${esc((d.path === '/' ? '' : d.path) + '/' + n)}">${esc(n)}</button>`).join('');
    const empty = !d.busy && !d.dirs.length ? `<p class="muted">${esc(d.err || t('chat.dirs_none'))}</p>` : '';
    return `<h3 id="dt">${t('chat.pick_dir')}</h3><p class="mono">${esc(d.path)}</p><div class="cm-dirs">${up}${rows}${empty}</div>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="chat-dirs-use" data-focus${d.busy ? ' disabled' : ''}>${t('chat.dirs_use')}</button>`)}`;
  },
  chatPrompt(d) {
    return `<h3 id="dt">${t('chat.pr_save')}</h3>
      <label class="field"><input id="cm-pr-name" maxlength="40" placeholder="${esc(t('chat.pr_name_ph'))}" data-dlg="name" value="${esc(d.name)}"></label>
      <label class="field"><textarea id="cm-pr-text" rows="6" data-dlg="text">${esc(d.text)}</textarea></label>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="chat-prompt-keep" data-focus>${t('chat.pr_keep')}</button>`)}`;
  },
  chatPrompts(d) {
    const rows = d.list.map((p, i) => `<div class="cm-pr-row"><b>${esc(t('chat.pr_n', { n: i + 1 }))}</b>
      <input maxlength="40" placeholder="${esc(t('chat.pr_name_ph'))}" data-pr="${i}" data-f="title" value="${esc(p.title)}">
      <textarea rows="3" data-pr="${i}" data-f="text">${esc(p.text)}</textarea>
      <button class="btn sm danger" data-act="chat-pr-del" data-i="${i}">${t('chat.pr_del')}</button></div>`).join('');
    return `<h3 id="dt">${t('chat.pr_manage_t')}</h3><div class="cm-pr-list">${rows}</div><button class="btn sm" data-act="chat-pr-add">${t('chat.pr_new')}</button>
      ${acts('', `<button class="btn" data-act="dlg-close">${t('common.cancel')}</button><button class="btn primary" data-act="chat-prs-keep">${t('chat.pr_keep')}</button>`)}`;
  },
});

document.addEventListener('input', (e) => {
  const el = e.target;
  const d = S.dialog;
  if (!d || d.type !== 'chatPrompts' || !el.dataset || el.dataset.pr === undefined) return;
  const p = d.list[Number(el.dataset.pr)];
  if (p) p[el.dataset.f] = el.value;
});

/* ---------- the question card ---------- */

function qList(ask) {
  const qs = ask && ask.input && Array.isArray(ask.input.questions) ? ask.input.questions : [];
  return qs.filter((q) => q && typeof q === 'object').slice(0, 4);
}

const qChoice = (q) => Array.isArray(q.options) && q.options.length > 0;
const qSingle = (qs) => qs.length === 1 && qChoice(qs[0]) && !qs[0].multiSelect;

// The answers given so far, by question text.
function qAnswers(s) {
  const qs = qList(s.ask);
  const st = s.qState || (s.qState = {});
  const out = {};
  qs.forEach((q, i) => {
    const a = st[i] || {};
    const free = String(a.free || '').trim();
    let vals;
    if (!qChoice(q)) vals = free ? [free] : [];
    else {
      const labels = q.options.map((o) => o && o.label).filter((l) => typeof l === 'string');
      const picked = (a.sel || []).filter((l) => labels.includes(l));
      if (q.multiSelect) vals = [...picked, ...(free ? [free] : [])];
      else vals = free ? [free] : picked.slice(0, 1);
    }
    if (vals.length) out[q.question] = vals.join(', ');
  });
  return out;
}

function qCard(s) {
  const qs = qList(s.ask);
  const st = s.qState || (s.qState = {});
  const one = qSingle(qs);
  const body = qs.map((q, i) => {
    const a = st[i] || {};
    const head = `<div class="cm-qq-h">${q.header ? `<span class="chip">${esc(q.header)}</span>` : ''}<b>${esc(q.question)}</b>${q.multiSelect ? `<span class="muted">${esc(t('chat.q_multi'))}</span>` : ''}</div>${q.description ? `<p class="muted">${esc(q.description)}</p>` : ''}`;
    let field;
    if (qChoice(q)) {
      const type = q.multiSelect ? 'checkbox' : 'radio';
      const opts = q.options.map((o, k) => {
        const on = (a.sel || []).includes(o.label);
        return `<label class="cm-q-o${on ? ' on' : ''}"><input type="${type}" name="cm-q-${i}" data-q="${i}" data-label="${esc(o.label)}"${on ? ' checked' : ''}>${one ? `<kbd>${k + 1}</kbd>` : ''}<span><b>${esc(o.label)}</b>${o.description ? `<small>${esc(o.description)}</small>` : ''}</span></label>`;
      }).join('');
      field = `${opts}<input class="cm-q-free" data-qfree="${i}" placeholder="${esc(t('chat.q_other'))}" value="${esc(a.free || '')}">`;
    } else if (q.kind === 'number') {
      const attr = ['min', 'max', 'step'].filter((k) => q[k] !== undefined && q[k] !== null).map((k) => ` ${k}="${esc(q[k])}"`).join('');
      const val = a.free !== undefined ? a.free : q.defaultValue !== undefined && q.defaultValue !== null ? String(q.defaultValue) : '';
      const hint = q.min !== undefined && q.max !== undefined ? t('chat.q_range', { a: q.min, b: q.max }) + (q.unit ? ` ${q.unit}` : '') : q.unit || '';
      field = `<input type="number" class="cm-q-free" data-qfree="${i}"${attr} value="${esc(val)}">${hint ? `<span class="muted">${esc(hint)}</span>` : ''}`;
    } else {
      field = `<input class="cm-q-free" data-qfree="${i}" placeholder="${esc(q.placeholder || t('chat.q_text'))}" value="${esc(a.free || '')}">`;
    }
    return `<div class="cm-qq">${head}${field}</div>`;
  }).join('');
  const any = Object.keys(qAnswers(s)).length > 0;
  const title = qs.length > 1 ? t('chat.q_n', { n: qs.length }) : t('chat.q_one');
  const send = one ? '' : `<button class="btn primary" data-act="chat-q-send"${any ? '' : ' disabled'}>${t('chat.q_send')}</button>`;
  return `<div class="cm-ask cm-qcard" role="group" aria-label="${esc(title)}"><div class="cm-ask-h">${I.warn}<b>${esc(title)}</b></div>${body}
    <div class="cm-q-f"><span class="muted">${esc(t(one ? 'chat.q_hint1' : 'chat.q_hint'))}</span><span class="cm-row"><button class="btn" data-act="chat-q-skip">${t('chat.q_skip')}</button>${send}</span></div></div>`;
}

function qSend(s) {
  const ans = qAnswers(s);
  if (!Object.keys(ans).length) return;
  s.qState = null;
  chatAnswer(s, 'q-send', ans);
}

function qPick(s, i, label, on) {
  const qs = qList(s.ask);
  const q = qs[i];
  if (!q) return;
  const st = s.qState || (s.qState = {});
  const a = st[i] || (st[i] = {});
  if (q.multiSelect) {
    const sel = new Set(a.sel || []);
    if (on) sel.add(label);
    else sel.delete(label);
    a.sel = [...sel];
  } else {
    a.sel = [label];
    a.free = '';
  }
  if (qSingle(qs)) {
    qSend(s);
    return;
  }
  render();
}

document.addEventListener('change', (e) => {
  const el = e.target;
  if (!el || !el.dataset || el.dataset.q === undefined || !C.cur) return;
  const s = sessOf(C.cur);
  if (s.ask) qPick(s, Number(el.dataset.q), el.dataset.label, el.checked);
});

document.addEventListener('input', (e) => {
  const el = e.target;
  if (!el || !el.dataset || el.dataset.qfree === undefined || !C.cur) return;
  const s = sessOf(C.cur);
  if (!s.ask) return;
  const i = Number(el.dataset.qfree);
  const st = s.qState || (s.qState = {});
  const a = st[i] || (st[i] = {});
  const was = !!Object.keys(qAnswers(s)).length;
  a.free = el.value;
  const q = qList(s.ask)[i];
  if (q && qChoice(q) && !q.multiSelect && String(el.value).trim()) a.sel = [];
  if (was !== !!Object.keys(qAnswers(s)).length || (q && qChoice(q))) render();
});

// Keys on the question card; true when taken.
function qKey(e, s) {
  const el = e.target;
  if (el && el.dataset && el.dataset.qfree !== undefined) {
    if (e.key === 'Enter' && !e.isComposing && e.keyCode !== 229) {
      e.preventDefault();
      qSend(s);
      return true;
    }
    return false;
  }
  const qs = qList(s.ask);
  if (!qSingle(qs) || inEditable(el) || e.ctrlKey || e.metaKey || e.altKey || !/^[1-9]$/.test(e.key)) return false;
  const n = Number(e.key);
  const opts = qs[0].options;
  if (n <= opts.length) {
    e.preventDefault();
    qPick(s, 0, opts[n - 1].label, true);
    return true;
  }
  if (n === opts.length + 1) {
    e.preventDefault();
    const free = document.querySelector('[data-qfree="0"]');
    if (free) free.focus();
    return true;
  }
  return false;
}

document.addEventListener('keydown', (e) => {
  if (!chatShown() || S.dialog || !C.cur) return;
  const s = sessOf(C.cur);
  if (s.ask && s.ask.tool === 'AskUserQuestion' && qKey(e, s)) e.stopImmediatePropagation();
}, true);

/* ---------- actions ---------- */

Object.assign(ACT, {
  'chat-plus'() {
    const el = document.getElementById('chat-pick');
    if (el) el.click();
  },
  'chat-att-rm'(ds) {
    C.draft.atts.splice(Number(ds.i), 1);
    render();
  },
  'chat-att-view'(ds) {
    openDialog({ type: 'chatAtt', i: Number(ds.i) });
  },
  'chat-att-back'(ds) {
    const [a] = C.draft.atts.splice(Number(ds.i), 1);
    S.dialog = null;
    if (a && a.kind === 'paste') C.draft.text = C.draft.text ? `${C.draft.text}\n${a.text}` : a.text;
    render();
    const el = document.getElementById('chat-input');
    if (el) el.value = C.draft.text;
  },
  'chat-menu'(ds) {
    C.menu = C.menu === ds.m ? '' : ds.m;
    render();
  },
  'chat-mode'(ds) {
    chatPickMode(C.cur ? sessOf(C.cur) : null, ds.mode);
  },
  'chat-bypass-ok'() {
    const d = S.dialog;
    S.dialog = null;
    if (!d) return;
    cmp.bypassOk.add(d.sid);
    chatSetMode(d.sid ? sessOf(d.sid) : null, 'bypassPermissions');
  },
  'chat-model'(ds) {
    chatPickModel(C.cur ? sessOf(C.cur) : null, ds.model);
  },
  'chat-effort'(ds) {
    chatPickEffort(C.cur ? sessOf(C.cur) : null, ds.effort);
  },
  'chat-prompt'(ds) {
    const p = chatPrompts()[Number(ds.i)];
    C.menu = '';
    if (p) insertAtCaret(p.text);
  },
  'chat-prompt-save'() {
    if (!C.draft.text.trim()) return;
    C.menu = '';
    openDialog({ type: 'chatPrompt', name: '', text: C.draft.text });
  },
  'chat-prompt-keep'() {
    const d = S.dialog;
    const text = String(d.text || '');
    if (!text.trim()) {
      focusField('cm-pr-text');
      return;
    }
    savePrompts([...chatPrompts(), { title: promptName(d.name, text).slice(0, 40), text }]);
    S.dialog = null;
    render();
    toast(t('chat.pr_saved'));
  },
  'chat-prompt-manage'() {
    C.menu = '';
    openDialog({ type: 'chatPrompts', list: chatPrompts().map((p) => ({ title: p.title || '', text: p.text || '' })) });
  },
  'chat-pr-add'() {
    S.dialog.list.push({ title: '', text: '' });
    render();
  },
  'chat-pr-del'(ds) {
    S.dialog.list.splice(Number(ds.i), 1);
    render();
  },
  'chat-prs-keep'() {
    const list = S.dialog.list.filter((p) => String(p.text).trim()).map((p) => ({ title: promptName(p.title, p.text).slice(0, 40), text: p.text }));
    savePrompts(list);
    S.dialog = null;
    render();
    toast(t('chat.pr_kept'));
  },
  'chat-dir'(ds) {
    useDir(ds.path);
  },
  async 'chat-dir-other'() {
    C.menu = '';
    const cur = C.newDir || chatDefaultDir();
    if (chatHostMode()) {
      let dir;
      try {
        dir = await invoke('chat_pick_dir', { title: t('chat.pick_dir'), start: cur.host || null });
      } catch (e) {
        toast(errText(e));
        return;
      }
      if (dir) useDir(dir);
      else render();
      return;
    }
    openDialog({ type: 'chatDirs', path: cur.cwd || '~', dirs: [], err: '', busy: true });
    dirsLoad(cur.cwd || '~');
  },
  'chat-dirs-go'(ds) {
    dirsLoad(ds.path);
  },
  'chat-dirs-use'() {
    const d = S.dialog;
    S.dialog = null;
    if (d && d.path) useDir(d.path);
  },
  'chat-ac'(ds) {
    acChoose(Number(ds.i));
  },
  'chat-q-send'() {
    if (C.cur) qSend(sessOf(C.cur));
  },
  'chat-q-skip'() {
    if (!C.cur) return;
    const s = sessOf(C.cur);
    s.qState = null;
    chatAnswer(s, 'q-skip');
  },
});

function composerCleared() {
  cmp.err = '';
  cmp.ac = null;
}
