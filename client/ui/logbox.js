// The console's log box: the last lines of the application log, one more line per
// "log" event without a redraw, and copying the whole kept log.
'use strict';

const LOG_SHOWN = 200;

function logLine(e) {
  const level = String(e.level || '').replace(/[^A-Za-z]/g, '');
  return `<div class="log-line ${level}"><span class="ts">${esc(e.ts)}</span> <span class="lv">${esc(e.level)}</span> <span class="tag">${esc(e.tag)}</span> <span class="msg">${esc(e.msg)}</span></div>`;
}

function logBox() {
  const lines = S.logs.slice(-LOG_SHOWN);
  const body = lines.length ? lines.map(logLine).join('') : `<div class="log-empty">${t('log.empty')}</div>`;
  return `<section class="logbox"><div class="log-head"><h2 class="card-label">${t('log.title')}</h2>
    <button class="btn small" data-act="copy-log">${I.copy}${t('log.copy')}</button></div>
    <div class="log-body selectable">${body}</div></section>`;
}

// A new entry on screen at once: appended to the box's body (not redrawn), oldest
// lines beyond the shown count dropped, the box scrolled to its end.
function logAppend(entry) {
  const body = document.querySelector('.logbox .log-body');
  if (!body) return;
  const empty = body.querySelector('.log-empty');
  if (empty) empty.remove();
  const tpl = document.createElement('template');
  tpl.innerHTML = logLine(entry);
  body.appendChild(tpl.content);
  while (body.children.length > LOG_SHOWN) body.firstElementChild.remove();
  body.scrollTop = body.scrollHeight;
}

Object.assign(ACT, {
  async 'copy-log'() {
    const text = S.logs.map((e) => [e.ts, e.level, e.tag, e.msg].join(' ')).join('\n');
    try {
      await navigator.clipboard.writeText(text);
      toast(t('toast.log_copied'));
    } catch (e) {
      toast(t('toast.log_copy_failed'));
    }
  },
});
