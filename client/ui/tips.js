// Feature tips: the small "?" beside a feature, its bubble or dialog, the automatic
// first showing, and which tip text the user has already seen. The texts come from
// the document built into the client, overridden per spot and language by the service.
'use strict';

/* ---------- the two sources ---------- */

// spot -> language -> {title, lines}
function parseTipsMd(md) {
  const out = {};
  let spot = '';
  let sub = null;
  for (const raw of String(md || '').split('\n')) {
    const line = raw.trim();
    if (line.startsWith('### ')) {
      const m = /^(\S+)\s*(.*)$/.exec(line.slice(4).trim());
      sub = spot && m ? (out[spot][m[1]] = { title: m[2], lines: [] }) : null;
    } else if (line.startsWith('## ')) {
      spot = line.slice(3).trim();
      out[spot] = {};
      sub = null;
    } else if (line.startsWith('# ')) {
      spot = '';
      sub = null;
    } else if (line && sub) {
      sub.lines.push(line);
    }
  }
  return out;
}

// Item lines -> [{os, h, t, url}]; a line without both a heading and a sentence is dropped.
function parseTipText(text) {
  const items = [];
  const lines = Array.isArray(text) ? text : String(text || '').split('\n');
  for (const raw of lines) {
    const line = String(raw).trim();
    if (!line || line.startsWith('#')) continue;
    const m = /^(mac|win)\s*[:：]\s*/i.exec(line);
    const [h = '', sentence = '', url = ''] = (m ? line.slice(m[0].length) : line).split('|').map((s) => s.trim());
    if (h && sentence) items.push({ os: m ? m[1].toLowerCase() : '', h, t: sentence, url });
  }
  return items;
}

function storedTips() {
  try {
    const v = JSON.parse(localStorage.getItem('velto.tips'));
    return v && typeof v === 'object' ? v : null;
  } catch (e) {
    return null;
  }
}

S.tips = storedTips();

async function loadTips() {
  try {
    S.tipsBuiltin = parseTipsMd(await invoke('builtin_tips'));
  } catch (e) {
    S.tipsBuiltin = {};
  }
  try {
    const r = await invoke('client_tips');
    if (r && typeof r === 'object') {
      S.tips = r;
      try {
        localStorage.setItem('velto.tips', JSON.stringify(r));
      } catch (e) { /* kept for this run */ }
    }
  } catch (e) { /* the stored tips stay */ }
  render();
}

/* ---------- choosing ---------- */

function tipOnMac() {
  if (S.session.platform) return S.session.platform === 'macos';
  return IS_MAC;
}

// The tip a spot shows now, {title, items}, or null when it shows none.
function tipFor(spot) {
  const lang = curLang();
  const remote = S.tips && Array.isArray(S.tips[lang]) ? S.tips[lang].find((e) => e && e.spot === spot) : null;
  const local = S.tipsBuiltin[spot] || {};
  const built = local[lang] || local.zh || { title: '', lines: [] };
  let title;
  let items;
  if (remote) {
    if (remote.off) return null;
    title = remote.title || built.title;
    items = Array.isArray(remote.items) ? remote.items.filter((i) => i && typeof i === 'object') : [];
  } else {
    title = built.title;
    items = parseTipText(built.lines);
  }
  const os = tipOnMac() ? 'mac' : 'win';
  items = items.filter((i) => !i.os || i.os === os).slice(0, 6);
  return items.length ? { title, items } : null;
}

/* ---------- seen marks ---------- */

function tipSig(tip) {
  let h = 0;
  for (const ch of JSON.stringify(tip)) h = (Math.imul(h, 31) + ch.charCodeAt(0)) | 0;
  return String(h);
}

function tipSeenMarks() {
  try {
    const v = JSON.parse(localStorage.getItem('velto.tipsSeen'));
    if (v && typeof v === 'object') return v;
  } catch (e) { /* the marks of this run */ }
  return S.tipSeen || {};
}

function markTipSeen(spot) {
  const tip = tipFor(spot);
  if (!tip) return;
  const marks = { ...tipSeenMarks(), [spot]: tipSig(tip) };
  S.tipSeen = marks;
  try {
    localStorage.setItem('velto.tipsSeen', JSON.stringify(marks));
  } catch (e) { /* kept for this run */ }
}

