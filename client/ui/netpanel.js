// The console's network panel of the selected VM: the latency chart with its three
// pollers, the route chip with its menu, and the warning bars for an airport node
// that has gone and for repeated outages.
//
// The chart runs only while the console is shown, the page is visible and the
// selected VM runs. Each poller skips its turn while its previous call is still
// open. The chart shows the last three minutes; points are kept for ten. A delay of
// null is drawn as a miss at the bottom; a measurement the backend does not support
// hides its line. The gateway's own samples replace the whole-path line: a VM whose
// last gateway answer was supported is not asked for the whole path.
'use strict';

const LAT_SPAN = 180000;
const LAT_KEEP = 600000;
const LAT_W = 600;
const LAT_H = 120;

// One VM's series; `t` is the page's clock for the two lines it measures itself and
// the service's sample time (milliseconds since 1970) for the gateway's samples.
const LAT = { vm: '', entry: [], full: [], gwExit: [], exitTarget: [], fullOn: true, gwOn: false, open: {} };

function dashVm() {
  const list = S.vms.vms;
  return list.find((v) => v.id === S.vms.selected) || list[0] || null;
}

function latForVm(id) {
  if (LAT.vm === id) return;
  Object.assign(LAT, { vm: id, entry: [], full: [], gwExit: [], exitTarget: [], fullOn: true, gwOn: false });
}

function latPush(series, t, ms, now) {
  series.push({ t, ms: typeof ms === 'number' ? ms : null });
  while (series.length && series[0].t < now - LAT_KEEP) series.shift();
}

// Every `every` ms while the chart runs: `cmd` for the selected VM, its answer to `take`.
function latPoller(name, every, cmd, take, skip) {
  setInterval(async () => {
    const vm = dashVm();
    if (S.view !== 'dash' || document.hidden || !vm || vm.state !== 'running') return;
    if (LAT.open[name] || (skip && skip())) return;
    latForVm(vm.id);
    LAT.open[name] = true;
    try {
      const answer = await invoke(cmd, { id: vm.id });
      if (LAT.vm === vm.id) take(answer, Date.now());
    } catch (e) {
      /* the chart keeps what it has */
    } finally {
      LAT.open[name] = false;
    }
    if (S.view === 'dash' && !S.routeMenu) render();
  }, every);
}

function startNetPanel() {
  latPoller('entry', 3000, 'vm_latency', (ms, now) => latPush(LAT.entry, now, ms, now));
  latPoller('full', 10000, 'vm_full_latency', (r, now) => {
    LAT.fullOn = !!(r && r.supported);
    if (LAT.fullOn) latPush(LAT.full, now, r.ms, now);
  }, () => LAT.gwOn);
  latPoller('gw', 12000, 'vm_gateway_exit_latency', (r) => {
    LAT.gwOn = !!(r && r.supported);
    const samples = LAT.gwOn && Array.isArray(r.samples) ? r.samples : [];
    LAT.gwExit = samples.map((s) => ({ t: s.t, ms: s.gateway_exit_ms }));
    LAT.exitTarget = samples.map((s) => ({ t: s.t, ms: s.exit_target_ms }));
  });
}

// The polyline pieces and the misses of one series inside the window ending at `now`,
// in chart coordinates for delays up to `top`.
function latGeometry(series, now, top) {
  const x = (t) => ((t - (now - LAT_SPAN)) / LAT_SPAN) * LAT_W;
  const y = (ms) => LAT_H - (Math.min(ms, top) / top) * (LAT_H - 6);
  const lines = [];
  const misses = [];
  let run = [];
  for (const p of series) {
    if (p.t < now - LAT_SPAN || p.t > now) continue;
    if (p.ms === null) {
      misses.push(Number(x(p.t).toFixed(1)));
      if (run.length) lines.push(run);
      run = [];
    } else {
      run.push(`${x(p.t).toFixed(1)},${y(p.ms).toFixed(1)}`);
    }
  }
  if (run.length) lines.push(run);
  return { lines, misses };
}

function latChart(now) {
  const shown = [
    ['entry', LAT.entry, true],
    ['full', LAT.full, LAT.fullOn && !LAT.gwOn],
    ['gwexit', LAT.gwExit, LAT.gwOn],
    ['exittarget', LAT.exitTarget, LAT.gwOn],
  ].filter(([, , on]) => on);
  const values = shown.flatMap(([, s]) => s.filter((p) => p.ms !== null && p.t >= now - LAT_SPAN).map((p) => p.ms));
  const top = Math.max(100, ...values);
  let body = '';
  let legend = '';
  for (const [key, series] of shown) {
    const { lines, misses } = latGeometry(series, now, top);
    for (const pts of lines) {
      body += pts.length === 1
        ? `<circle class="lat-${key}" cx="${pts[0].split(',')[0]}" cy="${pts[0].split(',')[1]}" r="2"/>`
        : `<polyline class="lat-${key}" points="${pts.join(' ')}"/>`;
    }
    for (const mx of misses) body += `<line class="lat-miss" x1="${mx}" y1="${LAT_H - 8}" x2="${mx}" y2="${LAT_H}"/>`;
    const last = series.length ? series[series.length - 1].ms : undefined;
    const value = last === undefined ? '—' : last === null ? t('lat.miss') : t('lat.ms', { ms: last });
    legend += `<span class="lat-key lat-${key}"><i></i>${t('lat.' + key)} <b>${esc(value)}</b></span>`;
  }
  return `<div class="lat-chart card"><div class="lat-head"><b>${t('lat.title')}</b><span class="muted">${t('lat.span')}</span></div>
    <svg viewBox="0 0 ${LAT_W} ${LAT_H}" preserveAspectRatio="none" role="img" aria-label="${t('lat.title')}">${body}</svg>
    <div class="lat-legend">${legend}</div></div>`;
}

