#!/usr/bin/env bash
# The delta image download (velto-dev image-download with a seed) side by side with
# zsync -i on the same nginx, for image pairs whose v2 has 1 %, 5 % and 30 % of v1's
# 64 KiB grains rewritten. Both start from v1 on disk; the rows give the bytes
# fetched (the chunk manifest and the .zsync control file included), the requests,
# wall time and peak memory. Then a v2 that differs from v1 only in its .ovf: the
# assembly, which takes nearly everything from the seed, against cp and cat of the
# file and against cp plus two sha256sum runs.
# Each row is the median of ROUNDS runs (3) made in turns with the other rows of its
# group, the one that goes first changing from round to round; every output's digest
# is checked, and each side's set-up (the seed for velto-dev, the v1 copy for zsync, an
# empty output folder) is made before its timing starts.
# Usage: bench/image/compare.sh [build dir] [size in MiB]   (defaults: build, 1024)
#   RATE=25m caps every connection at that rate (nginx limit_rate); unset, no cap.
# The goals: at 1 % and 5 % at most 1.25 times zsync's bytes in less time; the .ovf-only
# assembly no slower than cp plus two sha256sum runs.
# Build with the release preset for the numbers: bench/image/compare.sh build-release
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT="$PWD"
BUILD="${1:-build}"
SIZE_MIB="${2:-1024}"
DEV="$ROOT/$BUILD/bin/velto-dev"
MAKE_CHUNKS="$ROOT/sim/service/make_chunks.py"
[ -x "$DEV" ] || { echo "build velto-dev first (cmake --build --preset dev)" >&2; exit 1; }
for tool in qemu-img zsync zsyncmake python3 tar; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps)" >&2; exit 1; }
done

source bench/nginx.sh
mkdir -p "$WORK/out" "$WORK/build"

