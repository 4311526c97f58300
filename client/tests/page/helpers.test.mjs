// The page scripts' pure helpers (texts, escaping, money, the Markdown subset, the
// in-place update), loaded alone into a blank page: no backend and no running page,
// so each contract is checked on its own, including cases no view reaches yet.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchChromium } from './chromium.mjs';

const UI = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../ui');

let browser;
let page;

before(async () => {
  browser = await launchChromium();
  page = await browser.newPage();
  await page.setContent('<!doctype html><html><body><div id="app"></div><div id="toast"></div></body></html>');
  for (const script of ['theme-boot.js', 'i18n.js', 'main.js', 'draw.js'])
    await page.addScriptTag({ path: path.join(UI, script) });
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
