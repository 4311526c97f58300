// The settings page: its items by group and card, the search over them with its
// highlighting, the settings that live on other views, and the copyable identifiers.
'use strict';

const SET_GROUPS = ['account', 'vms', 'chat', 'notify', 'general', 'about'];
const SET_CARDS = {
  account: 'set.account', vms: 'set.my_vms', defaults: 'set.c_defaults', cc: 'set.c_cc', notify: 'set.c_notify',
  general: 'set.c_general', ver: 'set.c_ver', diag: 'set.c_diag', boot: 'boot.title',
};
// Settings found only by the search, each with the view it lives on.
const SET_ELSEWHERE = [
  { key: 'proxy', nav: 'proxy', view: 'nav.proxy' },
  { key: 'disp', nav: 'home', view: 'nav.console' },
  { key: 'share', nav: 'home', view: 'nav.console' },
  { key: 'hostx', nav: 'home', view: 'nav.console' },
];

// A row of choices: [value, label, the label's own language when it is not the page's].
function segCtl(act, cur, options) {
  return `<div class="seg small">${options
    .map(([v, label, lang]) => `<button data-act="${act}" data-v="${v}" class="${cur === v ? 'on' : ''}"${lang ? ` lang="${lang}"` : ''}>${label}</button>`)
    .join('')}</div>`;
}

function vmSetItem(vm) {
  const sub = (S.subs || []).find((s) => vm.device_id && s.device_id === vm.device_id);
  const on = vm.state === 'running';
  const title = esc(vm.name);
  const desc = esc(t(on ? 'dash.running' : 'dash.stopped')) + (vm.image_version ? ' · ' + esc(t('set.vm_ver', { v: vm.image_version })) : '');
  const dis = S.busy ? 'disabled' : '';
  const id = esc(vm.id);
  // Renaming edits the name in place, with the console card's field and command.
  const renaming = S.renaming && S.renaming.id === vm.id;
  return {
    g: 'vms', c: 'vms', kw: 'set.kw_vm', title, desc,
    html: `<div class="set-row set-vm" data-vm="${id}"><span class="state-dot ${on ? 'on' : ''}"></span>
      <div class="set-text"><div class="set-title">${renaming ? vmNameHtml(vm) : title}</div><div class="set-desc">${desc}</div>
      <div class="set-extra">${idChip('vm', vm.device_id)}${idChip('sub', sub && sub.id)}</div></div>
      <div class="set-ctl"><button class="btn" data-act="rename-start" data-id="${id}" ${dis}>${t('set.vm_rename')}</button><button class="btn" data-act="vmcfg-open" data-id="${id}" ${dis}>${t('set.vm_cfg')}</button><button class="btn" data-act="reset-ask" data-id="${id}" ${dis}>${t('set.vm_reset')}</button><button class="btn danger" data-act="delete-ask" data-id="${id}" ${dis}>${t('set.vm_delete')}</button></div></div>`,
  };
}

function updateItem() {
  const offer = updateOffer();
  const dis = S.busy ? 'disabled' : '';
  if (offer && offer.version) {
    return {
      g: 'about', c: 'ver', kw: 'set.kw_update', title: esc(t('set.upd_offer', { v: offer.version })), desc: esc(offer.notes || ''),
      ctl: `<button class="btn primary" data-act="install-update" ${dis}>${t('set.upd_install')}</button>`,
    };
  }
  return {
    g: 'about', c: 'ver', kw: 'set.kw_update', title: t('set.upd_check'), desc: t('set.upd_sub'),
    ctl: `<button class="btn" data-act="check-update" ${dis}>${I.refresh}${t('set.upd_check_btn')}</button>`,
  };
}

