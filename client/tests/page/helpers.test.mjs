// The page scripts' pure helpers (texts, escaping, money, the Markdown subset, the
// in-place update, the settings search, speeds, the tips document, when an update needs
// the user), loaded alone into a blank page: no backend and no running page,
// so each contract is checked on its own, including cases no view reaches yet.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium, pageWithScripts } from './chromium.mjs';

let browser;
let page;

before(async () => {
  browser = await launchChromium();
  page = await pageWithScripts(browser, ['theme-boot.js', 'i18n.js', 'backend-texts.js', 'main.js', 'draw.js', 'dialogs.js',
    'settings.js', 'progress.js', 'tips.js', 'update.js']);
});

after(() => browser.close());

const run = (fn) => page.evaluate(fn);

test('t: missing keys, the Chinese fallback and placeholders', async () => {
  assert.deepEqual(await run(() => [
    t('no.such.key'),
    t('pw.err_short', {}),
    t('id.copy', { x: 1 }),
    t('boot.switched', { url: null }),
  ]), ['no.such.key', '新密码至少 8 位', '复制{what}（联系客服时发给我们，后台能直接搜到）', '已换到 ']);
  // A key only the Chinese table has falls back to Chinese on the English page.
  assert.equal(await run(() => {
    I18N.zh['zz.only'] = '只有中文';
    setLang('en');
    const text = t('zz.only');
    setLang('zh');
    return text;
  }), '只有中文');
});

// Runs fn on the English page, then goes back to Chinese.
const inEnglish = (fn) => page.evaluate(`(() => { setLang('en'); try { return (${fn})(); } finally { setLang('zh'); } })()`);

test('t: a count of one takes the singular form where the table has one', async () => {
  const cases = [
    ['quit.p_n', 1, /^<b>1 virtual machine<\/b> is running\./],
    ['quit.p_n', 2, /^<b>2 virtual machines<\/b> are running\./],
    ['bill.days_left', 1, /^1 day left$/],
    ['bill.days_left', '1', /^1 day left$/],
    ['bill.days_left', 11, /^11 days left$/],
    ['rel.note_t', 1, /^1 virtual machine not on this computer still uses a purchased slot$/],
    ['quota.p', 2, /^All 2 of your purchased/],
    ['hostx.active', 0, /^, 0 commands running$/],
    ['be.vm.run_limit', 1, /^Only 1 virtual machine can run at a time$/],
    ['be.vm.run_limit', 3, /^At most 3 virtual machines can run at once$/],
  ];
  const got = await inEnglish(`() => ${JSON.stringify(cases.map(([k, n]) => [k, n]))}.map(([k, n]) => t(k, { n }))`);
  cases.forEach(([key, n, want], i) => assert.match(got[i], want, `${key} ${n}`));
  assert.equal(await run(() => t('bill.days_left', { n: 1 })), '还剩 1 天到期');
  // Chinese needs one only where a pronoun follows the count.
  assert.deepEqual(await run(() => [1, 2].map((n) => t('quit.p_n', { n }).match(/它们?会/)[0])), ['它会', '它们会']);
});

