// The frame's own views: boot, sign-in, nothing bought yet, environment check and console.
'use strict';

function bootMarkup() {
  return `<div class="boot" role="status" aria-label="${esc(t('app.loading'))}"><img src="images/logo.svg" width="72" height="72" alt="VELTO"><div class="dots"><i></i><i></i><i></i></div></div>`;
}

function vBoot() {
  return bootMarkup();
}

function langSwitch() {
  const cur = curLang();
  return `<div class="lang" role="group" aria-label="${esc(t('auth.lang'))}">${I.globe}
    <button data-act="set-lang" data-v="zh" class="${cur === 'zh' ? 'on' : ''}" lang="zh-CN">中文</button><span>/</span>
    <button data-act="set-lang" data-v="en" class="${cur === 'en' ? 'on' : ''}" lang="en">English</button></div>`;
}

// The configuration-code box: on the sign-in page and in the settings page.
function bootCodeField() {
  const msg = S.bootMsg ? `<div class="${S.bootMsg.ok ? 'ok-line' : 'err-line'}" role="status">${esc(S.bootMsg.text)}</div>` : '';
  return `<label class="field"><span>${t('boot.code')}</span>
      <textarea id="boot-code" class="mono" rows="3" data-model="code" placeholder="velto1.…" spellcheck="false" autocomplete="off">${esc(S.form.code)}</textarea></label>
    <p class="hint">${t('boot.hint')}</p>${msg}
    <button class="btn" data-act="boot-apply" ${S.busy ? 'disabled' : ''}>${t('boot.apply')}</button>`;
}

function vAuth() {
  const reg = S.authMode === 'register';
  const advOpen = S.advOpen || !!S.bootMsg || !!S.form.code;
  const steps = [1, 2, 3]
    .map((i) => `<li><span class="num">${i}</span><div><b>${t('auth.s' + i)}</b><span>${t('auth.s' + i + 'd')}</span></div></li>`)
    .join('');
  const tab = (mode, key) =>
    `<button role="tab" data-act="tab" data-mode="${mode}" aria-selected="${S.authMode === mode}" class="${S.authMode === mode ? 'on' : ''}">${t(key)}</button>`;
  return `<main class="page auth view-enter">
    <div class="auth-drag"></div>
    <section class="auth-hero">
      <img class="banner" src="images/banner-white.svg" width="160" height="38" alt="VELTO">
      <div class="hero-body">
        <img class="mascot" src="images/mascot.svg" width="120" height="120" alt="">
        <h1>${t('auth.hero')}</h1>
        <ol class="auth-steps">${steps}</ol>
      </div>
      <div class="legal">VELTO · ${t('auth.legal')}</div>
    </section>
    <section class="auth-main">
      <div class="auth-card">
        <div class="seg" role="tablist">${tab('login', 'auth.tab_login')}${tab('register', 'auth.tab_register')}</div>
        <h2>${reg ? t('auth.create') : t('auth.welcome')}</h2>
        <p class="muted">${t('auth.sub')}</p>
        <label class="field"><span>${t('auth.email')}</span>
          <input id="auth-email" type="email" autocomplete="username" placeholder="name@example.com" spellcheck="false" data-model="email" data-enter="auth-submit" value="${esc(S.form.email)}"></label>
        <label class="field"><span>${t('auth.password')}</span>
          <input id="auth-pw" type="password" autocomplete="${reg ? 'new-password' : 'current-password'}" placeholder="${esc(t('auth.pw_ph'))}" data-model="password" data-enter="auth-submit" value="${esc(S.form.password)}"></label>
        <div class="err-line" role="alert">${esc(S.authError)}</div>
        <button id="auth-go" class="btn primary block" data-act="auth-submit" ${S.busy ? 'disabled' : ''}>${S.busy ? I.spin + esc(S.busy) : reg ? t('auth.submit_reg') : t('auth.tab_login')}</button>
        <div class="adv${advOpen ? ' open' : ''}">
          <button class="adv-toggle" data-act="auth-adv" aria-expanded="${advOpen}">${I.chev}<span>${t('auth.advanced')}</span></button>
          ${advOpen ? `<div class="adv-body">
            <label class="field"><span>${t('auth.server')}</span>
              <input id="auth-server" type="url" spellcheck="false" autocomplete="off" data-model="server" data-enter="auth-submit" value="${esc(S.form.server)}"></label>
            ${bootCodeField()}</div>` : ''}
        </div>
        ${langSwitch()}
      </div>
    </section></main>`;
}

function vEmpty() {
  return `<div class="empty-hero card">
    <img class="mascot" src="images/mascot.svg" width="132" height="132" alt="">
    <h1>${t('empty.title')}</h1>
    <p class="muted">${t('empty.p')}</p>
    <button class="btn primary" data-act="buy-open">${t('buy.cta')}</button>
    ${loadErrLine()}</div>`;
}

function loadErrLine() {
  return S.loadErr ? `<div class="err-line" role="alert">${esc(S.loadErr)}</div>` : '';
}

const LEVEL_ICON = { ok: I.ok, warn: I.warn, fail: I.fail };

function vSetup() {
  let rows;
  if (S.preErr) {
    rows = `<li class="check fail">${I.fail}<div><b>${esc(t('setup.failed', { msg: S.preErr }))}</b></div></li>`;
  } else if (!S.pre) {
    rows = ['os', 'virt', 'ram', 'disk', 'velto']
      .map((id) => `<li class="check wait">${I.spin}<div><b>${t('pre.' + id)}</b><span>${t('setup.checking')}</span></div></li>`)
      .join('');
  } else {
    rows = S.pre.checks
      .map((c) => {
        const label = hasText('pre.' + c.id) && curLang() === 'en' ? t('pre.' + c.id) : c.label;
        return `<li class="check ${esc(c.level)}">${LEVEL_ICON[c.level] || I.warn}<div><b>${esc(label)}</b><span>${esc(beText(c.detail_i18n || c.detail))}</span></div></li>`;
      })
      .join('');
  }
  return `<div class="setup">
    <h1>${t('setup.title')}</h1>
    <p class="muted">${t('setup.sub')}</p>
    <div class="card"><ul class="checks">${rows}</ul>
      <div class="acts"><div class="l"></div><div class="r">
        <button class="btn" data-act="setup-recheck" ${S.pre || S.preErr ? '' : 'disabled'}>${I.refresh}${t('setup.recheck')}</button>${hook('setupCreate') || ''}
      </div></div></div>
    ${loadErrLine()}</div>`;
}

function vDash() {
  const cards = S.vms.vms
    .map((vm) => {
      const on = vm.id === S.vms.selected ? ' on' : '';
      return `<div class="card vm${on}" data-vm="${esc(vm.id)}" data-act="select-vm" data-id="${esc(vm.id)}">${vmNameHtml(vm)}
        ${vmStatus(vm)}${idChip('local', vm.id)}${hook('problemCard', vm) || ''}${hook('vmActions', vm) || ''}${hook('hostxButton', vm) || ''}${vmManage(vm)}</div>`;
    })
    .join('');
  return `<h1>${t('dash.title')}</h1>${hook('busyCard') || ''}<div class="vm-grid">${cards}</div>${S.vms.vms.length ? hook('chatEntry') || '' : ''}${dashNet()}${logBox()}${loadErrLine()}`;
}

Object.assign(VIEWS, { boot: vBoot, auth: vAuth, empty: vEmpty, setup: vSetup, dash: vDash });
