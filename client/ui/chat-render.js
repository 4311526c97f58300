// The chat page's conversation: a session record turned into rows (the user's
// messages, answer text, thinking, grouped steps, file edits with their diffs, command
// rows, sub-task cards, questions and plans), the turn footer and the indicators
// below it. Every text from the VM reaches the document through esc or md.
'use strict';

const READ_TOOLS = ['Read', 'Grep', 'Glob', 'LS', 'NotebookRead', 'WebSearch', 'WebFetch', 'ToolSearch'];
const EDIT_TOOLS = ['Edit', 'MultiEdit', 'Write', 'NotebookEdit'];
const CARD_TOOLS = ['Task', 'Agent', 'SendMessage', 'AskUserQuestion', 'ExitPlanMode'];
const SHELL_TOOLS = ['BashOutput', 'TaskOutput', 'KillShell', 'KillBash', 'TaskStop'];
const TODO_TOOLS = ['TodoWrite', 'TaskCreate', 'TaskUpdate', 'TaskList', 'TaskGet'];
const DIFF_PAIRS_MAX = 160000;
const OUT_TAIL = 4;

// Open and closed states of the conversation's parts, by key.
const CUX = {};
const cux = (key) => !!CUX[key];

/* ---------- display rules ---------- */

function chatCmd(cmd) {
  const c = String(cmd || '');
  const here = /^\s*ssh -F ~\/\.velto\/host\/config host-script\s*<<-?\s*'?(\w+)'?\n([\s\S]*?)\n\1\s*$/.exec(c);
  if (here) return here[2].trim();
  const hx = /^\s*hostx '([\s\S]*)'\s*$/.exec(c);
  if (hx) return hx[1];
  return c.trim();
}

function chatOnMac(s) {
  const row = chatRow(s.sid) || {};
  return !!((s.opts && s.opts.host) || row.host || (row.cwd && row.cwd.includes('/HostProjects/')));
}

function chatRel(path, s) {
  const p = String(path || '');
  const hp = /\/HostProjects\/[^/]+\/(.*)$/.exec(p);
  if (hp) return hp[1];
  const row = (s && chatRow(s.sid)) || {};
  const base = (s && s.opts && s.opts.cwd) || row.cwd || '';
  if (base && base !== '~' && p.startsWith(base.replace(/\/$/, '') + '/')) return p.slice(base.replace(/\/$/, '').length + 1);
  const home = /^\/home\/[^/]+\/(.*)$/.exec(p);
  if (home) return '~/' + home[1];
  return p;
}

function stripAnsi(s) {
  // eslint-disable-next-line no-control-regex
  return String(s || '').replace(/\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[@-Z\\-_]/g, '');
}

function chatTime(ms) {
  const d = new Date(ms);
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  const sameDay = (a, b) => a.toDateString() === b.toDateString();
  const yest = new Date(now);
  yest.setDate(now.getDate() - 1);
  const en = curLang() === 'en';
  let text;
  if (sameDay(d, now)) text = hm;
  else if (sameDay(d, yest)) text = `${en ? 'Yesterday' : '昨天'} ${hm}`;
  else if (d.getFullYear() === now.getFullYear()) {
    text = en ? `${d.toLocaleString('en-US', { month: 'short' })} ${d.getDate()} ${hm}` : `${d.getMonth() + 1} 月 ${d.getDate()} 日 ${hm}`;
  } else {
    text = en ? `${d.toLocaleString('en-US', { month: 'short' })} ${d.getDate()}, ${d.getFullYear()} ${hm}`
      : `${d.getFullYear()} 年 ${d.getMonth() + 1} 月 ${d.getDate()} 日 ${hm}`;
  }
  return `<time title="${esc(d.toLocaleString())}">${esc(text)}</time>`;
}

// Token counts: 万 and 亿 in Chinese, K, M and B in English.
function fmtTok(n) {
  const v = Number(n) || 0;
  if (curLang() === 'en') {
    if (v >= 1e9) return (v / 1e9).toFixed(1) + 'B';
    if (v >= 1e6) return (v / 1e6).toFixed(1) + 'M';
    if (v >= 1e3) return (v / 1e3).toFixed(1) + 'K';
    return String(v);
  }
  if (v >= 1e8) return (v / 1e8).toFixed(2) + ' 亿';
  if (v >= 1e4) return (v / 1e4).toFixed(1) + ' 万';
  return String(v);
}

// Images reach the document only as base64 data of the kinds a browser shows safely.
const IMG_SRC_RE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=]*$/;

function imgThumb(b) {
  if (!b || b.type !== 'image' || !b.source || b.source.type !== 'base64') return '';
  const src = `data:${b.source.media_type};base64,${b.source.data || ''}`;
  return IMG_SRC_RE.test(src) ? `<img class="cm-thumb" data-act="chat-img" alt="" src="${src}">` : '';
}

// The images among the result blocks of tool uses, as thumbnails.
function resultImgs(s, ids) {
  const out = [];
  for (const id of ids) {
    const r = s.results[id];
    if (r && Array.isArray(r.content)) for (const b of r.content) out.push(imgThumb(b));
  }
  const html = out.join('');
  return html ? `<div class="cm-chips cm-imgs">${html}</div>` : '';
}

const firstLine = (s, n) => {
  const lines = String(s || '').split('\n');
  return esc(lines[0].slice(0, n)) + (lines.length > 1 ? ' …' : '');
};

/* ---------- items ---------- */

function chatItems(s) {
  const out = [];
  for (const e of s.entries) {
    if (e.type === 'system' && e.subtype === 'compact_boundary') out.push({ kind: 'compact', e });
    else if (e.type === 'velto-div') out.push({ kind: 'div', e });
    else if (e.type === 'user') {
      if (isPrompt(e)) out.push({ kind: 'user', e });
    } else if (e.type === 'assistant' && e.message && Array.isArray(e.message.content)) {
      for (const b of e.message.content) {
        if (!b) continue;
        if (b.type === 'text' && String(b.text || '').trim()) out.push({ kind: 'text', e, b });
        else if (b.type === 'thinking' || (b.type === 'redacted_thinking' && !b.text)) out.push({ kind: 'think', e, b });
        else if (b.type === 'tool_use') out.push({ kind: 'tool', e, b });
      }
    }
  }
  if (s.parts) {
    const held = !s.parts.id ? 0 : s.entries.filter((e) => e.type === 'assistant' && e.message && e.message.id === s.parts.id)
      .reduce((n, e) => n + (Array.isArray(e.message.content) ? e.message.content.length : 0), 0);
    const e = { uuid: 'live-' + (s.parts.id || ''), _t: Date.now() };
    s.parts.blocks.slice(held).forEach((b) => {
      if (!b) return;
      if (b.type === 'text' && b.text) out.push({ kind: 'text', e, b, live: true });
      else if (b.type === 'thinking') out.push({ kind: 'think', e, b, live: !b.done, t0: b.t0 });
      else if (b.type === 'tool_use') {
        let input = {};
        try {
          input = b.json ? JSON.parse(b.json) : {};
        } catch (x) { /* incomplete */ }
        out.push({ kind: 'tool', e, b: Object.assign({}, b, { input }), live: true });
      }
    });
  }
  return chatGroup(out);
}

const isStepTool = (b) => !EDIT_TOOLS.includes(b.name) && !CARD_TOOLS.includes(b.name) && !(b.name === 'Bash' && b.input && b.input.run_in_background);

