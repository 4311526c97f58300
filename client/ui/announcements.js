// The service's announcements: the banner under the top bar, the header button with
// the unread count, the dialog with the full texts, and which of them were read.
'use strict';

const ANN_READ_KEY = 'velto.ann.dismissed';

function annRead() {
  try {
    const v = JSON.parse(localStorage.getItem(ANN_READ_KEY) || '[]');
    return Array.isArray(v) ? v : [];
  } catch (e) {
    return S.annRead || [];
  }
}

function markRead(ids) {
  const list = annRead().slice();
  for (const id of ids) if (!list.includes(id)) list.push(id);
  S.annRead = list.slice(-200);
  try {
    localStorage.setItem(ANN_READ_KEY, JSON.stringify(S.annRead));
  } catch (e) { /* read for this run only */ }
}

function annUnread() {
  const read = annRead();
  return (S.ann || []).filter((a) => !read.includes(a.id));
}

function annBanner() {
  const unread = annUnread();
  if (!unread.length) return '';
  const top = unread.find((a) => a.personal) || unread.find((a) => a.level === 'warning') || unread[0];
  const more = unread.length > 1 ? `<span class="ann-more">${esc(t('ann.more', { n: unread.length - 1 }))}</span>` : '';
  const tag = top.personal ? `<span class="ann-tag">${t('ann.personal')}</span>` : '';
  return `<div class="ann-banner${top.level === 'warning' ? ' warning' : ''}" role="status"><span class="ann-dot"></span>${tag}
    <span class="ann-title">${esc(top.title)}</span>${more}
    <button class="btn small" data-act="ann-open">${t('ann.view')}</button>
    <button class="ann-x" data-act="ann-close" title="${esc(t('ann.dismiss'))}" aria-label="${esc(t('ann.dismiss'))}">×</button></div>`;
}

function annButton() {
  if (!S.ann || !S.ann.length) return '';
  const n = annUnread().length;
  return `<button class="btn small ann-btn" data-act="ann-open">${t('ann.title')}${n > 0 ? `<span class="badge">${n}</span>` : ''}</button>`;
}

function annDialog() {
  const list = S.ann || [];
  const body = list.length
    ? list.map((a) => `<section class="ann-item${a.level === 'warning' ? ' warning' : ''}">${a.personal ? `<span class="ann-tag">${t('ann.personal')}</span>` : ''}<b>${esc(a.title)}</b>${a.body ? `<div class="md">${mdLite(a.body)}</div>` : ''}</section>`).join('')
    : `<p class="muted">${t('ann.none')}</p>`;
  return `<h3 id="dt">${t('ann.title')}</h3><div class="ann-list">${body}</div>
    ${acts('', `<button class="btn primary" data-act="dlg-close" data-focus>${t('common.got_it')}</button>`)}`;
}

Object.assign(DIALOGS, { ann: annDialog });

Object.assign(ACT, {
  'ann-open'() {
    markRead((S.ann || []).map((a) => a.id));
    openDialog({ type: 'ann' });
  },
  'ann-close'() {
    markRead(annUnread().map((a) => a.id));
    render();
  },
});
