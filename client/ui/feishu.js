// Feishu: the binding views (status, settings rows, reminder switches, the bind and
// unbind dialogs) and the relay that carries out on this computer what the user asks
// for in Feishu. The relay long-polls the service for commands, carries them out as a
// click here would, and posts events back in batches. Loaded after the main and chat
// scripts.
//
// What needs the chat page's records goes through hooks that the relay's chat side
// (feishu-chat.js) defines: feishuChatCommand(cmd, args) carries out the session
// commands (list, new after its checks here, sync, send, stop, answer, sess) and acks
// them with feishuSend; feishuChatFollow(keys) gets each poll's follow list and
// feishuChatFollows(key) says whether it mirrors that session (its cards then come
// from its output); feishuChatStates(report), feishuChatStop(), feishuChatOpen(vm,
// sid), feishuChatDirs(vm), feishuChatDefaults(), feishuChatPrompts(),
// feishuChatLooking(vm, sid), feishuChatSummary(vm, sid), feishuChatOwn(vm, sid) and
// feishuChatEditCard(ask) give the rest. F.answers and F.picks are shared with it.
'use strict';

const FS_STOP_CODES = ['CONFLICT', 'NOT_READY', 'UNAUTHORIZED', 'NOT_FOUND'];
const FS_DROP_CODES = ['CONFLICT', 'NOT_READY', 'BAD_REQUEST'];
const FS_DEV_KEY = 'velto.feishu.dev';
const FS_MAX_BATCH = 50;
const FS_MAX_BYTES = 57344;
const FS_HELLO_EVERY = 45000;

// The binding status (none until fetched) and the relay's page memory.
const F = {
  status: null,
  loaded: false,
  dev: '',
  host: null,
  gen: 0,
  delay: 0,
  wake: null, // ends the current back-off wait
  queue: [],
  flushTimer: 0,
  sig: '',
  sigAt: 0,
  states: {}, // VM id -> the last chat-states report's states
  seenVms: new Set(), // VMs whose first report (the baseline) has come
  began: {}, // key -> when the current reply began (sessions not followed)
  reminded: {}, // key -> the permission request already reported
  answers: {}, // request id -> {result, where, reason}
  rows: {}, // VM id -> {rows, at}
  picks: {}, // key -> model, effort and mode chosen in Feishu
  tick: Date.now(),
  follow: new Set(), // session keys the service wants mirrored
};

// A follow key: a VM id, "/", and a session id in lower case.
const FS_KEY = /^[A-Za-z0-9_.-]{1,64}\/[0-9a-f-]{36}$/;

// True while the relay follows that session: the chat page then keeps it attached.
function feishuHolds(vm, sid) {
  return !!F.gen && F.follow.has(vm + '/' + sid);
}

/* ---------- small helpers ---------- */

function fsClip(s, n) {
  const chars = [...String(s || '')];
  return chars.length > n ? chars.slice(0, n - 1).join('') + '…' : chars.join('');
}

const fsBytes = (v) => new TextEncoder().encode(JSON.stringify(v)).length;
const fsSleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const fsOn = () => !!(F.status && F.status.available && F.status.bound);

function fsApi(method, path, body) {
  return invoke('feishu_api', { method, path, body: body === undefined ? null : body });
}

// The device id: a stored one of 8 to 64 plain characters, else a new one of 12.
function feishuDev() {
  if (F.dev) return F.dev;
  try {
    const kept = localStorage.getItem(FS_DEV_KEY);
    if (kept && /^[A-Za-z0-9_-]{8,64}$/.test(kept)) return (F.dev = kept);
    const abc = 'abcdefghijklmnopqrstuvwxyz0123456789';
    const bytes = crypto.getRandomValues(new Uint8Array(12));
    F.dev = Array.from(bytes, (b) => abc[b % 36]).join('');
    localStorage.setItem(FS_DEV_KEY, F.dev);
  } catch (e) {
    F.dev = 'pc' + Date.now().toString(36);
  }
  return F.dev;
}

