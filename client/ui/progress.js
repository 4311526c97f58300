// Download speeds as the progress display shows them (the image's, and the client
// update's in its dialog): a series of byte counts that starts again whenever the
// count drops (a restarted download), measured over about the last 5 seconds.
'use strict';

// The series `series` (or none yet) with one more byte count: {samples, speed}, the
// speed in bytes per second over the samples kept.
function speedSample(series, done) {
  const now = Date.now();
  const last = series && series.samples[series.samples.length - 1];
  // The first sample only sets the start: a resumed download already counts earlier bytes.
  if (!last || done < last[1]) return { samples: [[now, done]], speed: 0 };
  const samples = series.samples;
  samples.push([now, done]);
  while (samples.length > 2 && now - samples[1][0] >= 5000) samples.shift();
  const [t0, d0] = samples[0];
  series.speed = now - t0 >= 2000 ? ((done - d0) * 1000) / (now - t0) : 0;
  return series;
}

// Called for each "progress" payload of step "image" that carries a byte count.
function speedOnProgress(p) {
  S.dl = speedSample(S.dl, p.done);
}

// Bytes per second as "1.5 MB/s", "12 MB/s" or "1 KB/s" (binary units).
function fmtSpeed(bps) {
  const mb = bps / 1048576;
  if (mb >= 1) return `${mb < 10 ? mb.toFixed(1) : Math.round(mb)} MB/s`;
  return `${Math.max(1, Math.round(bps / 1024))} KB/s`;
}