function chatGroup(items) {
  const out = [];
  let run = null;
  const close = () => {
    if (!run) return;
    if (run.its.some((i) => i.kind === 'tool')) out.push(run);
    else out.push(...run.its);
    run = null;
  };
  for (const it of items) {
    if (it.kind === 'tool' && TODO_TOOLS.includes(it.b.name)) continue;
    const finishedThink = it.kind === 'think' && !it.live;
    if (finishedThink && !String(it.b.thinking || '').trim()) continue;
    if (finishedThink || (it.kind === 'tool' && isStepTool(it.b))) {
      if (!run) run = { kind: 'steps', e: it.e, its: [] };
      run.its.push(it);
      continue;
    }
    close();
    out.push(it);
  }
  close();
  return out;
}

/* ---------- steps ---------- */

function stepKind(name) {
  if (name === 'Bash') return 'cmd';
  if (name === 'Read' || name === 'NotebookRead') return 'read';
  if (name === 'WebFetch') return 'web';
  if (READ_TOOLS.includes(name)) return 'search';
  return 'tool';
}

const stepRunning = (s, it) => it.kind === 'tool' && !s.results[it.b.id] && (it.live || s.busy);
const stepFailed = (s, it) => it.kind === 'tool' && !!(s.results[it.b.id] && s.results[it.b.id].is_error);

function stepIcon(s, it) {
  if (stepRunning(s, it)) return I.spin;
  return stepFailed(s, it) ? I.fail : I.ok;
}

function toolDur(s, id) {
  const a = s.tStart[id];
  const b = s.tEnd[id];
  return a && b ? `<span class="cm-dur">${esc(fmtDur(b - a))}</span>` : '';
}

function outLines(s, id) {
  return stripAnsi(resultText(s.results[id])).split('\n').filter((l) => l.trim());
}

function outBlock(s, it) {
  const id = it.b.id;
  const lines = outLines(s, id);
  if (!lines.length) return '';
  const all = cux('x:' + id);
  const shown = all ? lines : lines.slice(-OUT_TAIL);
  const head = lines.length > OUT_TAIL
    ? `<div class="cm-out-h"><span>${esc(chatCmd(it.b.input && it.b.input.command).split('\n')[0].slice(0, 60))}</span><span>${esc(t('chat.out_n', { n: lines.length, k: shown.length }))}</span><button class="link" data-act="chat-ux" data-k="x:${esc(id)}">${t(all ? 'chat.collapse' : 'chat.expand_all')}</button></div>`
    : '';
  return `<div class="cm-out">${head}<pre>${mdMark(esc(shown.join('\n')), chatQuery())}</pre></div>`;
}

function stepText(s, it, grouped) {
  const b = it.b;
  const inp = b.input || {};
  const run = stepRunning(s, it);
  if (b.name === 'Bash') {
    const mac = chatOnMac(s);
    const verb = grouped ? t(run ? 'chat.running' : 'chat.ran') : t(`chat.${run ? 'run' : 'ran'}_${mac ? 'mac' : 'vm'}`);
    return `${verb} <code>${firstLine(chatCmd(inp.command), 200)}</code>`;
  }
  if (SHELL_TOOLS.includes(b.name)) return t(/Kill|Stop/.test(b.name) ? 'chat.bg_stopped' : 'chat.bg_viewed');
  if (b.name === 'Read' || b.name === 'NotebookRead') return `${t('chat.read')} ${esc(chatRel(inp.file_path || inp.notebook_path, s))}`;
  if (b.name === 'WebFetch') return `${t('chat.visited')} ${esc(inp.url || '')}`;
  if (b.name === 'WebSearch') return `${t('chat.web_searched')} ${esc(inp.query || '')}`;
  if (READ_TOOLS.includes(b.name)) return `${t('chat.searched')} ${esc(inp.pattern || inp.path || inp.query || '')}`;
  const what = inp.description || inp.url || inp.query || inp.pattern || inp.file_path || inp.command || '';
  return `${esc(t('chat.used', { tool: b.name }))} ${esc(String(what).slice(0, 160))}`;
}

// The head of an expandable row: drawn as a button, but a plain element so that its
// text can be selected (see the click guard below).
function toggleHead(cls, key, open, inner, def) {
  const d = def === undefined ? '' : ` data-def="${def}"`;
  return `<div class="${cls}" role="button" tabindex="0" aria-expanded="${!!open}" data-act="chat-ux" data-k="${esc(key)}"${d}>${inner}</div>`;
}

// A click that ends a text selection inside an expandable row leaves the row as it
// is; Enter and Space toggle the focused row.
document.addEventListener('click', (e) => {
  const row = e.detail > 0 && e.target.closest ? e.target.closest('.chat [role=button][data-act]') : null;
  const sel = row && window.getSelection();
  if (!sel || sel.isCollapsed || !sel.containsNode(row, true)) return;
  e.stopImmediatePropagation();
}, true);

document.addEventListener('keydown', (e) => {
  const row = e.target;
  if ((e.key !== 'Enter' && e.key !== ' ') || e.repeat || e.isComposing || !row.matches || !row.matches('.chat [role=button][data-act]')) return;
  e.preventDefault();
  row.click();
});

function thinkStep(s, it) {
  const sec = s.thinkSec[it.e.uuid];
  const key = 'th:' + it.e.uuid;
  const open = CUX[key] === undefined ? !!C.prefs.thinking : cux(key);
  const label = sec ? t('chat.thought', { n: sec }) : t('chat.thinking_log');
  return `<div class="cm-step cm-think${open ? ' open' : ''}">${toggleHead('cm-step-h', key, open, `${I.chev}<span>${esc(label)}</span>`, C.prefs.thinking ? 1 : 0)}${open ? `<div class="cm-think-b">${md(it.b.thinking || '', chatQuery(), false)}</div>` : ''}</div>`;
}

// A command's row: its head (a toggle that opens the output once there is some), its
// latest output line while it runs, and the output when open; a failed one is open
// until the user closes it.
function cmdLine(s, it, head, cls) {
  const id = it.b.id;
  const run = stepRunning(s, it);
  const failed = stepFailed(s, it);
  const lines = it.b.name === 'Bash' ? outLines(s, id) : [];
  const openKey = 'o:' + id;
  const can = !run && lines.length > 0;
  const open = can && (CUX[openKey] === undefined ? failed || chatFindHit(lines.join('\n')) : cux(openKey));
  const btn = can
    ? toggleHead('cm-step-h', openKey, open, head, failed ? 1 : 0)
    : `<div class="cm-step-h">${head}</div>`;
  const live = run && lines.length ? `<div class="cm-live-out">${esc(lines[lines.length - 1].slice(0, 200))}</div>` : '';
  return `<div class="cm-step${cls}${failed ? ' fail' : ''}${open ? ' open' : ''}" data-tool="${esc(id)}">${btn}${live}${open ? outBlock(s, it) : ''}</div>`;
}

function stepLine(s, it, grouped) {
  if (it.kind === 'think') return thinkStep(s, it);
  const text = mdMark(stepText(s, it, grouped), chatQuery());
  const head = `${stepIcon(s, it)}<span class="cm-step-t">${text}${stepFailed(s, it) ? esc(t('chat.failed_sfx')) : ''}</span>${toolDur(s, it.b.id)}`;
  return cmdLine(s, it, head, '');
}