/* ---------- binding status ---------- */

async function feishuLoad() {
  try {
    F.status = await fsApi('GET', '/api/feishu');
  } catch (e) {
    F.status = null;
  }
  F.loaded = true;
  if (fsOn()) feishuStart();
  else feishuStop();
  if (S.view === 'settings') render();
}

// Once after sign-in (and dropped after sign-out), then every 5 minutes.
setInterval(() => {
  if (S.session.logged_in && !F.loaded) {
    F.loaded = true;
    feishuLoad();
  } else if (!S.session.logged_in && F.loaded) {
    F.loaded = false;
    F.status = null;
    feishuStop();
  }
}, 3000);
setInterval(() => {
  if (S.session.logged_in) feishuLoad();
}, 300000);

/* ---------- settings rows ---------- */

function fsSwitch(key, on, label) {
  return `<button class="switch${on ? ' on' : ''}" role="switch" aria-checked="${on}" aria-label="${esc(label)}" data-act="fs-pref" data-key="${key}"><i></i></button>`;
}

function fsDate(iso) {
  const d = new Date(iso || '');
  if (!iso || isNaN(d)) return '';
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// The rows of one settings group ("account" or "notify"), for settings.js.
function feishuSetItems(group) {
  const st = F.status;
  if (!st || !st.available) return [];
  if (group === 'account') {
    if (st.bound) {
      return [{
        g: 'account', c: 'account', kw: 'fs.kw_bind', title: esc(t('fs.bound', { name: st.name || '' })),
        desc: esc(t('fs.bound_sub', { date: fsDate(st.bound_at) })),
        ctl: `<button class="btn danger" data-act="fs-unbind-ask">${t('fs.unbind')}</button>`,
      }];
    }
    return [{
      g: 'account', c: 'account', kw: 'fs.kw_bind', title: t('fs.bind_title'), desc: t('fs.bind_sub'),
      ctl: `<button class="btn primary" data-act="fs-bind">${t('fs.bind_btn')}</button>`,
    }];
  }
  if (group === 'notify' && st.bound) {
    return [
      { g: 'notify', c: 'feishu', kw: 'fs.kw_notify', title: t('fs.ask_title'), desc: t('fs.ask_sub'), ctl: fsSwitch('n_ask', !!st.n_ask, t('fs.ask_title')) },
      {
        g: 'notify', c: 'feishu', kw: 'fs.kw_notify', title: t('fs.done_title'), desc: `${t('fs.done_sub')}<br>${t('fs.done_sub2')}`,
        ctl: fsSwitch('n_done', !!st.n_done, t('fs.done_title')),
      },
    ];
  }
  return [];
}

/* ---------- dialogs ---------- */

const FS_STAGES = { open: 'fs.st_open', opening: 'fs.st_opening', wait: 'fs.st_wait', binding: 'fs.st_binding' };

Object.assign(DIALOGS, {
  feishuBind(d) {
    const dis = d.stage === 'binding' ? 'disabled' : '';
    const line = d.stage === 'err'
      ? `<div class="box errbox" role="alert">${esc(d.err)}</div>`
      : `<p class="fs-stage">${I.spin}<span>${t(FS_STAGES[d.stage])}</span></p>`;
    return `<h3 id="dt">${t('fs.dlg_title')}</h3><p>${t('fs.dlg_p')}</p>${line}
      ${acts('', `<button class="btn" data-act="fs-bind" ${dis}>${t('fs.reopen')}</button><button class="btn" data-act="fs-bind-cancel" ${dis}>${t('common.cancel')}</button>`)}`;
  },
  feishuUnbind(d) {
    const dis = d.busy ? 'disabled' : '';
    return `<h3 id="dt">${t('fs.unbind_title')}</h3><p>${t('fs.unbind_p')}</p>
      ${d.err ? `<div class="err-line" role="alert">${esc(d.err)}</div>` : ''}
      ${acts('', `<button class="btn" data-act="dlg-close" ${dis}>${t('common.cancel')}</button><button class="btn danger" data-act="fs-unbind" ${dis}>${d.busy ? I.spin : ''}${t('fs.unbind')}</button>`)}`;
  },
});

const fsBindDlg = () => (S.dialog && S.dialog.type === 'feishuBind' ? S.dialog : null);

Object.assign(ACT, {
  async 'fs-bind'() {
    const old = fsBindDlg();
    if (old && old.stage === 'binding') return;
    const d = { type: 'feishuBind', stage: 'open', err: '' };
    openDialog(d);
    const same = () => S.dialog === d;
    try {
      const start = await fsApi('POST', '/api/feishu/bind/start');
      if (!same()) return;
      d.stage = 'opening';
      render();
      await invoke('feishu_scan', { url: String(start.url || ''), redirect: String(start.redirect || ''), title: t('fs.dlg_title') });
      if (!same()) return;
      d.stage = 'wait';
    } catch (e) {
      if (!same()) return;
      d.stage = 'err';
      d.err = parseErr(e).msg;
    }
    render();
  },
  'fs-bind-cancel'() {
    invoke('feishu_scan_close').catch(() => {});
    S.dialog = null;
    render();
  },
  'fs-unbind-ask'() {
    openDialog({ type: 'feishuUnbind', busy: false, err: '' });
  },
  async 'fs-unbind'() {
    const d = S.dialog;
    if (!d || d.type !== 'feishuUnbind' || d.busy) return;
    d.busy = true;
    d.err = '';
    render();
    try {
      F.status = await fsApi('DELETE', '/api/feishu/bind');
      feishuStop();
      if (S.dialog === d) S.dialog = null;
      toast(t('fs.unbound'));
    } catch (e) {
      d.err = parseErr(e).msg;
    }
    d.busy = false;
    render();
  },
  async 'fs-pref'(ds) {
    const before = F.status;
    if (!before || !['n_ask', 'n_done'].includes(ds.key)) return;
    F.status = { ...before, [ds.key]: !before[ds.key] };
    render();
    try {
      F.status = await fsApi('PUT', '/api/feishu/prefs', { [ds.key]: F.status[ds.key] });
    } catch (e) {
      F.status = before;
      toast(parseErr(e).msg);
    }
    render();
  },
});

listen('feishu-scan', async (e) => {
  const p = e.payload || {};
  const d = fsBindDlg();
  if (p.cancel) {
    if (d && !d.posting && d.stage !== 'binding') {
      S.dialog = null;
      render();
    }
    return;
  }
  if (!p.code || p.error) {
    if (d) {
      d.stage = 'err';
      d.err = t('fs.not_done');
      render();
    }
    return;
  }
  let dlg = d;
  if (!dlg) {
    dlg = { type: 'feishuBind', stage: 'open', err: '' };
    openDialog(dlg);
  }
  dlg.stage = 'binding';
  dlg.posting = true;
  render();
  try {
    F.status = await fsApi('POST', '/api/feishu/bind', { code: p.code, state: p.state });
    if (S.dialog === dlg) S.dialog = null;
    toast(t('fs.bound_toast', { name: F.status.name || '' }));
    F.loaded = true;
    feishuStop();
    if (fsOn()) feishuStart();
  } catch (err) {
    dlg.stage = 'err';
    dlg.err = parseErr(err).msg;
  }
  dlg.posting = false;
  render();
});

/* ---------- the relay: start, stop, the poll loop ---------- */

function feishuStart() {
  if (F.gen) return;
  F.gen = Date.now();
  feishuLoop(F.gen);
}

function feishuStop() {
  F.gen = 0;
  F.queue = [];
  clearTimeout(F.flushTimer);
  F.flushTimer = 0;
  F.follow = new Set();
  hook('feishuChatStop');
}

// A new loop in place of the running one; the old one ends when its request returns.
function feishuRestart() {
  if (!F.gen) return;
  F.gen = Date.now();
  if (F.wake) F.wake();
  feishuLoop(F.gen);
}

// Cut short by a wake-up.
function fsBackoff(ms) {
  return new Promise((ok) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      if (F.wake === done) F.wake = null;
      ok();
    }
    F.wake = done;
  });
}