# raw OUT: a disk of SIZE_MIB whose grains are random or compressible text, half each.
# raw OUT IN PCT: IN with PCT % of its grains rewritten with new random bytes.
raw() {
  python3 - "$SIZE_MIB" "$@" <<'PY'
import random, sys
GRAIN = 64 << 10
mib, out = int(sys.argv[1]), sys.argv[2]
count = (mib << 20) // GRAIN
with open(out, "wb") as dst:
    if len(sys.argv) == 3:
        rnd = random.Random(1)
        for i in range(count):
            dst.write(rnd.randbytes(GRAIN) if rnd.random() < 0.5 else ((b"grain %d " % i) * GRAIN)[:GRAIN])
    else:
        src, pct = sys.argv[3], int(sys.argv[4])
        rnd = random.Random(pct)
        changed = set(rnd.sample(range(count), count * pct // 100))
        with open(src, "rb") as f:
            for i in range(count):
                block = f.read(GRAIN)
                dst.write(rnd.randbytes(GRAIN) if i in changed else block)
PY
}

# vmdk RAW: the stream-optimized disk of RAW, as RAW.vmdk.
vmdk() { qemu-img convert -f raw -O vmdk -o subformat=streamOptimized "$1" "$1.vmdk"; }

# ova NAME VMDK OVF: the OVA of the disk with OVF as its descriptor, and its chunk
# manifest NAME.json, both in www/.
ova() {
  local d="$WORK/build/$1"
  mkdir -p "$d"
  printf '%s' "$3" > "$d/image.ovf"
  ln "$2" "$d/disk.vmdk"
  tar --format=ustar -cf "$WORK/www/$1.ova" -C "$d" image.ovf disk.vmdk
  rm -rf "$d"
  python3 "$MAKE_CHUNKS" "$WORK/www/$1.ova" "$WORK/www/$1.json"
}

echo "making the images ($SIZE_MIB MiB disks) ..."
raw "$WORK/v1.raw"
vmdk "$WORK/v1.raw"
ova v1 "$WORK/v1.raw.vmdk" '<?xml version="1.0"?><Envelope version="1"/>'
ova ovf "$WORK/v1.raw.vmdk" '<?xml version="1.0"?><Envelope version="2"/>'
PCTS=(1 5 30)
for pct in "${PCTS[@]}"; do
  raw "$WORK/v2.raw" "$WORK/v1.raw" "$pct"
  vmdk "$WORK/v2.raw"
  ova "v2-$pct" "$WORK/v2.raw.vmdk" '<?xml version="1.0"?><Envelope version="1"/>'
  rm -f "$WORK/v2.raw" "$WORK/v2.raw.vmdk"
done
rm -f "$WORK/v1.raw" "$WORK/v1.raw.vmdk"
cp "$WORK/www/v1.ova" "$WORK/v1.ova"

for pct in "${PCTS[@]}"; do
  (cd "$WORK/www" && zsyncmake -u "v2-$pct.ova" -o "v2-$pct.ova.zsync" "v2-$pct.ova")
done
LIMIT=""; [ -n "${RATE:-}" ] && LIMIT="limit_rate $RATE;"
start_nginx "log_format bench '\$body_bytes_sent'; access_log $WORK/access.log bench;" "$LIMIT"

ROUNDS="${ROUNDS:-3}"
export VELTO_DATA_DIR="$WORK/data"

sha() { sha256sum "$1" | cut -d' ' -f1; }

# The seed: v1 with its manifest, kept by velto-dev in its data folder; made anew
# before each of its runs, since a download may leave the seed changed.
fresh_seed() {
  rm -rf "$WORK/data/cache/seed"
  cp "$WORK/v1.ova" "$WORK/seed.ova"
  "$DEV" update-seed "$WORK/data/cache/seed" "$WORK/seed.ova" "$WORK/www/v1.json" >/dev/null
}

# asset NAME: the image Asset of www/NAME.ova with its chunk manifest, as a file.
asset() {
  local size
  size="$(stat -c %s "$WORK/www/$1.ova")"
  printf '{"version":"2.0","url":"%s/%s.ova","sha256":"%s","size":%s,"arch":"arm64","chunks":{"url":"%s/%s.json","sha256":"%s"}}' \
    "$URL" "$1" "$(sha "$WORK/www/$1.ova")" "$size" "$URL" "$1" "$(sha "$WORK/www/$1.json")" > "$WORK/asset.json"
}

# measure ROW OUTPUT EXPECTED COMMAND...: runs the command once, checks the output's
# digest (an empty EXPECTED: the command's output is not a file to check), and adds
# "seconds peak-KiB bytes requests" to the row's record (bytes and requests from
# nginx's log of this run).
measure() {
  local row="$1" out="$2" expected="$3"; shift 3
  local mark secs kb
  mark="$(wc -l < "$WORK/access.log" 2>/dev/null || echo 0)"
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt" || {
    echo "$row failed:" >&2; cat "$WORK/stdout.txt" "$WORK/stderr.txt" >&2; exit 1; }
  if [ -n "$expected" ]; then
    [ "$(sha "$out")" = "$expected" ] || { echo "$row: wrong digest" >&2; exit 1; }
  fi
  read -r secs kb < "$WORK/time.txt"
  tail -n +"$((mark + 1))" "$WORK/access.log" 2>/dev/null | awk -v s="$secs" -v kb="$kb" \
    '{ bytes += $1; reqs++ } END { printf "%s %s %d %d\n", s, kb, bytes, reqs }' >> "$WORK/rows/$row"
}

# report ROW...: one line per row, the medians of its runs.
report() {
  python3 - "$WORK/rows" "$@" <<'PY'
import statistics, sys
folder, rows = sys.argv[1], sys.argv[2:]
for row in rows:
    with open(f"{folder}/{row}") as f:
        runs = [[float(x) for x in line.split()] for line in f if line.strip()]
    secs, kb, nbytes, reqs = (statistics.median(col) for col in zip(*runs))
    name = row.split("=", 1)[1].replace("_", " ")
    net = f"{nbytes / 1e6:10.1f} MB {reqs:7.0f} req" if nbytes else " " * 22
    print(f"  {name:<26} {net} {secs:8.2f} s {kb / 1024:8.1f} MB peak   ({len(runs)} runs)")
PY
}

# in_turns ROUND SIDE...: the sides of a group, rotated by the round.
in_turns() {
  local round="$1"; shift
  local sides=("$@") n=$#
  for ((i = 0; i < n; i++)); do echo "${sides[$(((i + round) % n))]}"; done
}

mkdir -p "$WORK/rows"
echo "v1: $(stat -c %s "$WORK/v1.ova") bytes; nginx ${RATE:+limit_rate $RATE per connection}${RATE:-without a rate cap}"
echo "medians of $ROUNDS runs each, in turns"
for pct in "${PCTS[@]}"; do
  name="v2-$pct"
  want="$(sha "$WORK/www/$name.ova")"
  asset "$name"
  for ((round = 0; round < ROUNDS; round++)); do
    for side in $(in_turns "$round" velto zsync); do
      rm -f "$WORK/out/"*
      if [ "$side" = velto ]; then
        fresh_seed
        measure "$pct=velto-dev_(delta)" "$WORK/out/$name.ova" "$want" \
          "$DEV" image-download "$WORK/asset.json" "$WORK/out/$name.ova"
      else
        measure "$pct=zsync_-i_v1.ova" "$WORK/out/$name.ova" "$want" \
          zsync -q -i "$WORK/v1.ova" -o "$WORK/out/$name.ova" "$URL/$name.ova.zsync"
      fi
    done
  done
  echo "$pct % of the grains changed ($(stat -c %s "$WORK/www/$name.ova") bytes):"
  report "$pct=velto-dev_(delta)" "$pct=zsync_-i_v1.ova"
done

echo "v2 with only its .ovf changed:"
asset ovf
want="$(sha "$WORK/www/ovf.ova")"
copy="$(sha "$WORK/v1.ova")"
for ((round = 0; round < ROUNDS; round++)); do
  for side in $(in_turns "$round" velto cp cat cpsha); do
    rm -f "$WORK/out/"*
    case "$side" in
      velto) fresh_seed
             measure "ovf=velto-dev_(delta)" "$WORK/out/ovf.ova" "$want" \
               "$DEV" image-download "$WORK/asset.json" "$WORK/out/ovf.ova" ;;
      cp) measure "ovf=cp" "$WORK/out/copy.ova" "$copy" cp "$WORK/v1.ova" "$WORK/out/copy.ova" ;;
      cat) measure "ovf=cat" "$WORK/out/copy.ova" "$copy" \
             bash -c "cat '$WORK/v1.ova' > '$WORK/out/copy.ova'" ;;
      cpsha) measure "ovf=cp_+_sha256sum_twice" "$WORK/out/copy.ova" "$copy" \
               bash -c "cp '$WORK/v1.ova' '$WORK/out/copy.ova' && sha256sum '$WORK/v1.ova' '$WORK/out/copy.ova'" ;;
    esac
  done
done
report "ovf=velto-dev_(delta)" "ovf=cp" "ovf=cat" "ovf=cp_+_sha256sum_twice"