function stepsSummary(s, tools) {
  const count = { cmd: 0, read: 0, search: 0, web: 0, tool: 0 };
  for (const it of tools) count[stepKind(it.b.name)]++;
  const mac = chatOnMac(s);
  const parts = [];
  if (count.cmd) parts.push(t(mac ? 'chat.sum_cmd_mac' : 'chat.sum_cmd_vm', { n: count.cmd }));
  if (count.read) parts.push(t('chat.sum_read', { n: count.read }));
  if (count.search) parts.push(t('chat.sum_search', { n: count.search }));
  if (count.web) parts.push(t('chat.sum_web', { n: count.web }));
  if (count.tool) parts.push(t('chat.sum_tool', { n: count.tool }));
  let text = parts.join(t('chat.sep'));
  if (curLang() === 'en') text = text.charAt(0).toUpperCase() + text.slice(1);
  return text;
}

function stepsHtml(s, g) {
  const tools = g.its.filter((i) => i.kind === 'tool');
  if (g.its.length === 1) {
    const it = g.its[0];
    const imgs = it.kind === 'tool' ? resultImgs(s, [it.b.id]) : '';
    return `<div class="cm-steps one">${it.b.name === 'Bash' ? cmdRow(s, it) : stepLine(s, it, false)}${imgs}</div>`;
  }
  const running = tools.filter((i) => stepRunning(s, i));
  const failed = tools.filter((i) => stepFailed(s, i));
  const done = tools.length - running.length;
  let head;
  if (running.length) {
    const allCmd = running.every((i) => i.b.name === 'Bash');
    const base = allCmd ? (chatOnMac(s) ? 'chat.g_run_mac' : 'chat.g_run_vm') : 'chat.g_run';
    head = done ? t(base + '_n', { n: done }) : t(base);
  } else head = stepsSummary(s, tools);
  if (failed.length) head += t('chat.g_failed', { n: failed.length });
  const starts = tools.map((i) => s.tStart[i.b.id]).filter(Boolean);
  const ends = tools.map((i) => s.tEnd[i.b.id]).filter(Boolean);
  let dur = '';
  if (starts.length) {
    const from = Math.min(...starts);
    if (running.length) dur = fmtDur(Date.now() - from);
    else if (ends.length) dur = fmtDur(Math.max(...ends) - from);
  }
  const key = 'g:' + g.e.uuid + ':' + (tools[0] ? tools[0].b.id : '');
  const q = chatQuery();
  const hit = q && g.its.some((i) => chatFindHit(i.kind === 'tool' ? JSON.stringify(i.b.input || {}) + resultText(s.results[i.b.id]) : i.b.thinking));
  const open = cux(key) || hit;
  let body;
  if (open) body = g.its;
  else if (running.length) {
    const tail = g.its.slice(-3);
    body = g.its.filter((i) => !tail.includes(i) && stepFailed(s, i)).concat(tail);
  } else body = g.its.filter((i) => stepFailed(s, i));
  const rows = body.map((i) => stepLine(s, i, true)).join('');
  const imgs = resultImgs(s, tools.map((i) => i.b.id));
  return `<div class="cm-steps${open ? ' open' : ''}">${toggleHead('cm-steps-h', key, open, `${running.length ? I.spin : I.chev}<span>${esc(head)}</span>${dur ? `<span class="cm-dur">${esc(dur)}</span>` : ''}`)}${rows ? `<div class="cm-steps-b">${rows}</div>` : ''}${imgs}</div>`;
}

/* ---------- commands, edits and other tools ---------- */

function cmdRow(s, it) {
  const inp = it.b.input || {};
  const run = stepRunning(s, it);
  const r = s.results[it.b.id];
  const verb = t(`chat.${run ? 'run' : 'ran'}_${chatOnMac(s) ? 'mac' : 'vm'}`);
  let tail = '';
  if (r) tail = ' · ' + esc(r.is_error ? t('chat.fail') : inp.run_in_background ? t('chat.in_bg') : t('chat.passed'));
  const cmd = mdMark(firstLine(chatCmd(inp.command), 160), chatQuery());
  const head = `${stepIcon(s, it)}<span class="cm-step-t">${esc(verb)} <code>${cmd}</code>${tail}</span>${toolDur(s, it.b.id)}`;
  return cmdLine(s, it, head, ' cm-cmd');
}

// The rows of a line diff: the longest common subsequence of the two line lists, a
// deletion before an addition where both are as good; above 160,000 line pairs every
// old line is deleted, then every new line added.
function lineDiff(a, b) {
  const A = String(a == null ? '' : a).split('\n');
  const B = String(b == null ? '' : b).split('\n');
  const n = A.length;
  const m = B.length;
  if (n * m > DIFF_PAIRS_MAX) return [...A.map((l) => ['-', l]), ...B.map((l) => ['+', l])];
  const L = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) for (let j = m - 1; j >= 0; j--) L[i][j] = A[i] === B[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
  const rows = [];
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    if (A[i] === B[j]) {
      rows.push([' ', A[i]]);
      i++;
      j++;
    } else if (L[i + 1][j] >= L[i][j + 1]) rows.push(['-', A[i++]]);
    else rows.push(['+', B[j++]]);
  }
  while (i < n) rows.push(['-', A[i++]]);
  while (j < m) rows.push(['+', B[j++]]);
  return rows;
}

// The lines of a text; the line break that ends the last one starts no line of its own.
function textLines(text) {
  const str = String(text == null ? '' : text);
  if (!str) return [];
  const lines = str.split('\n');
  if (str.endsWith('\n')) lines.pop();
  return lines;
}

// The hunks of an edit: [{rows: [[sign, text, oldNo, newNo]], a, b}].
function editHunks(s, b) {
  const inp = b.input || {};
  const sp = s.patch[b.id];
  // A file written over carries its change as hunks, none when nothing changed.
  if (Array.isArray(sp) && (sp.length || s.wrote[b.id] === 'update')) {
    return sp.map((h) => {
      let o = h.oldStart;
      let nn = h.newStart;
      const rows = [];
      for (const l of Array.isArray(h.lines) ? h.lines : []) {
        const sign = String(l).charAt(0);
        if (sign === '\\') continue;
        const text = String(l).slice(1);
        if (sign === '-') rows.push(['-', text, o++, '']);
        else if (sign === '+') rows.push(['+', text, '', nn++]);
        else rows.push([' ', text, o++, nn++]);
      }
      return { rows, a: h.newStart, b: nn - 1 };
    });
  }
  const plain = (rows) => rows.map(([sg, tx]) => [sg, tx, '', '']);
  if (b.name === 'Write') return [{ rows: textLines(inp.content).map((l, k) => ['+', l, '', k + 1]) }];
  if (b.name === 'NotebookEdit') return [{ rows: plain(textLines(inp.new_source).map((l) => ['+', l])) }];
  if (b.name === 'MultiEdit') {
    const rows = [];
    (Array.isArray(inp.edits) ? inp.edits : []).forEach((ed, k) => {
      if (k) rows.push(['gap', '', '', '']);
      rows.push(...plain(lineDiff(ed.old_string, ed.new_string)));
    });
    return [{ rows }];
  }
  return [{ rows: plain(lineDiff(inp.old_string, inp.new_string)) }];
}

function diffCounts(hunks) {
  let add = 0;
  let del = 0;
  for (const h of hunks) for (const r of h.rows) {
    if (r[0] === '+') add++;
    else if (r[0] === '-') del++;
  }
  return { add, del };
}