async function feishuLoop(g) {
  if (F.host === null) {
    try {
      F.host = String((await invoke('feishu_host')) || '');
    } catch (e) {
      F.host = '';
    }
  }
  feishuFlush(true);
  while (F.gen === g) {
    const began = Date.now();
    let r;
    try {
      r = await fsApi('GET', '/api/feishu/relay?dev=' + encodeURIComponent(feishuDev()));
      F.delay = 0;
    } catch (e) {
      if (!F.gen) return;
      const { code, raw } = parseErr(e);
      if (FS_STOP_CODES.includes(code) || / 404/.test(raw)) {
        if (F.gen === g) F.gen = 0;
        setTimeout(feishuLoad, 3000);
        return;
      }
      F.delay = Math.min(F.delay ? F.delay * 2 : 2000, 15000);
      await fsBackoff(F.delay);
      continue;
    }
    if (!F.gen) return;
    if (Array.isArray(r && r.follow)) {
      F.follow = new Set(r.follow.filter((k) => typeof k === 'string' && FS_KEY.test(k)));
      hook('feishuChatFollow', [...F.follow]);
    }
    const cmds = Array.isArray(r && r.cmds) ? r.cmds : [];
    for (const cmd of cmds) feishuRun(cmd);
    if (F.gen !== g) return;
    if (!cmds.length && Date.now() - began < 1000) await fsSleep(1000);
  }
}

