// The billing page's rules, loaded with the frame's scripts into a blank page: the
// status column over status and time left, and which devices count as orphans.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchChromium, pageWithScripts } from './chromium.mjs';

let browser;
let page;

before(async () => {
  browser = await launchChromium();
  page = await pageWithScripts(browser, ['theme-boot.js', 'i18n.js', 'main.js', 'draw.js', 'dialogs.js', 'settings.js', 'billing.js']);
});

after(() => browser.close());

const H = 3600;
const D = 86400;

test('the status column over status and time left', async () => {
  const cases = [
    // status, seconds left, text, tone, renewing urged
    ['active', 3 * H, '今天到期', 'warn', true],
    ['active', 30 * H, '还剩 2 天到期', 'warn', true],
    ['active', D - 1, '今天到期', 'warn', true],
    ['active', D, '还剩 1 天到期', 'warn', true],
    ['active', D + 1, '还剩 2 天到期', 'warn', true],
    ['active', 7 * D - 1, '还剩 7 天到期', 'warn', true],
    ['active', 7 * D, '订阅中', 'ok', false],
    ['active', 0, '今天到期', 'warn', true],
    ['active', -5 * D, '今天到期', 'warn', true],
    ['grace', 90 * D, '已到期 · 宽限期内仍可使用，请尽快续费', 'warn', true],
    ['grace', -D, '已到期 · 宽限期内仍可使用，请尽快续费', 'warn', true],
    ['expired', 90 * D, '已到期', 'fail', true],
    ['ACTIVE', 90 * D, '已到期', 'fail', true],
    ['', 90 * D, '已到期', 'fail', true],
  ];
  const now = 1800000000;
  const got = await page.evaluate(([rows, now]) => rows.map(([status, left]) => {
    const r = subStatus({ status, expires_at: now + left }, now);
    return [status, left, r.text, r.tone, r.urge];
  }), [cases, now]);
  assert.deepEqual(got, cases);
});

test('orphans: not local by the service and held by no VM of this computer', async () => {
  const got = await page.evaluate(() => {
    S.vms.vms = [{ id: 'a', name: 'A', device_id: 'dev-here' }];
    S.cloud = [
      { device_id: 'dev-here', name: 'x', created: 0, status: '', local: false },
      { device_id: 'dev-away', name: '', created: 0, status: '', local: false },
      { device_id: 'dev-mine', name: '', created: 0, status: '', local: true },
    ];
    const one = [orphans().map((d) => d.device_id), isOrphan('dev-here'), isOrphan('dev-away'), isOrphan('dev-mine'),
      isOrphan('dev-unknown'), isOrphan(''), subVmName('dev-here'), subVmName('dev-away'), subVmName('dev-unknown')];
    S.cloud = null;
    return [one, orphans().length, isOrphan('dev-away')];
  });
  assert.deepEqual(got, [
    [['dev-away'], false, true, false, false, false, 'A', '其他电脑上的虚拟机', '其他电脑上的虚拟机'],
    0, false,
  ]);
});

test('the new-VM choice: free subscriptions keep their number on the billing page', async () => {
  const got = await page.evaluate(() => freeSubs([
    { id: 'a', status: 'active', device_id: 'dev-1', in_use: true },
    { id: 'b', status: 'active', device_id: '', in_use: false },
    { id: 'c', status: 'expired', device_id: '', in_use: false },
    { id: 'd', status: 'grace', device_id: '', in_use: false },
    { id: 'e', status: 'active', device_id: '', in_use: true },
    { id: 'f', status: 'active', device_id: 'dev-2', in_use: false },
    { id: 'g', status: 'paused', device_id: '', in_use: false },
  ]).map((s) => [s.id, s.n]));
  // Only an expired one is left out for its status; a grace period still counts.
  assert.deepEqual(got, [['b', 2], ['d', 4], ['g', 7]]);
});