// Settings items: g (group), c (card), title, desc (HTML, escaped), ctl, extra, html, kw.
function setItems() {
  const billing = viewDrawer('billing') ? `<button class="btn" data-act="nav" data-key="billing">${t('nav.billing')}</button>` : '';
  const chatItems = hook('chatSetItems');
  const diagOn = S.diagOn !== false;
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
    ...(hook('feishuSetItems', 'account') || []),
    ...S.vms.vms.map(vmSetItem),
    ...(Array.isArray(chatItems) ? chatItems : []),
    ...(hook('feishuSetItems', 'notify') || []),
    {
      g: 'general', c: 'general', kw: 'set.kw_lang', title: t('set.lang_title'), desc: t('set.lang_sub'),
      ctl: segCtl('set-lang', curLang(), [['zh', '中文', 'zh-CN'], ['en', 'English', 'en']]),
    },
    {
      g: 'general', c: 'general', kw: 'set.kw_theme', title: t('set.theme'),
      ctl: segCtl('set-theme', themeChoice(), [['system', t('set.theme_system')], ['light', t('set.theme_light')], ['dark', t('set.theme_dark')]]),
    },
    { g: 'general', c: 'general', kw: 'set.kw_font', title: t('set.font_ui'), ctl: fontPicker('ui') },
    { g: 'general', c: 'general', kw: 'set.kw_font', title: t('set.font_code'), ctl: fontPicker('code') },
    {
      g: 'general', c: 'general', kw: 'set.kw_zoom', title: t('set.zoom'),
      ctl: segCtl('set-zoom', uiZoom(), [['0.9', t('set.zoom_09')], ['1', t('set.zoom_1')], ['1.1', t('set.zoom_11')], ['1.25', t('set.zoom_125')]]),
    },
    {
      g: 'general', c: 'general', kw: 'set.kw_close', title: t('set.close'), desc: t('set.close_sub'),
      ctl: segCtl('set-close', S.closeAction || '', [['', t('set.close_ask')], ['tray', t('set.close_tray')], ['quit', t('set.close_quit')]]),
    },
    {
      g: 'about', c: 'ver', kw: 'set.kw_ver', title: esc('VELTO ' + (S.session.app_version || '')),
      desc: esc(t('set.img_ver', { v: S.vms.image_version || '-' })),
    },
    updateItem(),
    {
      g: 'about', c: 'diag', kw: 'set.kw_diag', title: t('set.diag_title'), desc: t('set.diag_sub'),
      extra: idChip('install', S.installId),
      ctl: `<button class="switch${diagOn ? ' on' : ''}" role="switch" aria-checked="${diagOn}" aria-label="${esc(t('set.diag_title'))}" data-act="toggle-diag"><i></i></button>`,
    },
    {
      g: 'about', c: 'diag', kw: 'set.kw_export', title: t('set.export'), desc: t('set.export_sub'),
      ctl: `<button class="btn" data-act="export-diag">${t('set.export_btn')}</button>`,
    },
    { g: 'about', c: 'boot', kw: 'set.kw_boot', html: `<div class="set-row set-body-row">${bootCodeField()}</div>` },
  ];
}

function setRow(it) {
  if (it.html) return it.html;
  return `<div class="set-row"><div class="set-text"><div class="set-title">${it.title}</div>${it.desc ? `<div class="set-desc">${it.desc}</div>` : ''}${it.extra ? `<div class="set-extra">${it.extra}</div>` : ''}</div>${it.ctl ? `<div class="set-ctl">${it.ctl}</div>` : ''}</div>`;
}