// Wake-ups: back online (restart), visible again, and a tick that finds the computer slept.
window.addEventListener('online', () => (F.wake ? F.wake() : feishuRestart()));
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && F.wake) F.wake();
});
setInterval(() => {
  const now = Date.now();
  const slept = now - F.tick > 20000;
  F.tick = now;
  if (slept && F.gen) F.wake ? F.wake() : feishuRestart();
}, 5000);

/* ---------- the event queue ---------- */

function feishuSend(ev) {
  F.queue.push(ev);
  if (!F.flushTimer) F.flushTimer = setTimeout(() => feishuFlush(false), 300);
}

// A VM's folders for Feishu: the chat page's when it has them, then the host-command folder.
function fsDirs(vm) {
  const dirs = [];
  const add = (d) => {
    if (dirs.length < 5 && d && !dirs.some((x) => x.host === d.host && x.cwd === d.cwd)) dirs.push(d);
  };
  const chat = hook('feishuChatDirs', vm);
  if (Array.isArray(chat)) chat.forEach(add);
  if (vm.hostx && vm.hostx.enabled && vm.hostx.dir) add({ host: vm.hostx.dir });
  return dirs;
}

function fsNet(vm) {
  if (vm.state !== 'running') return '';
  if (vm.vpn === 'up') return '已连接';
  if (vm.vpn === 'down' || vm.vpn === 'failed') return '无法连接';
  return '连接中';
}

function fsVms() {
  const def = hook('feishuChatDefaults') || {};
  return S.vms.vms.map((vm) => ({
    id: vm.id, name: vm.name, state: vm.state, net: fsNet(vm),
    hostx: !!(vm.hostx && vm.hostx.enabled), dirs: fsDirs(vm), def,
  }));
}

function fsPrompts() {
  const list = hook('feishuChatPrompts');
  return (Array.isArray(list) ? list : [])
    .filter((p) => p && String(p.text || '').trim())
    .slice(0, 20)
    .map((p) => ({ title: [...String(p.title || '').trim()].slice(0, 40).join(''), text: [...String(p.text).trim()].slice(0, 2000).join('') }));
}

