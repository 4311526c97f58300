// The settings page: its items by group and card, and the copyable identifiers.
'use strict';

// Settings items: g (group), c (card), title, desc (HTML, escaped), ctl, extra, kw.
function setItems() {
  const seg = (act, cur, options) =>
    `<div class="seg small">${options
      .map(([v, label]) => `<button data-act="${act}" data-v="${v}" class="${cur === v ? 'on' : ''}">${label}</button>`)
      .join('')}</div>`;
  const billing = viewDrawer('billing') ? `<button class="btn" data-act="nav" data-key="billing">${t('nav.billing')}</button>` : '';
  return [
    {
      g: 'account', c: 'account', kw: 'set.kw_account',
      title: esc(S.session.email), desc: t('set.signed_in'),
      extra: idChip('user', S.account && S.account.user_id),
      ctl: `${billing}<button class="btn danger" data-act="logout-ask">${t('set.logout')}</button>`,
    },
    {
      g: 'account', c: 'account', kw: 'set.kw_pw',
      title: t('set.pw_title'), desc: t('set.pw_sub'),
      ctl: `<button class="btn" data-act="pw-open">${I.key}${t('set.pw_btn')}</button>`,
    },
    {
      g: 'general', c: 'general', title: t('set.lang_title'), desc: t('set.lang_sub'),
      ctl: seg('set-lang', curLang(), [['zh', '中文'], ['en', 'English']]),
    },
    {
      g: 'general', c: 'general', title: t('set.theme'),
      ctl: seg('set-theme', themeChoice(), [['system', t('set.theme_system')], ['light', t('set.theme_light')], ['dark', t('set.theme_dark')]]),
    },
    { g: 'general', c: 'general', title: t('set.font_ui'), ctl: fontPicker('ui') },
    { g: 'general', c: 'general', title: t('set.font_code'), ctl: fontPicker('code') },
    {
      g: 'general', c: 'general', title: t('set.zoom'),
      ctl: seg('set-zoom', uiZoom(), [['0.9', t('set.zoom_09')], ['1', t('set.zoom_1')], ['1.1', t('set.zoom_11')], ['1.25', t('set.zoom_125')]]),
    },
  ];
}

const SET_GROUPS = ['account', 'vms', 'chat', 'notify', 'general', 'about'];
const SET_CARDS = { account: 'set.account', general: 'set.c_general' };

function setRow(it) {
  return `<div class="set-row"><div class="set-text"><div class="set-title">${it.title}</div>${it.desc ? `<div class="set-desc">${it.desc}</div>` : ''}${it.extra ? `<div class="set-extra">${it.extra}</div>` : ''}</div><div class="set-ctl">${it.ctl}</div></div>`;
}

function vSettings() {
  const items = setItems();
  const groups = SET_GROUPS.filter((g) => items.some((it) => it.g === g));
  const group = groups.includes(S.setGroup) ? S.setGroup : groups[0];
  const nav = groups
    .map((g) => `<button class="set-g${g === group ? ' on' : ''}" data-act="set-group" data-g="${g}">${t('set.g_' + g)}</button>`)
    .join('');
  const cards = [];
  for (const it of items.filter((x) => x.g === group)) {
    let card = cards.find((c) => c.c === it.c);
    if (!card) cards.push((card = { c: it.c, rows: [] }));
    card.rows.push(setRow(it));
  }
  return `<div class="settings"><aside class="set-nav"><h1>${t('set.title')}</h1>${nav}</aside>
    <section class="set-body">${cards
      .map((c) => `<h2 class="card-label">${t(SET_CARDS[c.c])}</h2><div class="card set-card">${c.rows.join('')}</div>`)
      .join('')}${loadErrLine()}</section></div>`;
}

// A copyable identifier; nothing when the value is missing, empty or 0.
function idChip(kind, value) {
  if (value === undefined || value === null || value === '' || value === 0) return '';
  const v = String(value);
  const copied = S.copied === v;
  const what = t('id.' + kind);
  return `<span class="idchip"><span class="idk">${what}</span><code title="${esc(v)}">${esc(v)}</code>
    <button class="idcopy${copied ? ' done' : ''}" data-act="copy-id" data-v="${esc(v)}" title="${esc(t('id.copy', { what }))}">${copied ? I.check + t('id.copied') : I.copy}</button></span>`;
}

VIEWS.settings = vSettings;