// The rows of the hunks with `ctx` rows of context around each change, a gap row for
// each run left out, and at most `limit` rows followed by how many are left. Hunks
// are parted by gap rows, or by `opts.head(hunk, index)`; `opts.split` sets a run of
// deletions beside the additions that follow it.
function diffHtml(hunks, lang, ctx, limit, opts) {
  const o = opts || {};
  const out = [];
  hunks.forEach((h, k) => {
    if (o.head) out.push(['head', h, k]);
    else if (k) out.push(['gap']);
    const rows = h.rows;
    const keep = rows.map(() => false);
    rows.forEach((r, i) => {
      if (r[0] !== '+' && r[0] !== '-' && r[0] !== 'gap') return;
      for (let j = Math.max(0, i - ctx); j <= Math.min(rows.length - 1, i + ctx); j++) keep[j] = true;
    });
    let gap = false;
    rows.forEach((r, i) => {
      if (keep[i]) {
        out.push(r);
        gap = false;
      } else if (!gap) {
        out.push(['gap']);
        gap = true;
      }
    });
  });
  const lines = o.split ? diffPairs(out) : out;
  const shown = limit && lines.length > limit ? lines.slice(0, limit) : lines;
  const html = shown.map((r) => {
    if (r[0] === 'head') return o.head(r[1], r[2]);
    if (r[0] === 'gap') return '<div class="cm-d gap">⋯</div>';
    if (r[0] === 'pair') return `<div class="cm-d2">${diffSide(r[1], lang)}${diffSide(r[2], lang)}</div>`;
    return diffRow(r, lang);
  }).join('');
  const more = lines.length - shown.length;
  return `<div class="cm-diff${o.split ? ' split' : ''}">${html}${more > 0 ? `<div class="cm-d more">${esc(t('chat.more_rows', { n: more }))}</div>` : ''}</div>`;
}

const DIFF_CLS = { '+': 'add', '-': 'del', ' ': 'ctx' };

function diffRow(r, lang) {
  return `<div class="cm-d ${DIFF_CLS[r[0]]}"><span class="n">${esc(r[2])}</span><span class="n">${esc(r[3])}</span><span class="sg">${r[0] === ' ' ? '' : r[0] === '-' ? '−' : '+'}</span><code>${mdCode(r[1], lang) || ' '}</code></div>`;
}

// One side of a side-by-side row: its line number, sign and text, or an empty cell.
function diffSide(r, lang) {
  if (!r) return '<div class="cm-d none"></div>';
  const no = r[0] === '+' ? r[3] : r[2];
  return `<div class="cm-d ${DIFF_CLS[r[0]]}"><span class="n">${esc(no)}</span><span class="sg">${r[0] === ' ' ? '' : r[0] === '-' ? '−' : '+'}</span><code>${mdCode(r[1], lang) || ' '}</code></div>`;
}

// Side-by-side rows: a run of deletions paired row by row with the run of additions
// after it, context on both sides.
function diffPairs(rows) {
  const out = [];
  for (let i = 0; i < rows.length;) {
    const r = rows[i];
    if (r[0] === ' ') {
      out.push(['pair', r, [' ', r[1], r[3], r[3]]]);
      i++;
    } else if (r[0] === '-' || r[0] === '+') {
      const dels = [];
      const adds = [];
      while (i < rows.length && rows[i][0] === '-') dels.push(rows[i++]);
      while (i < rows.length && rows[i][0] === '+') adds.push(rows[i++]);
      for (let k = 0; k < Math.max(dels.length, adds.length); k++) out.push(['pair', dels[k], adds[k]]);
    } else {
      out.push(r);
      i++;
    }
  }
  return out;
}

function fileLang(path) {
  const name = String(path || '').split('/').pop();
  if (name === 'Dockerfile') return 'dockerfile';
  if (name === 'Makefile') return 'makefile';
  const m = /\.([A-Za-z0-9]+)$/.exec(name);
  return m ? m[1].toLowerCase() : '';
}

function editCard(s, it) {
  const b = it.b;
  const inp = b.input || {};
  const r = s.results[b.id];
  const path = inp.file_path || inp.notebook_path || '';
  const hunks = editHunks(s, b);
  const { add, del } = diffCounts(hunks);
  const verb = t(b.name !== 'Write' || s.wrote[b.id] === 'update' ? 'chat.modified' : r ? 'chat.created' : 'chat.creating');
  const icon = !r && (it.live || s.busy) ? I.spin : r && r.is_error ? I.fail : I.ok;
  const body = r && r.is_error ? `<div class="cm-err">${esc(resultText(r).slice(0, 300))}</div>` : diffHtml(hunks, fileLang(path), 2, 14);
  return `<div class="cm-edit" data-tool="${esc(b.id)}"><div class="cm-edit-h">${icon}<span>${esc(verb)}</span><b>${esc(chatRel(path, s))}</b><span class="add">+${add}</span><span class="del">−${del}</span></div>${body}</div>`;
}

function chatPlanCard(s, it) {
  const r = s.results[it.b.id];
  const ok = r && !r.is_error ? `<div class="cm-plan-ok">${I.ok}${esc(t('chat.plan_ok'))}</div>` : '';
  return `<div class="cm-plan"><div class="cm-plan-h">${esc(t('chat.plan'))}</div><div class="cm-md">${md(String((it.b.input || {}).plan || ''), chatQuery(), false)}</div>${ok}</div>`;
}

function questionSummary(s, it) {
  const inp = it.b.input || {};
  const qs = Array.isArray(inp.questions) ? inp.questions : [];
  const r = s.results[it.b.id];
  const waiting = s.ask && s.ask.tuid === it.b.id;
  const title = qs.length > 1 ? t('chat.q_n', { n: qs.length }) : t('chat.q_one');
  if (waiting) return `<div class="cm-q">${I.warn}<b>${esc(title)}</b></div>`;
  if (!r && (it.live || s.busy)) return `<div class="cm-q">${I.spin}<b>${esc(title)}</b></div>`;
  if (!r || r.is_error) return `<div class="cm-q">${I.chev}<b>${esc(t('chat.q_skipped'))}</b></div>`;
  const ans = s.qans[it.b.id] || qAnswersFromText(resultText(r), qs);
  const rows = qs.map((q) => {
    let a = ans[q.question];
    if (Array.isArray(a)) a = a.join(', ');
    return `<div class="cm-qa"><span>${esc(q.question)}</span><b>${esc(a || t('chat.q_none'))}</b></div>`;
  }).join('');
  return `<div class="cm-q">${I.ok}<b>${esc(t('chat.q_answered'))}</b>${rows}</div>`;
}