/* ---------- route chip and menu ---------- */

function routeLabel(kind) {
  return hasText('route.' + kind) ? t('route.' + kind) : t('route.reality');
}

function routeChip(vm) {
  const routes = Array.isArray(vm.routes) ? vm.routes : [];
  if (routes.length < 2 || !['running', 'poweroff'].includes(vm.state)) return '';
  const how = vm.route_pin ? t('route.manual') : t('route.auto');
  const probe = vm.route_ok === null || vm.route_ok === undefined
    ? t('route.testing')
    : vm.route_ok ? (vm.route_ms === null || vm.route_ms === undefined ? '' : t('lat.ms', { ms: vm.route_ms })) : t('route.down');
  const now = vm.route || vm.route_pin;
  const menu = S.routeMenu === vm.id
    ? `<div class="route-menu" role="menu">${['auto', ...routes].map((k) => {
      const on = k === 'auto' ? !vm.route_pin : vm.route_pin === k;
      return `<button class="it ${on ? 'on' : ''}" role="menuitem" data-act="route-pick" data-route="${esc(k)}">${k === 'auto' ? t('route.auto_item') : esc(routeLabel(k))}</button>`;
    }).join('')}</div>`
    : '';
  return `<div class="route-wrap"><button class="chip route-chip ${vm.route_ok === false ? 'bad' : ''}" data-act="route-menu" data-id="${esc(vm.id)}">
    ${t('route.chip', { route: now ? esc(routeLabel(now)) : t('route.none') })} · ${how}${probe ? ' · ' + esc(probe) : ''}${I.chev}</button>${menu}</div>`;
}

/* ---------- warning bars ---------- */

function unstableBar(vm) {
  const u = vm.unstable;
  if (!u) return '';
  const reason = hasText('out.' + u.reason) ? t('out.' + u.reason) : t('out.other');
  let text = t('unst.text', { mins: u.mins, count: u.count, reason });
  if (u.seg) text += ' ' + t('unst.seg', { seg: hasText('seg.' + u.seg) ? t('seg.' + u.seg) : t('seg.other') });
  if (u.proxy) text += ' ' + t('unst.proxy', { proxy: esc(u.proxy) });
  return `<div class="warn-bar unstable">${I.warn}<span>${text}</span>
    <button class="btn ghost" data-act="unstable-dismiss" data-id="${esc(vm.id)}">${t('unst.dismiss')}</button></div>`;
}

function airportBar(vm) {
  if (!vm.airport_gone) return '';
  return `<div class="warn-bar airport-gone">${I.warn}<span>${t('air.gone')}</span>
    <button class="btn" data-act="airport-switch" data-id="${esc(vm.id)}">${t('air.switch')}</button></div>`;
}

// The panel under the VM cards; nothing without a VM.
function dashNet() {
  const vm = dashVm();
  if (!vm) return '';
  if (vm.state === 'running') latForVm(vm.id);
  const chart = vm.state === 'running' && LAT.vm === vm.id ? latChart(Date.now()) : '';
  return `<div class="net-panel">${airportBar(vm)}${unstableBar(vm)}<div class="net-row">${routeChip(vm)}${hook('connCheckButton', vm) || ''}</div>${chart}</div>`;
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

Object.assign(ACT, {
  'route-menu'(ds) {
    S.routeMenu = S.routeMenu === ds.id ? null : ds.id;
    render();
  },
  async 'route-pick'(ds) {
    const vm = S.vms.vms.find((v) => v.id === S.routeMenu);
    S.routeMenu = null;
    if (!vm) return render();
    const before = { route_pin: vm.route_pin, route_ok: vm.route_ok };
    vm.route_pin = ds.route === 'auto' ? '' : ds.route;
    vm.route_ok = null;
    render();
    try {
      await invoke('set_net_route', { id: vm.id, route: ds.route });
    } catch (e) {
      const cur = S.vms.vms.find((v) => v.id === vm.id);
      if (cur) Object.assign(cur, before);
      render();
      toast(parseErr(e).msg);
      return;
    }
    // The watchdog checks the new route at once; wait for its verdict.
    for (let i = 0; i < 14; i++) {
      await pause(700);
      await loadVms();
      render();
      const cur = S.vms.vms.find((v) => v.id === vm.id);
      if (!cur || (cur.route_ok !== null && cur.route_ok !== undefined)) break;
    }
  },
  async 'airport-switch'(ds) {
    try {
      await invoke('airport_switch', { id: ds.id });
      toast(t('air.switched'));
    } catch (e) {
      toast(t('air.failed', { e: parseErr(e).msg }));
    }
    await loadVms();
    render();
  },
  async 'unstable-dismiss'(ds) {
    await invoke('dismiss_unstable', { id: ds.id });
    const vm = S.vms.vms.find((v) => v.id === ds.id);
    if (vm) vm.unstable = null;
    render();
    await loadVms();
    render();
  },
});