// The text of HTML as the reader sees it: tags count as spaces, esc()'s entities as
// their characters.
const ENTITY = { '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'" };
function plainText(html) {
  return String(html || '').replace(/<[^>]*>/g, ' ').replace(/&(amp|lt|gt|quot|#39);/g, (e) => ENTITY[e]);
}

const cardLabel = (c) => t(SET_CARDS[c] || 'set.c_' + c);

// Whether an item (or an elsewhere entry) holds the trimmed search text, without
// regard to case.
function setMatch(it, q) {
  const needle = q.trim().toLowerCase();
  if (!needle) return false;
  const parts = it.key
    ? [t('set.o_' + it.key), t('set.o_' + it.key + '_d'), t('set.kw_o_' + it.key)]
    : [it.title, it.desc, it.kw ? t(it.kw) : '', cardLabel(it.c), t('set.g_' + it.g)];
  return parts.map(plainText).join(' ').toLowerCase().includes(needle);
}

// Marks every occurrence of q in the text between tags, never inside an entity, a
// button or a text area; regular-expression characters in q are plain characters.
function setHl(html, q) {
  const needle = q.trim().toLowerCase();
  if (!needle) return html;
  let skip = 0;
  return String(html).replace(/(<[^>]*>)|([^<]+)/g, (whole, tag, text) => {
    if (tag) {
      const m = /^<(\/?)(button|textarea)\b/i.exec(tag);
      if (m) skip += m[1] ? -1 : 1;
      return tag;
    }
    if (skip > 0) return text;
    // Units: one character, or one entity standing for its character.
    const units = text.match(/&(?:amp|lt|gt|quot|#39);|[\s\S]/gu) || [];
    const chars = units.map((u) => (u.length > 1 ? ENTITY[u] : u).toLowerCase());
    const size = [...needle].length;
    let out = '';
    for (let i = 0; i < units.length;) {
      if (i + size <= units.length && chars.slice(i, i + size).join('') === needle) {
        out += `<mark class="set-hit">${units.slice(i, i + size).join('')}</mark>`;
        i += size;
      } else {
        out += units[i++];
      }
    }
    return out;
  });
}

function setCardHtml(label, rows) {
  return `<h2 class="card-label">${label}</h2><div class="card set-card">${rows.join('')}</div>`;
}

function setGroupBody(items, group) {
  const cards = [];
  for (const it of items.filter((x) => x.g === group)) {
    let card = cards.find((c) => c.c === it.c);
    if (!card) cards.push((card = { c: it.c, rows: [] }));
    card.rows.push(setRow(it));
  }
  if (group === 'vms') {
    const { bought, made } = slotCounts();
    const foot = `<div class="set-vm-foot"><button class="btn" data-act="create-open">${t('set.vm_new')}</button>
      <p class="hint">${t('set.counts', { made, bought, max: Number(S.vms.max_running) || 3 })}
      <a href="#" data-act="buy-open">${t('set.buy')}</a></p><p class="hint warn-line">${t('set.warn')}</p></div>`;
    if (!cards.length) return setCardHtml(cardLabel('vms'), [`<div class="set-row"><p class="muted">${t('set.no_vms')}</p></div>`, foot]);
    cards[0].rows.push(foot);
  }
  return cards.map((c) => setCardHtml(cardLabel(c.c), c.rows)).join('');
}

function setSearchBody(items, q) {
  const hits = items.filter((it) => setMatch(it, q));
  const others = SET_ELSEWHERE.filter((o) => setMatch(o, q));
  const clear = `<button class="btn small" data-act="set-clear">${t('set.clear')}</button>`;
  if (!hits.length && !others.length) {
    return `<div class="set-none"><p><b>${esc(t('set.none', { q: q.trim() }))}</b></p><p class="muted">${t('set.none_sub')}</p>${clear}</div>`;
  }
  const line = hits.length ? esc(t('set.res', { q: q.trim(), n: hits.length })) : t('set.res_other');
  const cards = [];
  for (const it of hits) {
    let card = cards.find((c) => c.c === it.c);
    if (!card) cards.push((card = { c: it.c, g: it.g, rows: [] }));
    card.rows.push(setHl(setRow(it), q));
  }
  const body = cards.map((c) => {
    const g = t('set.g_' + c.g);
    const label = g === cardLabel(c.c) ? g : g + ' · ' + cardLabel(c.c);
    return setCardHtml(label, c.rows);
  });
  if (others.length) {
    body.push(setCardHtml(t('set.elsewhere'), others.map((o) =>
      `<div class="set-row"><div class="set-text"><div class="set-title">${setHl(t('set.o_' + o.key), q)}</div><div class="set-desc">${setHl(t('set.o_' + o.key + '_d'), q)}</div></div>
        <div class="set-ctl"><button class="btn" data-act="nav" data-key="${o.nav}">${t('set.go', { p: t(o.view) })}</button></div></div>`)));
  }
  return `<div class="set-res"><span>${line}</span>${clear}</div>${body.join('')}`;
}

function vSettings() {
  const items = setItems();
  const q = S.setQ || '';
  const searching = !!q.trim();
  const group = SET_GROUPS.includes(S.setGroup) ? S.setGroup : SET_GROUPS[0];
  const nav = SET_GROUPS.map((g) => {
    let cls = !searching && g === group ? ' on' : '';
    let count = '';
    if (searching) {
      const n = items.filter((it) => it.g === g && setMatch(it, q)).length;
      if (!n) cls += ' dim';
      count = `<span class="set-n">${n}</span>`;
    }
    return `<button class="set-g${cls}" data-act="set-group" data-g="${g}">${t('set.g_' + g)}${count}</button>`;
  }).join('');
  const key = IS_MAC ? '⌘F' : 'Ctrl+F';
  const search = `<div class="set-search">${I.search}<input id="set-q" type="search" spellcheck="false" autocomplete="off" placeholder="${esc(t('set.search'))}" data-model-setq value="${esc(q)}">${q
    ? `<button class="set-x" data-act="set-clear" title="${esc(t('set.clear'))}">${I.close}</button>`
    : `<kbd>${key}</kbd>`}</div>`;
  return `<div class="settings"><aside class="set-nav"><h1>${t('set.title')}</h1>${search}${nav}</aside>
    <section class="set-body">${searching ? setSearchBody(items, q) : setGroupBody(items, group)}${loadErrLine()}</section></div>`;
}

// A copyable identifier; nothing when the value is missing, empty or 0. The kinds are
// the service's identifiers (user, vm: the device id the service gave a VM, sub,
// order, install), which support can look up, and local: a VM's id on this computer.
function idChip(kind, value) {
  if (value === undefined || value === null || value === '' || value === 0) return '';
  const v = String(value);
  const copied = S.copied === v;
  const what = t('id.' + kind);
  const hint = t(kind === 'local' ? 'id.copy_local' : 'id.copy', { what });
  return `<span class="idchip"><span class="idk">${what}</span><code title="${esc(v)}">${esc(v)}</code>
    <button class="idcopy${copied ? ' done' : ''}" data-act="copy-id" data-v="${esc(v)}" title="${esc(hint)}">${copied ? I.check + t('id.copied') : I.copy}</button></span>`;
}

Object.assign(ACT, {
  'set-clear'() {
    S.setQ = '';
    render();
    focusField('set-q');
  },
  async 'set-close'(ds) {
    try {
      await invoke('set_close_action', { action: ds.v });
      S.closeAction = ds.v;
    } catch (e) {
      toast(parseErr(e).msg);
    }
    render();
  },
  async 'toggle-diag'() {
    const on = S.diagOn === false;
    try {
      await invoke('set_diag_enabled', { on });
      S.diagOn = on;
      toast(t(on ? 'toast.diag_on' : 'toast.diag_off'));
    } catch (e) {
      toast(parseErr(e).msg);
    }
    render();
  },
  async 'export-diag'() {
    try {
      const path = await invoke('export_diagnostics');
      toast(t('toast.exported', { path }), 6000);
    } catch (e) {
      toast(parseErr(e).msg);
    }
  },
  'check-update'() {
    return runBusy(t('busy.upd_check'), async () => {
      let offer = null;
      try {
        offer = await invoke('check_client_update');
      } catch (e) { /* no offer */ }
      S.update = offer && offer.version ? offer : null;
      if (!S.update) toast(t('toast.upd_latest'));
    }, '', false);
  },
});

VIEWS.settings = vSettings;