// The answers of a question tool as its result text words them: each one follows its
// question in double quotes and "=", up to the next question.
function qAnswersFromText(text, qs) {
  const out = {};
  const at = qs.map((q) => {
    const mark = `"${q.question}"=`;
    const i = text.indexOf(mark);
    return { q: q.question, i, from: i < 0 ? -1 : i + mark.length };
  }).filter((x) => x.i >= 0).sort((a, b) => a.i - b.i);
  at.forEach((x, k) => {
    let a = text.slice(x.from, k + 1 < at.length ? at[k + 1].i : text.length).trim();
    a = a.replace(/\s*(You can now|Read the answers)[\s\S]*$/, '').trim().replace(/,$/, '').replace(/"\.$/, '"').trim().replace(/^"([\s\S]*)"$/, '$1');
    if (a && !a.startsWith('(no option selected)')) out[x.q] = a;
  });
  return out;
}

const SUB_STEP = {
  Read: ['chat.ss_read', 'file_path'], Edit: ['chat.ss_edit', 'file_path'], MultiEdit: ['chat.ss_edit', 'file_path'],
  Write: ['chat.ss_edit', 'file_path'], Bash: ['chat.ss_cmd', 'command'], Grep: ['chat.ss_search', 'pattern'],
  Glob: ['chat.ss_search', 'pattern'], WebFetch: ['chat.ss_web', 'url'], WebSearch: ['chat.ss_websearch', 'query'],
};
const SUB_NAME = { Read: 'chat.sn_read', Bash: 'chat.sn_cmd', Edit: 'chat.sn_edit', MultiEdit: 'chat.sn_edit', Write: 'chat.sn_edit',
  WebFetch: 'chat.sn_web', WebSearch: 'chat.sn_websearch', Grep: 'chat.sn_search', Glob: 'chat.sn_search' };

// What a running sub-task does now: its last tool with the tool's object, else its
// progress summary, else the last tool's name.
function subStep(s, tuid, rec) {
  const last = s.subLast[tuid];
  if (last) {
    const how = SUB_STEP[last.name];
    let obj = how && last.input ? String(last.input[how[1]] || '') : '';
    if (how && obj) {
      if (how[1] === 'command') obj = chatCmd(obj);
      if (how[1] === 'file_path') obj = chatRel(obj, s);
      if (obj.length > 80) obj = obj.slice(0, 80) + '…';
      return t(how[0], { x: obj });
    }
    return t('chat.ss_tool', { tool: last.name });
  }
  if (rec && rec.sum) return rec.sum;
  if (rec && rec.last) return SUB_NAME[rec.last] ? t(SUB_NAME[rec.last]) : t('chat.ss_tool', { tool: rec.last });
  return '';
}

// The sub-task record of a card: the one its tool use started, else, for "SendMessage",
// the one its `to` names by id or description, unless another tool use holds that one.
// A sub-task resumed by a later tool use belongs to that tool use's card; the earlier
// card keeps what its own result says.
function taskOfCard(s, b) {
  const mapped = s.tasks[s.taskOf[b.id]];
  if (mapped) return !mapped.tuid || mapped.tuid === b.id ? mapped : undefined;
  if (b.name !== 'SendMessage') return undefined;
  const to = (b.input || {}).to;
  if (!to) return undefined;
  const rec = s.tasks[to] || Object.values(s.tasks).find((x) => x.desc === to);
  return rec && (!rec.tuid || rec.tuid === b.id) ? rec : undefined;
}

function taskCard(s, it) {
  const inp = it.b.input || {};
  const rec = taskOfCard(s, it.b);
  const r = s.results[it.b.id];
  const st = rec ? rec.st : !r ? 'run' : r.is_error ? 'fail' : 'done';
  const title = (it.b.name === 'SendMessage' ? t('chat.task_more') : t('chat.task')) + ((rec && rec.desc) || inp.description || inp.subagent_type || inp.to || '');
  const word = { run: 'chat.t_run', done: 'chat.t_done', fail: 'chat.t_fail', stop: 'chat.t_stop' }[st];
  let right;
  if (rec && rec.bg && !rec.n && r && !r.is_error && st === 'run') right = t('chat.task_bg_started');
  else {
    let ms = 0;
    if (rec) ms = st === 'run' ? (rec.ms ? rec.ms + (Date.now() - rec.at) : Date.now() - rec.t0) : rec.ms || (rec.end - rec.t0);
    right = t(word) + (ms > 0 ? ' · ' + fmtDur(ms) : '');
  }
  const step = st === 'run' ? subStep(s, it.b.id, rec) : '';
  const result = (rec && rec.res) || (it.b.name !== 'SendMessage' ? resultText(r) : '');
  const key = 'tr:' + it.b.id;
  const btn = st === 'done' && result
    ? `<button class="btn sm" data-act="chat-ux" data-k="${esc(key)}">${t(cux(key) ? 'chat.task_res_hide' : 'chat.task_res')}</button>` : '';
  const body = btn && cux(key) ? `<div class="cm-md cm-task-res">${md(result, chatQuery(), false)}</div>` : '';
  const log = rec && s.agentLog[rec.id];
  const logOpen = !!(log && log.open);
  const logBtn = rec ? `<button class="btn sm" data-act="chat-task-log" data-id="${esc(rec.id)}">${t(logOpen ? 'chat.task_log_hide' : 'chat.task_log')}</button>` : '';
  const meta = rec ? `<div class="cm-task-meta">${esc(t('chat.task_meta', { n: rec.n, tok: fmtTok(rec.tok) }))}</div>` : '';
  return `<div class="cm-task st-${st}" data-tool="${esc(it.b.id)}"><div class="cm-task-h">${st === 'run' ? I.spin : st === 'done' ? I.ok : I.fail}<b>${esc(title)}</b>${rec && rec.bg ? `<span class="chip">${esc(t('chat.bg_chip'))}</span>` : ''}<span class="cm-dur">${esc(right)}</span></div>${step ? `<div class="cm-task-step">${esc(step)}</div>` : ''}${st === 'run' ? '<div class="cm-task-bar"><i></i></div>' : ''}${rec && rec.err ? `<div class="cm-err">${esc(rec.err)}</div>` : ''}${meta}${btn || logBtn ? `<div class="cm-row">${btn}${logBtn}</div>` : ''}${body}${logOpen ? agentLogHtml(s, rec, log) : ''}</div>`;
}

/* ---------- a sub-task's own steps ---------- */

const TASK_LOG_TAIL = 5;

// The tool steps of a sub-task's transcript as the conversation keeps its own: the
// tool uses in order, with their results, times and patches by tool-use id.
function agentSteps(s, entries) {
  const sub = { sid: s.sid, opts: s.opts, busy: false, results: {}, tStart: {}, tEnd: {}, patch: {}, wrote: {}, uses: [] };
  for (const e of Array.isArray(entries) ? entries : []) {
    const c = e && e.message && Array.isArray(e.message.content) ? e.message.content : null;
    if (!c) continue;
    const at = Date.parse(e.timestamp || '');
    if (e.type === 'assistant') {
      for (const b of c) {
        if (!b || b.type !== 'tool_use' || !b.id) continue;
        sub.uses.push(b);
        if (Number.isFinite(at)) sub.tStart[b.id] = at;
      }
    } else if (e.type === 'user') {
      const tur = e.toolUseResult && typeof e.toolUseResult === 'object' ? e.toolUseResult : null;
      for (const b of c) {
        if (!b || b.type !== 'tool_result') continue;
        sub.results[b.tool_use_id] = b;
        if (Number.isFinite(at)) sub.tEnd[b.tool_use_id] = at;
        if (tur && Array.isArray(tur.structuredPatch)) sub.patch[b.tool_use_id] = tur.structuredPatch;
        if (tur && typeof tur.type === 'string') sub.wrote[b.tool_use_id] = tur.type;
      }
    }
  }
  return sub;
}

// One step of a sub-task, worded in the past: the tool and its object, "+a −d" for
// edits, and for commands whether they passed, with the duration.
function agentStepLine(s, sub, b, running) {
  const r = sub.results[b.id];
  const it = { kind: 'tool', b };
  const icon = !r ? (running ? I.spin : I.chev) : r.is_error ? I.fail : I.ok;
  let text;
  if (EDIT_TOOLS.includes(b.name)) {
    const inp = b.input || {};
    const { add, del } = diffCounts(editHunks(sub, b));
    text = `${esc(t('chat.modified'))} ${esc(chatRel(inp.file_path || inp.notebook_path, s))} <span class="add">+${add}</span> <span class="del">−${del}</span>`;
    if (r && r.is_error) text += esc(t('chat.failed_sfx'));
  } else {
    text = stepText(sub, it, true);
    if (b.name === 'Bash') {
      if (r) text += esc(' · ' + t(r.is_error ? 'chat.fail' : 'chat.passed'));
    } else if (r && r.is_error) text += esc(t('chat.failed_sfx'));
  }
  return `<div class="cm-step${r && r.is_error ? ' fail' : ''}"><div class="cm-step-h">${icon}<span class="cm-step-t">${mdMark(text, chatQuery())}</span>${toolDur(sub, b.id)}</div></div>`;
}

function agentLogHtml(s, rec, log) {
  let body;
  const uses = log.sub ? log.sub.uses : [];
  if (!uses.length) {
    if (log.err) body = `<div class="cm-err">${esc(t('chat.tl_err'))}</div>`;
    else if (!log.sub) body = `<div class="muted">${esc(t('chat.reading'))}</div>`;
    else body = `<div class="muted">${esc(t('chat.tl_none'))}</div>`;
    return `<div class="cm-tlog">${body}</div>`;
  }
  const shown = log.all ? uses : uses.slice(-TASK_LOG_TAIL);
  const more = uses.length > TASK_LOG_TAIL
    ? `<button class="link" data-act="chat-task-log-all" data-id="${esc(rec.id)}">${t(log.all ? 'chat.collapse' : 'chat.expand_all')}</button>` : '';
  const head = `<div class="cm-tlog-h"><span>${esc(t('chat.tl_head', { n: uses.length, k: shown.length }))}</span>${more}</div>`;
  const rows = shown.map((b) => agentStepLine(s, log.sub, b, rec.st === 'run')).join('');
  return `<div class="cm-tlog">${head}<div class="cm-steps-b">${rows}</div></div>`;
}

// Reads a sub-task's transcript through the agent; one read at a time, and a failed
// one keeps the steps read before.
async function agentLogLoad(s, id) {
  const log = s.agentLog[id] || (s.agentLog[id] = { open: false, all: false, sub: null, err: '', at: 0, busy: false });
  if (log.busy) return;
  log.busy = true;
  try {
    const r = await cinv('chat_x', { op: 'agent_log', arg: { sid: s.sid, id } });
    const o = (Array.isArray(r) ? r[0] : r) || {};
    log.sub = agentSteps(s, o.entries);
    log.err = '';
  } catch (e) {
    log.err = errText(e);
  } finally {
    log.busy = false;
    log.at = Date.now();
    if (C.cur === s.sid) render();
  }
}

/* ---------- background commands ---------- */

function shellOfTool(s, b) {
  const id = s.shellOf[b.id];
  if (id && s.shells[id]) return s.shells[id];
  const m = /background with ID: (\S+)/.exec(resultText(s.results[b.id]));
  return m && s.shells[m[1]] ? s.shells[m[1]] : null;
}

// Reads a background command's output through the session; one read at a time, and
// a failed one keeps the text read before.
async function shellOutLoad(s, id) {
  const out = s.shellOut[id] || (s.shellOut[id] = { open: false, text: null, cut: false, at: 0, err: '', busy: false });
  if (out.busy) return;
  out.busy = true;
  try {
    const r = await ctrl(s, 'get_task_output', { task_id: id });
    out.text = String((r && r.output) || '');
    out.cut = !!(r && r.truncated);
    out.err = '';
  } catch (e) {
    if (out.text === null) out.err = errText(e);
  } finally {
    out.busy = false;
    out.at = Date.now();
    render();
  }
}

function shellCard(s, it, rec) {
  const inp = it.b.input || {};
  const mac = chatOnMac(s);
  const run = rec.st === 'run';
  const icon = run ? I.spin : rec.st === 'done' ? I.ok : I.fail;
  const word = { run: 'chat.sh_run', done: 'chat.sh_done', fail: 'chat.sh_fail', stop: 'chat.sh_stop' }[rec.st];
  const out = s.shellOut[rec.id];
  const open = !!(out && out.open);
  const btns = `<button class="btn sm" data-act="chat-shell-out" data-id="${esc(rec.id)}">${t(open ? 'chat.sh_hide' : 'chat.sh_show')}</button>${run ? `<button class="btn sm" data-act="chat-stop-task" data-id="${esc(rec.id)}">${t('chat.stop')}</button>` : ''}`;
  let box = '';
  if (open) {
    const lines = out.text ? stripAnsi(out.text).split('\n') : [];
    const cut = out.cut || lines.length > 200;
    const head = t(run ? 'chat.sh_out_live' : 'chat.sh_out') + (cut ? t('chat.sh_cut') : '');
    let body;
    if (out.err) body = `<div class="cm-err">${esc(out.err)}</div>`;
    else if (out.text === null) body = `<pre>${esc(t('chat.reading'))}</pre>`;
    else if (!out.text.trim()) body = `<pre>${esc(t('chat.sh_none'))}</pre>`;
    else body = `<pre>${mdMark(esc(lines.slice(-200).join('\n')), chatQuery())}</pre>`;
    box = `<div class="cm-out"><div class="cm-out-h"><span>${esc(head)}</span></div>${body}</div>`;
  }
  const head = `${icon}<span class="cm-step-t">${esc(t(mac ? 'chat.ran_mac' : 'chat.ran_vm'))} <code>${mdMark(firstLine(chatCmd(inp.command), 160), chatQuery())}</code> · ${esc(t(word))} · ${esc(fmtDur((rec.end || Date.now()) - rec.t0))}</span>${btns}`;
  return `<div class="cm-steps one"><div class="cm-step cm-cmd${open ? ' open' : ''}" data-tool="${esc(it.b.id)}"><div class="cm-step-h">${head}</div>${box}</div></div>`;
}

function toolHtml(s, it) {
  return toolBody(s, it) + resultImgs(s, [it.b.id]);
}

function toolBody(s, it) {
  const b = it.b;
  if (EDIT_TOOLS.includes(b.name)) return editCard(s, it);
  if (b.name === 'Bash' && b.input && b.input.run_in_background) {
    const rec = shellOfTool(s, b);
    if (rec) return shellCard(s, it, rec);
  }
  if (b.name === 'Bash') return `<div class="cm-steps one">${cmdRow(s, it)}</div>`;
  if (b.name === 'ExitPlanMode') return chatPlanCard(s, it);
  if (b.name === 'AskUserQuestion') return questionSummary(s, it);
  if (b.name === 'Task' || b.name === 'Agent' || b.name === 'SendMessage') return taskCard(s, it);
  return `<div class="cm-steps one">${stepLine(s, it, false)}</div>`;
}

/* ---------- messages ---------- */

function userHtml(s, it) {
  const e = it.e;
  const editor = chatEditorFor(s, e);
  if (editor) return editor;
  const c = e.message && Array.isArray(e.message.content) ? e.message.content : [];
  const chips = [];
  const texts = [];
  for (const b of c) {
    if (!b) continue;
    if (b.type === 'image') {
      const img = imgThumb(b);
      if (img) chips.push(img);
    } else if (b.type === 'document') chips.push(`<span class="chip">${esc(b.title || 'PDF')}</span>`);
    else if (b.type === 'text') {
      const f = /^<file name="([^"\n]*)">\n([\s\S]*)\n<\/file>$/.exec(b.text);
      const p = /^<pasted_text lines="(\d+)">\n([\s\S]*)\n<\/pasted_text>$/.exec(b.text);
      if (f) chips.push(`<span class="chip">${esc(f[1])} · ${esc(t('chat.lines', { n: f[2].split('\n').length }))}</span>`);
      else if (p) chips.push(`<span class="chip">${esc(t('chat.pasted'))} · ${esc(t('chat.lines', { n: p[1] }))}</span>`);
      else texts.push(b.text);
    }
  }
  if (typeof (e.message && e.message.content) === 'string') texts.push(e.message.content);
  const text = texts.join('\n');
  return `<div class="cm-user"><div class="cm-bubble">${chips.length ? `<div class="cm-chips">${chips.join('')}</div>` : ''}<div class="cm-user-t">${mdMark(esc(text), chatQuery())}</div></div><div class="cm-meta">${verSwitch(s, e.uuid)}${chatTime(e._t)}${userActions(s, e)}</div></div>`;
}