test('backend texts: English from their keys, the backend\'s words otherwise', async () => {
  const why = { text: '虚拟机里的网络服务没能启动', key: 'be.vpn.core_failed', args: {} };
  const failed = { text: '网络没有连上：' + why.text, key: 'be.vpn.failed_why', args: { why } };
  const samples = `() => {
    const failed = ${JSON.stringify(failed)};
    const e = Object.assign(new Error('VPN_FAILED|' + failed.text), { i18n: [failed] });
    const chain = Object.assign(new Error('CorvManage startvm 失败：locked: 找不到'),
      { i18n: [{ text: 'CorvManage startvm 失败：locked', key: 'be.corv.tool_failed', args: { cmd: 'startvm', err: 'locked' } },
               { text: '找不到', key: 'be.no.such.key' }] });
    return [beText(failed), beText({ text: 'macOS 14' }), beText('plain'), beText(null),
            parseErr(e), parseErr(chain).msg, parseErr('BAD_CREDENTIALS|邮箱或密码错误').msg,
            parseErr('SOME_CODE|服务的话').msg, parseErr('DEVICE|SOME_CODE|服务的话')];
  }`;
  const [en, zh] = [await inEnglish(samples), await page.evaluate(`(${samples})()`)];
  assert.equal(en[0], 'The network did not connect: The network service inside the virtual machine could not start');
  assert.deepEqual(en.slice(1, 4), ['macOS 14', 'plain', '']);
  assert.equal(en[4].code, 'VPN_FAILED');
  assert.equal(en[4].msg, en[0]);
  assert.equal(en[4].raw, failed.text);
  // A part whose key the page lacks shows its own words.
  assert.equal(en[5], 'CorvManage startvm failed: locked: 找不到');
  // A code whose words come from the service: the page's entry, or the service's words.
  assert.deepEqual(en.slice(6, 8), ['The e-mail or password is not correct', '服务的话']);
  // A step's code around the service's own coded words: the user reads the words.
  assert.deepEqual([zh[8].code, zh[8].msg, en[8].msg], ['DEVICE', '服务的话', '服务的话']);
  assert.equal(zh[0], failed.text);
  assert.deepEqual([zh[4].msg, zh[5], zh[6]], [failed.text, 'CorvManage startvm 失败：locked: 找不到', '邮箱或密码错误']);
});