async function feishuFlush(hello) {
  clearTimeout(F.flushTimer);
  F.flushTimer = 0;
  if (!F.gen) {
    F.queue = [];
    return;
  }
  // Every message names the computer, so none goes out before its name is known: the
  // relay loop asks for it first and then says hello with what waited in the queue.
  if (F.host === null) return;
  const vms = fsVms();
  const prompts = fsPrompts();
  const sig = JSON.stringify([vms, prompts]);
  const withLists = hello || sig !== F.sig || Date.now() - F.sigAt > FS_HELLO_EVERY;
  let size = 200 + (withLists ? fsBytes(vms) + fsBytes(prompts) : 0);
  const events = [];
  while (F.queue.length && events.length < FS_MAX_BATCH) {
    const n = fsBytes(F.queue[0]);
    if (events.length && size + n > FS_MAX_BYTES) break;
    size += n;
    events.push(F.queue.shift());
  }
  const body = { dev: feishuDev(), host: F.host || '', events };
  if (withLists) Object.assign(body, { vms, prompts });
  try {
    await fsApi('POST', '/api/feishu/relay', body);
    if (withLists) {
      F.sig = sig;
      F.sigAt = Date.now();
    }
    if (F.queue.length && !F.flushTimer) F.flushTimer = setTimeout(() => feishuFlush(false), 50);
  } catch (e) {
    if (FS_DROP_CODES.includes(parseErr(e).code)) return;
    F.queue = events.concat(F.queue).slice(0, 200);
    if (!F.flushTimer) F.flushTimer = setTimeout(() => feishuFlush(false), 5000);
  }
}

// A hello forced by a VM command goes out at once.
function feishuHello() {
  if (F.gen) feishuFlush(true);
}

setInterval(() => {
  if (!F.gen) return;
  const sig = JSON.stringify([fsVms(), fsPrompts()]);
  if (sig !== F.sig || Date.now() - F.sigAt > FS_HELLO_EVERY) feishuFlush(true);
  for (const vm of S.vms.vms) if (vm.state === 'running') invoke('chat_watch', { id: vm.id }).catch(() => {});
}, 10000);

/* ---------- commands ---------- */

// What the relay tells Feishu is in the service's language, whatever the page's.
function fsText(key, args) {
  return String(I18N.zh[key]).replace(/\{(\w+)\}/g, (m, name) => (args && name in args ? String(args[name]) : m));
}

function fsFail(text) {
  return Object.assign(new Error(text), { fsOwn: true });
}

// Runs `read` with the page's texts in Chinese: the page's reading of a failure, made
// for Feishu whatever the page's language.
function fsInZh(read) {
  const was = LANG;
  LANG = 'zh';
  try {
    return read();
  } finally {
    LANG = was;
  }
}

// A failure's words for Feishu: the relay's own, else the page's reading of it in Chinese.
function fsErrText(e) {
  return e && e.fsOwn ? e.message : fsInZh(() => parseErr(e).msg);
}

// The page's error for a VM in Chinese. An English page kept only its English for a
// code the page words itself: none then, and the operation's own failure is said.
function fsPageErr(err) {
  if (curLang() !== 'en') return err.msg;
  if (err.parts) return fsInZh(() => beText(err.parts));
  return err.code && I18N.en['err.' + err.code] !== undefined ? '' : err.msg;
}

function fsVm(id) {
  const vm = S.vms.vms.find((v) => v.id === id);
  if (!vm) throw fsFail(fsText('fs.e_no_vm'));
  return vm;
}

// The VM check of the session commands.
function fsRunningVm(id) {
  const vm = fsVm(id);
  if (vm.state !== 'running') throw fsFail(fsText('fs.e_vm_off', { name: vm.name }));
  return vm;
}

const fsInside = (path, dir) => path === dir || path.startsWith(dir.endsWith('/') ? dir : dir + '/');