function thinkLive(s, it) {
  const sec = Math.max(0, Math.floor((Date.now() - (it.t0 || Date.now())) / 1000));
  const key = 'tl:' + it.e.uuid;
  const has = !!String(it.b.thinking || '').trim();
  return `<div class="cm-thinking"><img class="cm-mascot" src="images/mascot.svg" width="20" height="20" alt=""><span>${esc(t('chat.thinking'))}</span><span class="cm-dur">${esc(t('chat.dur_s', { n: sec }))}</span>${has ? `<button class="link" data-act="chat-ux" data-k="${esc(key)}">${t(cux(key) ? 'chat.collapse' : 'chat.think_show')}</button>` : ''}${has && cux(key) ? `<div class="cm-think-b">${md(it.b.thinking, '', true)}</div>` : ''}</div>`;
}

function itemHtml(s, it) {
  switch (it.kind) {
    case 'user': return userHtml(s, it);
    case 'text': return `<div class="cm-md cm-answer">${md(it.b.text, chatQuery(), !!it.live)}</div>`;
    case 'think': return it.live ? thinkLive(s, it) : `<div class="cm-steps one">${thinkStep(s, it)}</div>`;
    case 'tool': return toolHtml(s, it);
    case 'steps': return stepsHtml(s, it);
    case 'compact': return `<div class="cm-div">${esc(t('chat.compacted'))}</div>`;
    case 'div': return `<div class="cm-div ${it.e.kind === 'lost' ? 'lost' : 'back'}">${esc(t(it.e.kind === 'lost' ? 'chat.lost' : 'chat.back'))} ${chatTime(it.e._t)}</div>`;
    default: return '';
  }
}

