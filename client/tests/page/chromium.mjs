// Debian's chromium, headless, through the page's own playwright-core.
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const modules = process.env.VELTO_UI_MODULES || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../ui/node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

// The browser's own features the tests have no use for. Debian's chromium has only the
// full browser's headless mode, which gives every browser context a window of its own:
// each new window started a renderer for the address bar's popup and the browser kept
// a spare renderer warm for the next page, about two processor-seconds a context. A
// later --disable-features replaces an earlier one, so the list repeats the one
// playwright-core (1.65.1) passes itself.
const DISABLED_FEATURES = [
  // playwright-core's
  'AvoidUnnecessaryBeforeUnloadCheckSync', 'DestroyProfileOnBrowserClose', 'HttpsUpgrades',
  'HttpsFirstBalancedModeAutoEnable', 'LensOverlay', 'MediaRouter', 'PaintHolding', 'ThirdPartyStoragePartitioning',
  'AvoidCorsURLLoaderRestartOnRedirect', 'TcpPortRandomizationWin', 'OptimizationHints', 'NetworkTimeServiceQuerying',
  'AimEnabled', 'PreconnectToSearch', 'msForceBrowserSignIn', 'msEdgeUpdateLaunchServicesPreferredVersion',
  // ours
  'WebUIOmniboxPopup', 'WebUIOmniboxAimPopup', 'WebUIOmniboxFullPopup', 'SpareRendererForSitePerProcess',
];

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', `--disable-features=${DISABLED_FEATURES.join(',')}`],
  });
}

const UI = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../ui');

// A blank page holding the frame's root elements with the given page scripts loaded
// in order, for tests of the page's helpers without a backend.
export async function pageWithScripts(browser, scripts) {
  const page = await browser.newPage();
  await page.setContent('<!doctype html><html><body><div id="app"></div><div id="toast"></div></body></html>');
  for (const script of scripts) await page.addScriptTag({ path: path.join(UI, script) });
  return page;
}
