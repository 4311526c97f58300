// The chat page's Markdown: answers, plans, thinking and reports of the assistant in
// the VM, which is a peer the page does not trust. Every character of the source is
// escaped first and only a fixed set of forms is turned into markup afterwards, so
// nothing in the text can add an element, an attribute or a link of its own. Links
// are https only and open in the system browser; code spans that name a file with an
// extension become file links.
'use strict';

// Placeholders stand for pieces set aside while the rest is rewritten: a private-use
// character, the piece's number, another one. The source's own private-use
// characters of that range are replaced first, so it cannot forge one.
const MD_PH_OPEN = '\uE001';
const MD_PH_CLOSE = '\uE002';
const MD_PH_RE = /\uE001(\d+)\uE002/g;
const MD_CACHE_MAX = 600;
const mdCache = new Map();

// Counts the clears, for markup kept elsewhere that must be drawn afresh with them.
let mdGen = 0;

function mdCacheClear() {
  mdCache.clear();
  mdHeads = [];
  mdGen++;
}
// The copy buttons inside rendered blocks speak the page's language.
window.addEventListener('velto-lang', mdCacheClear);

// The shown characters of escaped HTML text.
function mdUnesc(s) {
  return s.replace(/&(amp|lt|gt|quot|#39);/g, (_, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'" })[e]);
}

const reEscape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Marks every occurrence of `query` (any case) in the text between tags. The text is
// matched as it shows, so a query never lands inside an escape ("amp" does not split
// "&amp;") and one that holds "&" or "<" finds the character.
function mdMark(html, query) {
  if (!query) return html;
  const re = new RegExp(reEscape(String(query)), 'gi');
  return html.replace(/(<[^>]*>)|([^<]+)/g, (whole, tag, text) => {
    if (tag) return tag;
    const shown = mdUnesc(text);
    re.lastIndex = 0;
    if (!re.test(shown)) return text;
    re.lastIndex = 0;
    let out = '';
    let at = 0;
    for (let m = re.exec(shown); m; m = re.exec(shown)) {
      if (!m[0].length) {
        re.lastIndex++;
        continue;
      }
      out += esc(shown.slice(at, m.index)) + `<mark class="cm-hit">${esc(m[0])}</mark>`;
      at = m.index + m[0].length;
    }
    return out + esc(shown.slice(at));
  });
}

/* ---------- the libraries, loaded on first use ---------- */

// One load per file and page life. A loaded file redraws everything drawn before it
// came; a file that fails leaves the plain forms in place.
const mdLoads = {};

function mdRedraw() {
  mdCacheClear();
  hook('chatPaintReset');
  render();
}

function mdLoad(file) {
  if (!mdLoads[file]) {
    mdLoads[file] = new Promise((resolve, reject) => {
      const css = file.endsWith('.css');
      const el = document.createElement(css ? 'link' : 'script');
      if (css) {
        el.rel = 'stylesheet';
        el.href = 'vendor/' + file;
      } else {
        el.src = 'vendor/' + file;
      }
      el.onload = resolve;
      el.onerror = reject;
      document.head.appendChild(el);
    }).then(() => {
      mdRedraw();
      return true;
    }, () => false);
  }
  return mdLoads[file];
}

/* ---------- mathematics, highlighting ---------- */

// A formula: typeset when the typesetter is on the page, else its source, inline as
// code and in display mode as a preformatted block.
function mdMath(src, display) {
  const k = window.katex;
  if (k && typeof k.renderToString === 'function') {
    try {
      return k.renderToString(src, { displayMode: display, throwOnError: false, trust: false, output: 'html',
        maxSize: 50, maxExpand: 1000, strict: 'ignore' });
    } catch (e) { /* the source below */ }
  } else {
    mdLoad('katex.min.css');
    mdLoad('katex.min.js');
  }
  return display ? `<pre class="cm-math cm-math-d">${esc(src)}</pre>` : `<code class="cm-math">${esc(src)}</code>`;
}

const HL_ALIAS = {
  sh: 'bash', shell: 'bash', zsh: 'bash', console: 'bash', ps: 'powershell', ps1: 'powershell', pwsh: 'powershell',
  py: 'python', js: 'javascript', jsx: 'javascript', mjs: 'javascript', cjs: 'javascript', ts: 'typescript',
  tsx: 'typescript', rs: 'rust', yml: 'yaml', md: 'markdown', html: 'xml', htm: 'xml', vue: 'xml', svg: 'xml',
  toml: 'ini', h: 'c', hpp: 'cpp', cc: 'cpp', cs: 'csharp', kt: 'kotlin', rb: 'ruby', golang: 'go',
  docker: 'dockerfile', jsonc: 'json', patch: 'diff',
};
const HL_MAX = 80000;

// The escaped code, highlighted when the highlighter is on the page and knows the
// language; any failure shows the plain code.
function mdCode(code, lang) {
  const name = String(lang || '').toLowerCase();
  const hl = window.hljs;
  if (!name || ['text', 'plaintext', 'txt'].includes(name) || code.length > HL_MAX) return esc(code);
  if (!hl) {
    mdLoad('highlight.min.js');
    return esc(code);
  }
  const l = HL_ALIAS[name] || name;
  try {
    if (hl.getLanguage(l)) return hl.highlight(code, { language: l, ignoreIllegals: true }).value;
  } catch (e) { /* plain below */ }
  return esc(code);
}

/* ---------- inline ---------- */

const MD_LINK_RE = /\[([^\]\n]{1,300})\]\((https:\/\/[^\s)]{1,2000})\)/g;
// A bare address in the escaped text: it ends where the raw text has a blank, an angle
// bracket, a parenthesis or a quote, whose escapes end it here.
const MD_BARE_RE = /(^|[\s(（])https:\/\/((?:(?!&lt;|&gt;|&quot;|&#39;)[^\s()（）])+)/g;
const MD_FILE_RE = /^([A-Za-z0-9_.\-/]+)\.([A-Za-z0-9]{1,8})(?::(\d+))?$/;

const mdLinkHtml = (url, text) => `<a href="#" class="cm-link" data-act="ann-link" data-url="${url}" title="${url}">${text}</a>`;

// The pieces of a line that are mathematics, outside code spans: \(…\) always; $…$
// only when it reads as a formula, so amounts of money stay text.
function mdTakeMath(src, keep) {
  let out = '';
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === '`') {
      const end = src.indexOf('`', i + 1);
      const nl = src.indexOf('\n', i + 1);
      if (end > i + 1 && (nl < 0 || nl > end)) {
        out += src.slice(i, end + 1);
        i = end + 1;
        continue;
      }
    } else if (c === '\\' && src[i + 1] === '(') {
      const end = src.indexOf('\\)', i + 2);
      if (end >= 0) {
        out += keep(mdMath(src.slice(i + 2, end), false));
        i = end + 2;
        continue;
      }
    } else if (c === '$') {
      const m = /^\$([^$\n]{1,300})\$(?![A-Za-z0-9_$])/.exec(src.slice(i, i + 303));
      if (m && /^\S/.test(m[1]) && !/\s$/.test(m[1]) && /[\\^_{}]/.test(m[1])) {
        out += keep(mdMath(m[1], false));
        i += m[0].length;
        continue;
      }
    }
    out += c;
    i++;
  }
  return out;
}

function mdInline(text, query) {
  const held = [];
  const keep = (html) => `${MD_PH_OPEN}${held.push(html) - 1}${MD_PH_CLOSE}`;
  const src = String(text == null ? '' : text).replace(/[\uE000-\uE00F]/g, '\uFFFD');
  const math = [];
  const keepMath = (html) => `${MD_PH_OPEN}m${math.push(html) - 1}${MD_PH_CLOSE}`;
  let s = esc(mdTakeMath(src, keepMath));
  const spans = [];
  s = s.replace(/`([^`\n]+)`/g, (_, code) => `${MD_PH_OPEN}c${spans.push(code) - 1}${MD_PH_CLOSE}`);
  s = s.replace(MD_LINK_RE, (_, label, url) => keep(mdLinkHtml(url, label)));
  s = s.replace(MD_BARE_RE, (whole, before, rest) => {
    const n = mdUnesc(rest).length;
    if (n < 4 || n > 2000) return whole;
    const url = 'https://' + rest;
    return before + keep(mdLinkHtml(url, url));
  });
  s = s.replace(/\*\*([^*\n]+)\*\*/g, '<b>$1</b>');
  s = s.replace(/(^|[^*\w])\*([^*\n]+)\*(?!\w)/g, '$1<i>$2</i>');
  s = s.replace(/\uE001c(\d+)\uE002/g, (_, i) => {
    const code = spans[Number(i)];
    const f = MD_FILE_RE.exec(code.replace(/&amp;/g, '&'));
    if (!f) return `<code>${code}</code>`;
    const path = `${f[1]}.${f[2]}`;
    return `<a href="#" class="cm-file" data-act="cm-open-file" data-path="${esc(path)}" data-line="${f[3] || ''}"><code>${code}</code></a>`;
  });
  s = s.replace(MD_PH_RE, (_, i) => held[Number(i)]);
  s = mdMark(s, query);
  return s.replace(/\uE001m(\d+)\uE002/g, (_, i) => math[Number(i)]);
}

/* ---------- diagrams ---------- */

// Source -> {svg} or {err}; sources waiting to be drawn, one at a time.
let mmdCache = new Map();
const mmdQueue = [];
let mmdBusy = false;
let mmdReady = false;
let mmdN = 0;

// A colour variable of the page (or its stand-in where the page has no such variable)
// as the colour it resolves to.
function mmdColour(name, alt) {
  const probe = document.createElement('span');
  probe.style.color = `var(${name}, var(${alt}))`;
  document.body.appendChild(probe);
  const c = getComputedStyle(probe).color;
  probe.remove();
  return c;
}

function mmdSetUp(mm) {
  if (mmdReady) return;
  mm.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    theme: 'base',
    // Labels as the drawing's own text, never as markup placed in the page.
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    fontFamily: getComputedStyle(document.body).fontFamily,
    themeVariables: {
      primaryColor: mmdColour('--oat', '--ivory'), primaryBorderColor: mmdColour('--faint', '--line'),
      primaryTextColor: mmdColour('--slate', '--slate'), lineColor: mmdColour('--muted', '--muted'),
      secondaryColor: mmdColour('--ivory', '--ivory'), tertiaryColor: mmdColour('--card', '--card'),
      fontSize: '13px',
    },
  });
  mmdReady = true;
}

// The drawing as it may enter the page. Strict mode encodes or sanitises the labels but
// still lets images and links of the source through; the page loads nothing a peer
// names and runs nothing it wrote, so those go, and every reference left points inside
// the drawing.
const MMD_DROP = 'script,iframe,object,embed,img,image,link,meta,base,form,input,textarea,audio,video,source';
function mmdScrub(svg) {
  const tpl = document.createElement('template');
  tpl.innerHTML = svg;
  for (const el of tpl.content.querySelectorAll(MMD_DROP)) el.remove();
  for (const el of tpl.content.querySelectorAll('a')) el.replaceWith(...el.childNodes);
  for (const el of tpl.content.querySelectorAll('*')) {
    for (const a of Array.from(el.attributes)) {
      const name = a.name.toLowerCase();
      const ref = /(^|:)href$|^(src|srcset|action|formaction)$/.test(name);
      if (name.startsWith('on') || (ref && !a.value.trim().startsWith('#'))) el.removeAttribute(a.name);
    }
  }
  return tpl.innerHTML;
}

async function mmdDraw() {
  if (mmdBusy) return;
  mmdBusy = true;
  try {
    while (mmdQueue.length) {
      const src = mmdQueue[0];
      const mm = (await mdLoad('mermaid.min.js')) && window.mermaid;
      if (!mm) {
        mmdCache.set(src, { err: 'Mermaid' });
        mmdQueue.shift();
        continue;
      }
      mmdSetUp(mm);
      const id = `cm-mmd-${++mmdN}`;
      const last = document.body.lastElementChild;
      try {
        const { svg } = await mm.render(id, src);
        mmdCache.set(src, { svg: mmdScrub(svg) });
      } catch (e) {
        mmdCache.set(src, { err: String((e && e.message) || e).split('\n')[0].slice(0, 160) });
        // What the library left at the end of the page after failing.
        while (document.body.lastElementChild && document.body.lastElementChild !== last) document.body.lastElementChild.remove();
      }
      mmdQueue.shift();
    }
  } finally {
    mmdBusy = false;
  }
  mdRedraw();
}

// A diagram block: its source while the answer streams or a find is open, the drawing
// once there is one, the source and why when drawing failed.
function mdDiagram(code, query, live) {
  const drawn = !live && !query ? mmdCache.get(code) : undefined;
  if (!drawn) {
    if (!live && !query && !mmdQueue.includes(code)) {
      mmdQueue.push(code);
      setTimeout(mmdDraw, 0);
    }
    return mdCodeBlock('mermaid', code, query);
  }
  if (drawn.err) {
    return `<div class="cm-code"><div class="cm-code-h"><span>mermaid</span><button class="cm-copy" data-act="cm-copy">${t('chat.copy')}</button></div><pre><code>${esc(code)}</code></pre><div class="cm-mmd-err">${esc(t('chat.mmd_failed', { e: drawn.err }))}</div></div>`;
  }
  return `<div class="cm-code cm-mmd"><div class="cm-code-h"><span>Mermaid</span><button class="cm-copy" data-act="cm-copy">${t('chat.copy')}</button></div><pre hidden><code>${esc(code)}</code></pre><div class="cm-mmd-svg">${drawn.svg}</div></div>`;
}

/* ---------- blocks ---------- */

const MD_FENCE_RE = /^\s*(`{3,}|~{3,})([A-Za-z0-9_+#.-]*)\s*$/;
const MD_ITEM_RE = /^(\s*)([-*+]|\d+[.)])\s+(.*)$/;
const MD_ROW_RE = /^\s*\|.*\|\s*$/;

function mdCells(line) {
  return line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());
}

function mdCodeBlock(info, code, query) {
  const label = info || 'text';
  return `<div class="cm-code"><div class="cm-code-h"><span>${esc(label)}</span><button class="cm-copy" data-act="cm-copy">${t('chat.copy')}</button></div><pre><code>${mdMark(mdCode(code, info), query)}</code></pre></div>`;
}

// Renders the blocks of `src`. Besides the markup it returns `cut`, the offset of the
// last line start where the walk stood with everything closed after a finished blank
// line and no display formula left open: what comes later cannot change anything before
// it, so the markup of src.slice(0, cut) is `head` and a longer text with the same
// start only needs what follows the cut rendered again. Every block is one element, so
// the head is also a whole number (`headN`) of the container's first children, whose
// markup one by one is `blocks`.
function mdWalk(src, query, live) {
  const raw = String(src).replace(/[\uE000-\uE00F]/g, '\uFFFD').split('\n');
  const lines = raw.map((l, i) => (i < raw.length - 1 && l.endsWith('\r') ? l.slice(0, -1) : l));
  const out = [];
  let para = [];
  let quote = [];
  let list = null;  // {ordered, items: [{text, box}]}
  let cut = 0;
  let headN = 0;
  let at = 0;       // offset of the line being walked
  let openMath = false;
  const inl = (s) => mdInline(s, query);
  const flushPara = () => {
    if (para.length) out.push(`<p>${para.map(inl).join('<br>')}</p>`);
    para = [];
  };
  const flushQuote = () => {
    if (quote.length) out.push(`<blockquote>${quote.map(inl).join('<br>')}</blockquote>`);
    quote = [];
  };
  const flushList = () => {
    if (!list) return;
    const tag = list.ordered ? 'ol' : 'ul';
    const items = list.items.map((it) => {
      const box = it.box === null ? '' : `<span class="cm-box${it.box ? ' on' : ''}" aria-hidden="true"></span>`;
      return `<li${it.box === null ? '' : ' class="cm-task"'}>${box}${inl(it.text)}</li>`;
    }).join('');
    out.push(`<${tag}>${items}</${tag}>`);
    list = null;
  };
  const flush = () => {
    flushPara();
    flushQuote();
    flushList();
  };
  const skip = (from, to) => {
    for (let k = from; k < Math.min(to, raw.length); k++) at += raw[k].length + 1;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = MD_FENCE_RE.exec(line);
    if (fence) {
      flush();
      const mark = fence[1];
      let j = i + 1;
      while (j < lines.length && !lines[j].trim().startsWith(mark)) j++;
      const code = lines.slice(i + 1, j).join('\n');
      if (fence[2].toLowerCase() === 'mermaid' && !query) out.push(mdDiagram(code, query, live || j >= lines.length));
      else out.push(mdCodeBlock(fence[2], code, query));
      skip(i, j + 1);
      i = j;
      continue;
    }
    const dm = /^\s*(\$\$|\\\[)(.*)$/.exec(line);
    if (dm) {
      const close = dm[1] === '$$' ? '$$' : '\\]';
      const first = dm[2].trimEnd();
      let body = null;
      let j = i;
      if (first.length >= close.length && first.endsWith(close)) body = first.slice(0, -close.length);
      else {
        for (j = i + 1; j < lines.length; j++) if (lines[j].trimEnd().endsWith(close)) break;
        if (j < lines.length) {
          const last = lines[j].trimEnd();
          body = [first, ...lines.slice(i + 1, j), last.slice(0, -close.length)].join('\n');
        }
      }
      if (body !== null) {
        flush();
        out.push(`<div class="cm-math-b">${mdMath(body.trim(), true)}</div>`);
        skip(i, j + 1);
        i = j;
        continue;
      }
      // Text for now; a closing line still to come makes it a formula.
      openMath = true;
    }
    at += raw[i].length + 1;
    if (!line.trim()) {
      flush();
      if (!openMath && i < lines.length - 1) {
        cut = at;
        headN = out.length;
      }
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      flush();
      const level = h[1].length === 1 ? 3 : 4;
      out.push(`<h${level}>${inl(h[2])}</h${level}>`);
      continue;
    }
    if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      flush();
      out.push('<hr>');
      continue;
    }
    if (MD_ROW_RE.test(line) && i + 1 < lines.length && /^\s*\|?\s*:?-{2,}/.test(lines[i + 1])) {
      flush();
      const head = mdCells(line);
      let j = i + 2;
      const rows = [];
      while (j < lines.length && MD_ROW_RE.test(lines[j])) rows.push(mdCells(lines[j++]));
      const th = head.map((c) => `<th>${inl(c)}</th>`).join('');
      const trs = rows.map((r) => `<tr>${r.map((c) => `<td>${inl(c)}</td>`).join('')}</tr>`).join('');
      out.push(`<div class="cm-table"><table><thead><tr>${th}</tr></thead><tbody>${trs}</tbody></table></div>`);
      skip(i + 1, j);
      i = j - 1;
      continue;
    }
    const q = /^>\s?(.*)$/.exec(line);
    if (q) {
      flushPara();
      flushList();
      quote.push(q[1]);
      continue;
    }
    const item = MD_ITEM_RE.exec(line);
    if (item) {
      flushPara();
      flushQuote();
      const ordered = /\d/.test(item[2]);
      if (list && list.ordered !== ordered) flushList();
      if (!list) list = { ordered, items: [] };
      const box = /^\[([ xX])\]\s(.*)$/.exec(item[3]);
      list.items.push(box ? { text: box[2], box: box[1] !== ' ' } : { text: item[3], box: null });
      continue;
    }
    if (list && /^ {2,}\S/.test(line)) {
      const last = list.items[list.items.length - 1];
      last.text += ' ' + line.trim();
      continue;
    }
    flushQuote();
    flushList();
    para.push(line);
  }
  flush();
  const blocks = out.slice(0, headN);
  const head = blocks.join('');
  return { html: head + out.slice(headN).join(''), cut, head, headN, blocks };
}

// The caret of a streaming answer sits inside its last paragraph, list item or heading.
function mdCaret(html) {
  const caret = '<span class="cm-caret" aria-hidden="true"></span>';
  const end = html.slice(-12);
  const m = /(<\/(?:p|li|h3|h4)>)((?:<\/[uo]l>)?)$/.exec(end);
  if (!m) return html + caret;
  const at = html.length - end.length + m.index;
  return html.slice(0, at) + caret + m[1] + m[2];
}

// Heads of texts rendered lately, by find query and live flag: a streaming answer grows at its end,
// so its finished blocks are found here and only the rest is walked again.
const MD_HEADS_MAX = 8;
let mdHeads = [];

// The blocks of `text` as `{head, headN, tail}`: `head` is the markup of finished blocks
// (`headN` elements) that stay as they are while the text grows, `tail` the rest.
function mdParts(text, query, live) {
  const src = text == null ? '' : String(text);
  const q = query || '';
  const lv = !!live;
  let base = null;
  for (const h of mdHeads) {
    if (h.q === q && h.live === lv && h.src.length <= src.length && (!base || h.src.length > base.src.length) && src.startsWith(h.src)) base = h;
  }
  const from = base ? base.src.length : 0;
  const w = mdWalk(from ? src.slice(from) : src, q, lv);
  const head = (base ? base.head : '') + w.head;
  const headN = (base ? base.headN : 0) + w.headN;
  if (w.cut) {
    const grown = { q, live: lv, src: src.slice(0, from + w.cut), head, headN };
    mdHeads = [grown, ...mdHeads.filter((h) => h !== base)].slice(0, MD_HEADS_MAX);
  }
  return { head, headN, tail: w.html.slice(w.head.length) };
}

// A streaming answer is not kept in the markup cache, which it would fill with copies
// of itself: its finished blocks are kept as heads instead.
function md(text, query, live) {
  const src = text == null ? '' : String(text);
  const key = live ? '' : `${query || ''}\u0000${src}`;
  if (!live) {
    const hit = mdCache.get(key);
    if (hit !== undefined) return hit;
  }
  const p = mdParts(src, query, live);
  let html = p.head + p.tail;
  if (live) return mdCaret(html);
  if (mdCache.size >= MD_CACHE_MAX) mdCache.clear();
  mdCache.set(key, html);
  return html;
}

// The appearance changed between light and dark: everything is drawn afresh.
function mmdThemeReset() {
  mmdCache = new Map();
  mmdReady = false;
  mdRedraw();
}

Object.assign(ACT, {
  async 'cm-copy'(ds, e) {
    const btn = e.target.closest('.cm-copy');
    const box = btn && btn.closest('.cm-code');
    const code = box && box.querySelector('pre');
    if (!code) return;
    await navigator.clipboard.writeText(code.textContent);
    btn.textContent = t('chat.copied');
    setTimeout(() => { btn.textContent = t('chat.copy'); }, 1500);
  },
});