function turnFooter(s, items) {
  if (s.busy && !s.ending) return '';
  let lastText = -1;
  for (let i = items.length - 1; i >= 0; i--) if (items[i].kind === 'text' && !items[i].live) {
    lastText = i;
    break;
  }
  if (lastText < 0) return '';
  let p = lastText;
  while (p >= 0 && items[p].kind !== 'user') p--;
  let steps = 0;
  const files = new Set();
  for (const it of items.slice(p + 1)) {
    if (it.kind === 'steps') steps += it.its.filter((i) => i.kind === 'tool').length;
    else if (it.kind === 'tool') {
      steps++;
      if (EDIT_TOOLS.includes(it.b.name)) files.add((it.b.input || {}).file_path || (it.b.input || {}).notebook_path);
    }
  }
  let text = chatTime(items[lastText].e._t);
  const l = s.last;
  if (l) {
    if (l.ms) text += ' · ' + esc(t('chat.took', { t: fmtDur(l.ms) }));
    if (steps) text += ' · ' + esc(t('chat.n_steps', { n: steps }));
    if (files.size) text += ' · ' + esc(t('chat.n_files', { n: files.size }));
  }
  const failed = l && l.err ? `<span class="cm-fail">${esc(t('chat.turn_failed'))}</span>` : '';
  return `<div class="cm-foot">${failed}${text}</div>`;
}

function chatQuery() {
  return C.find && C.find.q ? C.find.q : '';
}

function chatFindHit(text) {
  const q = chatQuery();
  return !!q && String(text || '').toLowerCase().includes(q.toLowerCase());
}

// A streaming answer, by its block: the markup of its finished blocks one by one
// (`blocks`), how much of the text they cover (`done`), and the open end after them. A
// delta is walked on its own with the open end; the whole text is never read again,
// which for a long answer costs milliseconds a delta.
const liveMemo = new WeakMap();

function liveState(b, q) {
  const adds = Array.isArray(b.adds) ? b.adds : null;
  let st = liveMemo.get(b);
  if (st && st.q === q && st.gen === mdGen && adds && st.seen <= adds.length) {
    if (st.seen < adds.length) {
      st.open += adds.slice(st.seen).join('');
      st.seen = adds.length;
    }
    if (st.done + st.open.length === b.text.length) return st;
  }
  st = { q, gen: mdGen, blocks: [], done: 0, open: String(b.text), seen: adds ? adds.length : 0, walked: null, tail: '' };
  liveMemo.set(b, st);
  return st;
}

// The finished blocks of a streaming answer are drawn in groups of LIVE_GROUP, each in
// an element of its own: a delta then changes only the last group and the open end, and
// the browser lays out a few dozen groups instead of every block of a long answer.
const LIVE_GROUP = 32;

// The markup of the group `g` of a streaming answer whose first `n` blocks are drawn.
function liveGroupHtml(st, g, n) {
  return `<div class="cm-grp">${st.blocks.slice(g * LIVE_GROUP, Math.min(n, (g + 1) * LIVE_GROUP)).join('')}</div>`;
}

// The row parts of a streaming answer: its first `n` finished blocks in their groups,
// and `rest` drawn after them with the caret.
function liveRow(it, q) {
  const st = liveState(it.b, q);
  if (st.walked !== st.open) {
    const w = mdWalk(st.open, q, true);
    st.tail = w.html.slice(w.head.length);
    if (w.cut) {
      for (const block of w.blocks) st.blocks.push(block);
      st.done += w.cut;
      st.open = st.open.slice(w.cut);
    }
    st.walked = st.open;
  }
  const n = st.blocks.length;
  if (st.tail || !n) return { st, n, rest: mdCaret(st.tail) };
  // Nothing open: the caret goes into the last finished block, which is drawn again.
  return { st, n: n - 1, rest: mdCaret(st.blocks[n - 1]) };
}

// Brings the body of a streaming answer (`el`, drawn with `from` finished blocks) to `to`
// blocks and the open end `rest`: only the last group and the open end change, later
// groups are added whole.
function livePaint(el, st, from, to, rest) {
  const had = Math.ceil(from / LIVE_GROUP);
  const want = Math.ceil(to / LIVE_GROUP);
  while (el.childNodes.length > Math.min(had, want)) el.lastChild.remove();
  const last = Math.min(had, want) - 1;
  if (last >= 0) {
    const grp = el.lastChild;
    const size = Math.min(LIVE_GROUP, to - last * LIVE_GROUP);
    while (grp.childNodes.length > size) grp.lastChild.remove();
    const have = grp.childNodes.length;
    if (have < size) grp.insertAdjacentHTML('beforeend', st.blocks.slice(last * LIVE_GROUP + have, last * LIVE_GROUP + size).join(''));
  }
  let html = '';
  for (let g = last + 1; g < want; g++) html += liveGroupHtml(st, g, to);
  el.insertAdjacentHTML('beforeend', html + rest);
}

// The markup of finished answer rows, by their block: the same string object comes back
// while nothing about the row changed, so comparing it with what was painted costs
// nothing however long the answer.
const rowMemo = new WeakMap();

