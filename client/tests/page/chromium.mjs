// Debian's chromium, headless, through the page's own playwright-core.
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
const modules = process.env.VELTO_UI_MODULES || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../ui/node_modules');
const { chromium } = require(path.join(modules, 'playwright-core'));

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run'],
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