// A session from Feishu on this computer runs only in a folder this computer listed for
// that VM, or inside its host-command folder: the setting alone would let the service
// start the assistant in any folder here.
function fsCheckNew(vm, args) {
  const dir = args.dir || {};
  if (dir.host !== undefined && dir.host !== null) {
    if (!(vm.hostx && vm.hostx.enabled)) throw fsFail(fsText('fs.e_no_hostx'));
    const host = String(dir.host);
    const listed = fsDirs(vm).some((d) => d.host === host);
    const inside = vm.hostx.dir && !host.split('/').includes('..') && fsInside(host, vm.hostx.dir);
    if (!listed && !inside) throw fsFail(fsText('fs.e_host_dir', { folder: host }));
  }
  if (!String(args.text || '').trim()) throw fsFail(fsText('fs.e_no_text'));
}

function fsAck(cmd, ok, extra) {
  feishuSend({ t: 'ack', req: cmd.id, vm: cmd.vm, sid: cmd.sid, ok, ...extra });
}

// Runs one command; a failure becomes a failed ack with its message.
async function feishuRun(cmd) {
  if (!cmd || typeof cmd !== 'object') return;
  const args = cmd.args && typeof cmd.args === 'object' ? cmd.args : {};
  try {
    switch (cmd.t) {
      case 'vm':
        return await fsVmCommand(cmd, args);
      case 'open_pc':
        return await fsOpenPc(cmd);
      case 'new':
        fsCheckNew(fsRunningVm(cmd.vm), args);
        return await fsChat(cmd, args);
      case 'list': case 'sync': case 'send': case 'stop': case 'answer': case 'sess':
        fsRunningVm(cmd.vm);
        return await fsChat(cmd, args);
      default:
    }
  } catch (e) {
    fsAck(cmd, false, { err: fsErrText(e) || fsText('fs.e_failed') });
  }
}

// The session commands are the chat page's to carry out.
async function fsChat(cmd, args) {
  const run = window.feishuChatCommand;
  if (typeof run !== 'function') throw fsFail(fsText('fs.e_bad_op'));
  await run(cmd, args);
}

function fsLiveCount(vmId) {
  const states = F.states[vmId] || {};
  return Object.values(states).filter((s) => s && ['running', 'waiting', 'retrying'].includes(s.state)).length;
}

const FS_VM_FAIL = { start: 'fs.e_start', stop: 'fs.e_stop', restart: 'fs.e_restart', check: 'fs.e_check' };

async function fsVmCommand(cmd, args) {
  const vm = fsVm(cmd.vm);
  const op = args.op;
  if (op === 'count') return feishuSend({ t: 'vm', req: cmd.id, vm: cmd.vm, running: fsLiveCount(vm.id) });
  if (!FS_VM_FAIL[op]) throw fsFail(fsText('fs.e_bad_op'));
  if (op !== 'check' && S.busy) throw fsFail(fsText('fs.e_busy'));
  let text;
  try {
    if (op === 'check') {
      if (vm.state !== 'running') throw fsFail(fsText('fs.e_check_off', { name: vm.name }));
      await runConnCheck(vm.id);
      // The check's error is in the page's words; on an English page the failure is said instead.
      if (!S.conn || S.conn.vm !== vm.id || !S.conn.report) throw fsFail(curLang() === 'en' ? '' : S.conn && S.conn.err);
      text = fsInZh(() => connText(S.conn.report));
    } else {
      if ((op === 'stop' || op === 'restart') && vm.state === 'running') {
        await ACT['stop-vm']({ id: vm.id });
        if (S.err && S.err.vmId === vm.id) throw fsFail('');
      }
      if (op === 'start' || op === 'restart') {
        const now = S.vms.vms.find((v) => v.id === vm.id);
        if (!now || now.state !== 'running' || op === 'restart') {
          await ACT['open-vm']({ id: vm.id });
          if (S.err && S.err.vmId === vm.id) throw fsFail('');
        }
      }
    }
  } catch (e) {
    await loadVms();
    const own = S.err && S.err.vmId === vm.id ? fsPageErr(S.err) : '';
    const msg = (e && e.fsOwn && e.message) || own || fsText(FS_VM_FAIL[op]);
    feishuSend({ t: 'vm', req: cmd.id, vm: cmd.vm, ok: false, err: msg });
    return feishuHello();
  }
  await loadVms();
  feishuSend({ t: 'vm', req: cmd.id, vm: cmd.vm, ok: true, ...(text !== undefined ? { text } : {}) });
  feishuHello();
}