test('esc and money', async () => {
  assert.deepEqual(await run(() => [esc(null), esc(undefined), esc(`<a href="x">'&'</a>`), esc(0), money(123456), money(5)]),
    ['', '', '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '0', '¥1234.56', '¥0.05']);
});

test('mdLite: bold, italic, https links only, lists and paragraphs, on escaped text', async () => {
  const html = await run(() =>
    mdLite('<b>hi</b> **bold** and *it*\n[docs](https://a.example/x?y=1&z=2) [bad](http://a.example)\n- one\n* two\npara after list\n\nsecond'));
  assert.equal(html,
    '<p>&lt;b&gt;hi&lt;/b&gt; <b>bold</b> and <i>it</i><br>' +
    '<a href="#" data-act="ann-link" data-url="https://a.example/x?y=1&amp;z=2">docs</a> [bad](http://a.example)</p>' +
    '<ul><li>one</li><li>two</li></ul><p>para after list</p><p>second</p>');
});

test('morphInto matches dialogs by kind, whether nodes come or go above them', async () => {
  assert.deepEqual(await run(() => {
    const root = document.createElement('div');
    root.innerHTML = '<p>a</p><div class="modal"><button>x</button></div>';
    const dlg = root.querySelector('.modal');
    const btn = dlg.querySelector('button');
    morphInto(root, '<p>a</p><p>b</p><div class="modal"><button>x</button></div>');
    const keptWhenAdded = root.querySelector('.modal') === dlg && root.querySelector('button') === btn;
    morphInto(root, '<div class="modal"><button>x</button></div>');
    return [keptWhenAdded, root.firstChild === dlg, root.childNodes.length, dlg.firstChild === btn];
  }), [true, true, 1, true]);
});

test('fmtSpeed: binary megabytes with one decimal below 10, kilobytes rounded and at least 1', async () => {
  assert.deepEqual(await run(() => [1.5 * 1048576, 12 * 1048576, 100, 0, 1048575, 1048576, 9.94 * 1048576, 10.4 * 1048576,
    1536].map(fmtSpeed)), ['1.5 MB/s', '12 MB/s', '1 KB/s', '1 KB/s', '1024 KB/s', '1.0 MB/s', '9.9 MB/s', '10 MB/s', '2 KB/s']);
});

test('setHl marks the text between tags only, literally and without regard to case', async () => {
  assert.deepEqual(await run(() => [
    setHl('<div title="托盘">隐藏到托盘</div><button>隐藏到托盘</button><textarea>托盘</textarea>', '托盘'),
    setHl('<b>a (b) A</b>', ' a '),
    setHl('x &amp; y &amp;amp;', '&'),
    setHl('Tom &amp; Jerry', 'amp'),
    setHl('a.b axb', '.'),
    setHl('(x)', '('),
    setHl('text', '   '),
  ]), [
    '<div title="托盘">隐藏到<mark class="set-hit">托盘</mark></div><button>隐藏到托盘</button><textarea>托盘</textarea>',
    '<b><mark class="set-hit">a</mark> (b) <mark class="set-hit">A</mark></b>',
    'x <mark class="set-hit">&amp;</mark> y <mark class="set-hit">&amp;</mark>amp;',
    'Tom &amp; Jerry',
    'a<mark class="set-hit">.</mark>b axb',
    '<mark class="set-hit">(</mark>x)',
    'text',
  ]);
});

test('setMatch reads tags as spaces and entities as their characters', async () => {
  assert.deepEqual(await run(() => {
    const it = { g: 'general', c: 'general', title: 'A<b>B</b>', desc: 'x &lt;y&gt; &amp;', kw: '' };
    return ['a b', 'ab', '<y>', ' & ', 'AMP', '界面与窗口', '通用', 'nothing'].map((q) => setMatch(it, q));
  }), [true, false, true, true, false, true, true, false]);
});

test('tips document: spots, language subsections, system marks and dropped lines', async () => {
  const md = [
    '# Title', 'notes for writers | are ignored', '## hx', '### zh 标题 一', ' A | one ', 'mac：B|two|https://x.y',
    'WIN :C | three', 'only a heading', '| no heading', '# again', 'lost | line', '## share', '###', 'x | y',
    '### en', '## chat', '### zh 对话', '### en Chat',
  ].join('\n');
  assert.deepEqual(await page.evaluate((text) => {
    const doc = parseTipsMd(text);
    return [doc, parseTipText(doc.hx.zh.lines)];
  }, md), [
    {
      hx: { zh: { title: '标题 一', lines: ['A | one', 'mac：B|two|https://x.y', 'WIN :C | three', 'only a heading', '| no heading'] } },
      share: { en: { title: '', lines: [] } },
      chat: { zh: { title: '对话', lines: [] }, en: { title: 'Chat', lines: [] } },
    },
    [
      { os: '', h: 'A', t: 'one', url: '' },
      { os: 'mac', h: 'B', t: 'two', url: 'https://x.y' },
      { os: 'win', h: 'C', t: 'three', url: '' },
    ],
  ]);
});

test('tip signatures: the 32-bit hash of the JSON text, by code point', async () => {
  assert.deepEqual(await run(() => [tipSig('a'), tipSig({ title: '', items: [] }), tipSig('😀'.repeat(40))]),
    ['35715', '-333642622', '-1199524416']);
});

test('an offered release needs the user after a failed install or download, or when held back for good', async () => {
  const ready = (blocked, version = '0.3.0') => ({ phase: 'ready', version, pct: 100, blocked, err: '', just_updated: '', last_failed: '' });
  const offer = { version: '0.3.0', notes: '', size: 1, current: '0.2.47' };
  const cases = [
    // offer from the check, background state, reason
    [offer, null, ''],
    [null, ready('vm_running'), 'vm_running'],  // the background state alone offers its version
    [offer, { ...ready(''), phase: 'idle', version: '' }, ''],
    [offer, { ...ready(''), phase: 'idle', version: '', last_failed: '0.3.0' }, 'last_failed'],
    [offer, { ...ready(''), phase: 'idle', version: '', last_failed: '0.2.9' }, ''],
    [offer, { ...ready(''), phase: 'failed', pct: 0, err: 'x' }, 'failed'],
    [offer, { ...ready(''), phase: 'downloading', pct: 40 }, ''],
    [offer, ready('vm_running'), 'vm_running'],
    [offer, ready('no_permission'), 'no_permission'],
    [offer, ready('silent_failed'), 'silent_failed'],
    [offer, ready('focused'), ''],
    [offer, ready('busy'), ''],
    [offer, ready(''), ''],
    [offer, ready('vm_running', '0.2.9'), ''],  // held back, but not what is offered now
  ];
  const got = await page.evaluate((rows) => rows.map(([update, bg]) => {
    S.update = update;
    S.bg = bg;
    return updateNeedsUser();
  }), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});
