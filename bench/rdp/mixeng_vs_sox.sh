#!/usr/bin/env bash
# The reference beside crdp_mixeng_bench: sox resampling the same 60 s 1 kHz stereo tone
# from 44,100 and 48,000 Hz to 22,050 Hz, at quick quality (rate -q) and its default,
# timed with hyperfine. Prints each one's throughput in input frames per second and the
# signal-to-noise ratio of the tone it produces.
# Usage: bench/rdp/mixeng_vs_sox.sh
set -euo pipefail
command -v sox >/dev/null && command -v hyperfine >/dev/null || { echo "needs sox and hyperfine" >&2; exit 1; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
SECONDS_OF_TONE=60

# The SNR of a 1 kHz tone: the least-squares fit of a sine and cosine at 1 kHz is the
# signal, everything else (minus the mean) the noise. Skips the first and last 0.1 s.
snr() {
  python3 - "$1" "$2" <<'PY'
import math, struct, sys
raw = open(sys.argv[1], 'rb').read()
rate = int(sys.argv[2])
left = struct.unpack('<%dh' % (len(raw) // 2), raw)[0::2]
x = left[rate // 10: len(left) - rate // 10]
w = 2 * math.pi * 1000 / rate
mean = sum(x) / len(x)
ss = sc = cc = ys = yc = 0.0
for i, v in enumerate(x):
    s, c = math.sin(w * i), math.cos(w * i)
    ss += s * s; sc += s * c; cc += c * c; ys += (v - mean) * s; yc += (v - mean) * c
det = ss * cc - sc * sc
a, b = (ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det
sig = noise = 0.0
for i, v in enumerate(x):
    fit = a * math.sin(w * i) + b * math.cos(w * i)
    sig += fit * fit; noise += (v - mean - fit) ** 2
print('%.1f dB' % (10 * math.log10(sig / noise)))
PY
}

for in_rate in 44100 48000; do
  src="$WORK/tone-$in_rate.wav"
  sox -n -r "$in_rate" -c 2 -b 16 -e signed "$src" synth "$SECONDS_OF_TONE" sine 1000 vol 0.5
  json="$WORK/times-$in_rate.json"
  hyperfine --warmup 1 --runs 5 --export-json "$json" \
    -n "sox rate -q $in_rate" "sox $src -r 22050 $WORK/q.wav rate -q" \
    -n "sox rate $in_rate" "sox $src -r 22050 $WORK/d.wav rate" >/dev/null
  for quality in q d; do
    if [ "$quality" = q ]; then name="sox rate -q $in_rate"; else name="sox rate $in_rate"; fi
    mean="$(python3 -c 'import json,sys; r=[x for x in json.load(open(sys.argv[1]))["results"] if x["command"]==sys.argv[2]][0]; print(r["mean"])' "$json" "$name")"
    sox "$WORK/$quality.wav" -t raw -e signed -b 16 "$WORK/$quality.raw"
    fps="$(python3 -c "print('%.1fM' % ($in_rate * $SECONDS_OF_TONE / $mean / 1e6))")"
    echo "$name -> 22050: $fps input frames/s, SNR $(snr "$WORK/$quality.raw" 22050)"
  done
done