async function fsOpenPc(cmd) {
  await invoke('show_main_window').catch(() => {});
  hook('feishuChatOpen', cmd.vm, cmd.sid);
  fsAck(cmd, true);
}

/* ---------- state reports ---------- */

const FS_BUSY = ['running', 'waiting', 'retrying'];
const FS_EDIT_TOOLS = ['Edit', 'MultiEdit', 'Write', 'NotebookEdit'];

// The session list of a VM, reused for 15 seconds.
async function fsRows(vm, fresh) {
  const kept = F.rows[vm];
  if (!fresh && kept && Date.now() - kept.at < 15000) return kept.rows;
  try {
    const rows = await invoke('chat_list', { id: vm });
    F.rows[vm] = { rows: Array.isArray(rows) ? rows : [], at: Date.now() };
  } catch (e) {
    if (!kept) return [];
  }
  return F.rows[vm].rows;
}

const fsRowOf = (vm, sid) => ((F.rows[vm] && F.rows[vm].rows) || []).find((r) => r.id === sid) || null;

// A path as a session in `folder` sees it (the chat page's rule).
const fsRel = (path, folder) => chatRel(path, { sid: '', opts: { cwd: folder } });

function fsLast(path) {
  const parts = String(path || '').split('/').filter(Boolean);
  return parts.length ? parts[parts.length - 1] : '';
}

// The card record of a session not followed, from its row and the page's defaults.
async function fsMeta(vm, sid) {
  const own = hook('feishuChatOwn', vm, sid) || {};
  let row = (F.rows[vm] && F.rows[vm].rows || []).find((r) => r.id === sid);
  if (!row && !own.title) row = (await fsRows(vm, true)).find((r) => r.id === sid);
  row = row || {};
  const def = hook('feishuChatDefaults') || {};
  const pick = F.picks[vm + '/' + sid] || {};
  const pickOf = (k) => pick[k] || own[k] || def[k] || '';
  return {
    title: row.title || own.title || '', project: row.project || fsLast(row.host || row.cwd || own.folder),
    model: pickOf('model'), effort: pickOf('effort'), mode: pickOf('mode'), host: !!(row.host || own.host), pinned: !!row.pinned,
  };
}

// The ask card of a pending request, without what its suggestions add; `rel` shows a
// path as the session sees it.
function feishuAskCard(ask, hostSession, rel) {
  const path = rel || ((p) => p);
  const input = ask.input && typeof ask.input === 'object' ? ask.input : {};
  const card = { id: ask.id };
  if (ask.tool === 'ExitPlanMode') return { ...card, kind: 'plan', line: '计划已就绪，是否开始执行？', detail: fsClip(input.plan, 6000) };
  if (ask.tool === 'AskUserQuestion') {
    const qs = Array.isArray(input.questions) ? input.questions : [];
    const many = qs.length > 1;
    const detail = qs.map((q, k) => {
      const head = `**${many ? k + 1 + '. ' : ''}${q.question || ''}**${q.multiSelect ? '（可多选）' : ''}`;
      const opts = (q.options || []).map((o, i) => `${i + 1}. ${o.label || ''}${o.description ? ' — ' + o.description : ''}`);
      return [head, ...opts].join('\n');
    }).join('\n\n');
    return { ...card, kind: 'question', line: many ? `Claude 有 ${qs.length} 个问题需要你回答` : 'Claude 有一个问题需要你回答', detail: fsClip(detail, 6000) };
  }
  if (ask.tool === 'Bash') {
    return { ...card, kind: 'bash', line: hostSession ? 'Claude 请求在这台电脑上执行命令' : 'Claude 请求在虚拟机中执行命令', detail: fsClip(chatCmd(input.command), 1500) };
  }
  if (FS_EDIT_TOOLS.includes(ask.tool)) {
    const edit = hook('feishuChatEditCard', ask) || { add: 0, del: 0, diff: '' };
    return { ...card, kind: 'edit', line: `Claude 请求修改 ${path(input.file_path || input.notebook_path || '')}`, ...edit };
  }
  if (ask.tool === 'WebFetch') return { ...card, kind: 'web', line: 'Claude 请求访问网页', detail: fsClip(input.url, 500) };
  return { ...card, kind: 'tool', line: `Claude 请求使用 ${ask.tool || ''}`, detail: fsClip(JSON.stringify(input, null, 2), 600) };
}

