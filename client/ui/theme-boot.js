// Runs before any style sheet so that a dark window never flashes white: chooses
// the theme and sets the root element's data-theme, and keeps the page unseen until
// its first view is ready. Also defines the page's settings store, which the later
// scripts share, and the theme rule that appearance.js applies again when the choice
// or the system's preference changes.
'use strict';

// Page settings in local storage (keys "velto.…"). A read that fails gives the
// default; a write that fails keeps the value in memory for this run only.
const store = (() => {
  const mem = new Map();
  return {
    get(key) {
      if (mem.has(key)) return mem.get(key);
      try { return localStorage.getItem(key); } catch (e) { return null; }
    },
    set(key, value) {
      mem.set(key, String(value));
      try { localStorage.setItem(key, String(value)); mem.delete(key); } catch (e) { /* kept in memory */ }
    },
    remove(key) {
      mem.set(key, null);
      try { localStorage.removeItem(key); mem.delete(key); } catch (e) { /* kept in memory */ }
    },
  };
})();

// "system", "light" or "dark"; anything else stored counts as "system".
function themeChoice() {
  const v = store.get('velto.theme');
  return v === 'light' || v === 'dark' ? v : 'system';
}

function systemPrefersDark() {
  return !!(window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches);
}

function themeDarkFor(choice) {
  return choice === 'dark' || (choice === 'system' && systemPrefersDark());
}

document.documentElement.setAttribute('data-theme', themeDarkFor(themeChoice()) ? 'dark' : 'light');

// Nothing of the page shows until start.js has drawn the first view with its fonts and
// pictures (page-wait: index.html's cover lies over it); a page whose scripts never
// get that far shows all the same.
document.documentElement.classList.add('page-wait');
setTimeout(() => document.documentElement.classList.remove('page-wait'), 15000);