// The conversation as the "older messages" button, one row per item and what follows
// the rows.
function msgsRows(s) {
  const items = chatItems(s);
  const prompts = [];
  items.forEach((it, i) => { if (it.kind === 'user') prompts.push(i); });
  let from = 0;
  let pre = '';
  if (prompts.length > C.showTurns) {
    from = prompts[prompts.length - C.showTurns];
    pre = `<button class="btn sm cm-more" data-act="chat-more">${t('chat.older')}</button>`;
  }
  const shown = items.slice(from);
  const q = chatQuery();
  let lastText = -1;
  for (let i = shown.length - 1; i >= 0 && shown[i].kind !== 'user'; i--) if (shown[i].kind === 'text' && !shown[i].live) {
    lastText = i;
    break;
  }
  const rows = shown.map((it, i) => {
    const open = `<div class="cm-item cm-${it.kind}-row" data-key="${esc(it.e.uuid)}">`;
    if (it.kind !== 'text') return { open, html: `${open}${itemHtml(s, it)}</div>` };
    const acts = answerActions(s, it, i === lastText);
    if (!it.live) {
      const key = `${mdGen}\u0000${open}\u0000${q}\u0000${acts}`;
      const had = rowMemo.get(it.b);
      if (had && had.key === key && had.text === it.b.text) return had.row;
      const row = { open, html: `${open}<div class="cm-md cm-answer">${md(it.b.text, q, false)}</div>${acts}</div>` };
      rowMemo.set(it.b, { key, text: it.b.text, row });
      return row;
    }
    const r = liveRow(it, q);
    let html = null;
    return {
      open, live: r.st, n: r.n, rest: r.rest, acts,
      get html() {
        if (html === null) {
          let groups = '';
          for (let g = 0; g * LIVE_GROUP < r.n; g++) groups += liveGroupHtml(r.st, g, r.n);
          html = `${open}<div class="cm-md cm-answer">${groups}${r.rest}</div>${acts}</div>`;
        }
        return html;
      },
    };
  });
  return { pre, rows, post: turnFooter(s, shown) + belowHtml(s, shown) };
}

function msgsHtml(s) {
  const m = msgsRows(s);
  return m.pre + m.rows.map((r) => r.html).join('') + m.post;
}

const htmlNodes = (html) => {
  const tpl = document.createElement('template');
  tpl.innerHTML = html;
  return Array.from(tpl.content.childNodes);
};

// Brings `olds` (consecutive children of `box`, before `ref`) to `html` in place.
function morphRange(box, olds, html, ref) {
  const fresh = htmlNodes(html);
  fresh.forEach((node, i) => {
    if (olds[i]) morphNode(olds[i], node);
    else box.insertBefore(node, ref);
  });
  for (const old of olds.slice(fresh.length)) old.remove();
}

// What was painted into the message area: the parts of `msgsRows` and the row elements.
let msgsMemo = null;

function msgsPaintReset() {
  msgsMemo = null;
}

// Paints the conversation into `box` and tells whether anything changed. Only rows
// whose markup changed are touched; of a streaming answer, the finished blocks already
// there stay and the new ones and the open tail are added.
// Anything else that moved (rows gone or reordered, the older-messages button) morphs
// the whole area.
function msgsPaint(box, s) {
  const m = msgsRows(s);
  const old = msgsMemo;
  const same = old && old.pre === m.pre && old.rows.length <= m.rows.length
    && old.rows.every((r, i) => r.open === m.rows[i].open) && old.els.every((el) => el.parentNode === box);
  if (!same) {
    morphInto(box, m.pre + m.rows.map((r) => r.html).join('') + m.post);
    msgsMemo = { pre: m.pre, rows: m.rows, post: m.post, els: Array.from(box.querySelectorAll(':scope > .cm-item')) };
    return !old || msgsHtmlOf(old) !== msgsHtmlOf(m);
  }
  let changed = false;
  const els = old.els.slice();
  m.rows.forEach((r, i) => {
    const was = old.rows[i];
    // A streaming answer that grew: its finished blocks stay, the new ones and the open
    // end are added.
    const body = was && els[i].firstElementChild;
    if (was && r.live && was.live === r.live && !r.acts && !was.acts && body) {
      if (r.n === was.n && r.rest === was.rest) return;
      changed = true;
      livePaint(body, r.live, was.n, r.n, r.rest);
      return;
    }
    if (was && was.html === r.html) return;
    changed = true;
    if (!was) {
      const after = els[i - 1] ? els[i - 1].nextSibling : (m.pre ? box.firstChild.nextSibling : box.firstChild);
      const node = htmlNodes(r.html)[0];
      box.insertBefore(node, after);
      els.push(node);
      return;
    }
    morphNode(els[i], htmlNodes(r.html)[0]);
  });
  if (m.post !== old.post) {
    changed = true;
    const last = els[els.length - 1];
    const trailing = [];
    for (let n = last ? last.nextSibling : box.firstChild; n; n = n.nextSibling) trailing.push(n);
    morphRange(box, trailing, m.post, null);
  }
  msgsMemo = { pre: m.pre, rows: m.rows, post: m.post, els };
  return changed;
}

const msgsHtmlOf = (m) => m.pre + m.rows.map((r) => r.html).join('') + m.post;

// Without a turn summary (a session reopened), the last answer's own stop reason
// tells whether it was cut at the output limit.
function lastStop(s) {
  for (let i = s.entries.length - 1; i >= 0; i--) {
    const e = s.entries[i];
    if (isPrompt(e)) return '';
    if (e.type === 'assistant' && e.message) return e.message.stop_reason === 'max_tokens' ? 'max_tokens' : '';
  }
  return '';
}

function belowHtml(s, items) {
  let out = '';
  const stop = s.last ? s.last.stop : lastStop(s);
  if (!s.busy && !s.alt && !s.queue.length && stop) {
    out += `<div class="cm-cont"><span>${esc(t(stop === 'max_turns' ? 'chat.cont_turns' : 'chat.cont_tokens'))}</span><button class="btn sm" data-act="chat-continue">${t('chat.continue')}</button></div>`;
  }
  s.queue.forEach((m, i) => {
    out += `<div class="cm-queued"><span class="chip">${esc(t('chat.queued'))}</span><span class="cm-q-t">${esc(entryText(m))}</span><button class="btn sm" data-act="chat-q-now" data-i="${i}">${t('chat.send_now')}</button><button class="btn sm" data-act="chat-q-drop" data-i="${i}">${t('chat.withdraw')}</button></div>`;
  });
  const lastIt = items[items.length - 1];
  const waitTool = lastIt && lastIt.kind === 'tool' && !s.results[lastIt.b.id];
  const liveItem = items.some((i) => i.live);
  if (s.busy && !s.ending && !s.parts && !s.retry && !s.ask && !liveItem && !waitTool) {
    const sec = s.t0 ? Math.max(0, Math.floor((Date.now() - s.t0) / 1000)) : 0;
    out += `<div class="cm-thinking"><img class="cm-mascot" src="images/mascot.svg" width="20" height="20" alt=""><span>${esc(t(s.status === 'compacting' ? 'chat.compacting' : 'chat.thinking'))}</span><span class="cm-dur">${esc(t('chat.dur_s', { n: sec }))}</span></div>`;
  }
  if (s.retry) {
    const r = s.retry;
    const left = Math.max(0, Math.ceil((r.at - Date.now()) / 1000));
    const waited = s.t0 ? Math.floor((Date.now() - s.t0) / 1000) : 0;
    const many = r.n >= 3
      ? `<p>${esc(t('chat.retry_many'))}${r.status ? esc(t('fmt.paren', { s: r.status })) : ''}</p><div class="cm-row"><button class="btn sm" data-act="chat-net">${t('chat.retry_net')}</button><button class="btn sm" data-act="chat-stop">${t('chat.retry_stop')}</button></div>`
      : '';
    out += `<div class="cm-retry">${I.spin}<b>${esc(t('chat.retrying'))}</b><span>${esc(t('chat.retry_line', { n: r.n, left, waited }))}</span>${many}</div>`;
  }
  if (s.err && !s.busy) out += `<div class="cm-errbox" role="alert">${esc(s.err)}</div>`;
  return out;
}
