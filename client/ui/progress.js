// The download speed of the image as the progress display shows it: a series of
// byte counts that starts again whenever the count drops (a restarted download),
// measured over about the last 5 seconds.
'use strict';

// Called for each "progress" payload of step "image" that carries a byte count.
function speedOnProgress(p) {
  const now = Date.now();
  const series = S.dl;
  const last = series && series.samples[series.samples.length - 1];
  // The first sample only sets the start: a resumed download already counts earlier bytes.
  if (!last || p.done < last[1]) {
    S.dl = { samples: [[now, p.done]], speed: 0 };
    return;
  }
  const samples = series.samples;
  samples.push([now, p.done]);
  while (samples.length > 2 && now - samples[1][0] >= 5000) samples.shift();
  const [t0, d0] = samples[0];
  series.speed = now - t0 >= 2000 ? ((p.done - d0) * 1000) / (now - t0) : 0;
}

// Bytes per second as "1.5 MB/s", "12 MB/s" or "1 KB/s" (binary units).
function fmtSpeed(bps) {
  const mb = bps / 1048576;
  if (mb >= 1) return `${mb < 10 ? mb.toFixed(1) : Math.round(mb)} MB/s`;
  return `${Math.max(1, Math.round(bps / 1024))} KB/s`;
}