const fsLooking = (vm, sid) => !!hook('feishuChatLooking', vm, sid);

function fsAsked(vm, sid, askId) {
  const a = F.answers[askId] || { result: 'gone', where: 'pc' };
  feishuSend({ t: 'asked', vm, sid, ask_id: askId, result: a.result, where: a.where, ...(a.reason ? { reason: a.reason } : {}) });
}

// A report of one VM's sessions. Followed sessions are the chat page's (their cards
// come from their output); for the others the relay tells Feishu what changed.
async function fsOnStates(p) {
  const vm = p.vm;
  const states = p.states && typeof p.states === 'object' ? p.states : {};
  const before = F.states[vm] || {};
  const first = !F.seenVms.has(vm);
  F.seenVms.add(vm);
  F.states[vm] = states;
  hook('feishuChatStates', p);
  for (const [sid, st] of Object.entries(states)) {
    const key = vm + '/' + sid;
    if (!st || hook('feishuChatFollows', key)) continue;
    const was = before[sid] && before[sid].state;
    if (FS_BUSY.includes(st.state) && !F.began[key]) F.began[key] = st.since ? st.since * 1000 : Date.now();
    const reminded = F.reminded[key];
    if (reminded && (!st.ask || st.ask.id !== reminded)) {
      delete F.reminded[key];
      fsAsked(vm, sid, reminded);
    }
    if (first) {
      if (st.ask && st.ask.id) F.reminded[key] = st.ask.id;
      continue;
    }
    if (st.ask && st.ask.id && F.reminded[key] !== st.ask.id) {
      F.reminded[key] = st.ask.id;
      const meta = await fsMeta(vm, sid);
      const row = fsRowOf(vm, sid) || {};
      const card = feishuAskCard(st.ask, meta.host, (path) => fsRel(path, row.host || row.cwd || ''));
      feishuSend({ t: 'ask', vm, sid, meta, ask: card, looking: fsLooking(vm, sid) });
    }
    if (st.state === 'idle' && FS_BUSY.includes(was)) {
      const took = F.began[key] ? Math.max(0, Math.round(Date.now() - F.began[key])) : 0;
      delete F.began[key];
      const meta = await fsMeta(vm, sid);
      const summary = hook('feishuChatSummary', vm, sid);
      feishuSend({ t: 'state', vm, sid, state: 'done', took, ...(summary ? { summary: fsClip(summary, 300) } : {}), meta, looking: fsLooking(vm, sid) });
    } else if (st.state === 'error' && was && was !== 'error') {
      delete F.began[key];
      const meta = await fsMeta(vm, sid);
      feishuSend({ t: 'state', vm, sid, state: 'error', text: '会话出错，已停止。请在电脑上查看。', meta, looking: fsLooking(vm, sid) });
    }
  }
}

listen('chat-states', (e) => {
  const p = e.payload || {};
  if (F.gen && p.vm) fsOnStates(p);
});