function tipUnseen(spot) {
  const tip = tipFor(spot);
  return !!tip && tipSeenMarks()[spot] !== tipSig(tip);
}

/* ---------- showing ---------- */

// The "?" of a spot; inside a feature button a span in the button role, since a
// button may not hold another button.
function tipBtn(spot, inside) {
  const tip = tipFor(spot);
  if (!tip) return '';
  const tag = inside ? 'span' : 'button';
  const role = inside ? ' role="button" tabindex="0"' : '';
  if (tip.items.length === 1) {
    const open = S.tipPop === spot ? ' open' : '';
    return `<${tag} class="tip-q tip-pop${open}" data-act="tip-open" data-spot="${esc(spot)}" data-bubble="1"${role} aria-label="${esc(tip.items[0].t)}">?<span class="tip-bubble" role="tooltip">${esc(tip.items[0].t)}</span></${tag}>`;
  }
  const name = tip.title || spot;
  return `<${tag} class="tip-q" data-act="tip-open" data-spot="${esc(spot)}"${role} aria-label="${esc(t('tip.label', { name }))}" title="${esc(tip.title)}">?</${tag}>`;
}

function tipDialog(d) {
  const tip = tipFor(d.spot);
  const ok = acts('', `<button class="btn primary" data-act="tip-ok" data-focus>${t('common.got_it')}</button>`);
  if (!tip) return `<h3 id="dt">-</h3>${ok}`;
  const cards = tip.items.map((i) =>
    `<div class="tip-item"><b>${esc(i.h)}</b><p>${esc(i.t)}</p>${i.url ? `<a href="#" data-act="ann-link" data-url="${esc(i.url)}">${t('tip.more')}</a>` : ''}</div>`).join('');
  return `<h3 id="dt">${esc(tip.title)}</h3><div class="tip-grid">${cards}</div>${ok}`;
}

// Shows an unseen tip before its feature opens; true when it did (the feature then
// opens from the dialog's button through `then`, {act, ...data}).
function tipFirst(spot, then) {
  if (S.dialog || !tipUnseen(spot)) return false;
  markTipSeen(spot);
  openDialog({ type: 'tip', spot, then: then || null });
  return true;
}

// After each draw: the proxy view's tip once, else the first unseen bubble on screen.
function autoTips() {
  for (const el of document.querySelectorAll('.tip-pop.open')) tipKeepInside(el);
  if (S.dialog || S.tipPop) return;
  if (S.view === 'proxy') {
    tipFirst('proxy');
    return;
  }
  for (const el of document.querySelectorAll('.tip-pop[data-spot]')) {
    const spot = el.dataset.spot;
    if (tipUnseen(spot)) {
      markTipSeen(spot);
      S.tipPop = spot;
      render();
      return;
    }
  }
}

// A bubble is centred over its "?"; near the window's edge it moves sideways so that
// all of its text stays inside the window.
function tipKeepInside(pop) {
  const bubble = pop.querySelector('.tip-bubble');
  if (!bubble) return;
  bubble.style.removeProperty('--tip-dx');
  const r = bubble.getBoundingClientRect();
  if (!r.width) return;
  const margin = 8;
  const room = document.documentElement.clientWidth - margin;
  let dx = 0;
  if (r.left < margin) dx = margin - r.left;
  else if (r.right > room) dx = Math.max(room - r.right, margin - r.left);
  if (dx) bubble.style.setProperty('--tip-dx', `${Math.round(dx)}px`);
}

for (const type of ['mouseover', 'focusin']) {
  document.addEventListener(type, (e) => {
    const pop = e.target instanceof Element ? e.target.closest('.tip-pop') : null;
    if (pop) requestAnimationFrame(() => tipKeepInside(pop));
  });
}

Object.assign(DIALOGS, { tip: tipDialog });

Object.assign(ACT, {
  'tip-open'(ds) {
    const spot = ds.spot;
    markTipSeen(spot);
    if (ds.bubble) {
      S.tipPop = S.tipPop === spot ? '' : spot;
      render();
      return;
    }
    openDialog({ type: 'tip', spot, then: null });
  },
  'tip-ok'(ds, e) {
    const d = S.dialog;
    S.dialog = null;
    render();
    const then = d && d.type === 'tip' ? d.then : null;
    if (then && ACT[then.act]) return ACT[then.act](then, e);
  },
});
