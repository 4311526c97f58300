#!/usr/bin/env bash
# The delta image download (velto-dev image-download with a seed) side by side with
# zsync -i on the same nginx, for image pairs whose v2 has 1 %, 5 % and 30 % of v1's
# 64 KiB grains rewritten. Both start from v1 on disk; the rows give the bytes
# fetched (the chunk manifest and the .zsync control file included), the requests,
# wall time and peak memory. Then a v2 that differs from v1 only in its .ovf: the
# assembly, which takes nearly everything from the seed, against cp and cat of the
# file and against cp plus two sha256sum runs.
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

# The seed: v1 with its manifest, kept by velto-dev in its data folder.
export VELTO_DATA_DIR="$WORK/data"
cp "$WORK/v1.ova" "$WORK/seed.ova"
"$DEV" update-seed "$WORK/data/cache/seed" "$WORK/seed.ova" "$WORK/www/v1.json" >/dev/null

sha() { sha256sum "$1" | cut -d' ' -f1; }

# asset NAME: the image Asset of www/NAME.ova with its chunk manifest, as a file.
asset() {
  local size
  size="$(stat -c %s "$WORK/www/$1.ova")"
  printf '{"version":"2.0","url":"%s/%s.ova","sha256":"%s","size":%s,"arch":"arm64","chunks":{"url":"%s/%s.json","sha256":"%s"}}' \
    "$URL" "$1" "$(sha "$WORK/www/$1.ova")" "$size" "$URL" "$1" "$(sha "$WORK/www/$1.json")" > "$WORK/asset.json"
}

# measure NAME OUTPUT EXPECTED COMMAND...: runs one download, checks its digest, and
# prints its row: bytes and requests from nginx's log of this run, wall time, peak memory.
measure() {
  local name="$1" out="$2" expected="$3"; shift 3
  local mark
  mark="$(wc -l < "$WORK/access.log" 2>/dev/null || echo 0)"
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt" || {
    echo "$name failed:" >&2; cat "$WORK/stdout.txt" "$WORK/stderr.txt" >&2; exit 1; }
  [ "$(sha "$out")" = "$expected" ] || { echo "$name: wrong digest" >&2; exit 1; }
  read -r secs kb < "$WORK/time.txt"
  tail -n +"$((mark + 1))" "$WORK/access.log" | awk -v n="$name" -v s="$secs" -v kb="$kb" \
    '{ bytes += $1; reqs++ } END { printf "  %-22s %10.1f MB %7d req %8.2f s %8.1f MB peak\n", n, bytes / 1e6, reqs, s, kb / 1024 }'
}

echo "v1: $(stat -c %s "$WORK/v1.ova") bytes; nginx ${RATE:+limit_rate $RATE per connection}${RATE:-without a rate cap}"
for pct in "${PCTS[@]}"; do
  name="v2-$pct"
  want="$(sha "$WORK/www/$name.ova")"
  echo "$pct % of the grains changed ($(stat -c %s "$WORK/www/$name.ova") bytes):"
  asset "$name"
  rm -f "$WORK/out/"*
  measure "velto-dev (delta)" "$WORK/out/$name.ova" "$want" "$DEV" image-download "$WORK/asset.json" "$WORK/out/$name.ova"
  rm -f "$WORK/out/"*
  measure "zsync -i v1.ova" "$WORK/out/$name.ova" "$want" \
    zsync -q -i "$WORK/v1.ova" -o "$WORK/out/$name.ova" "$URL/$name.ova.zsync"
done

# timed NAME COMMAND: wall time of a local command, as a row.
timed() {
  local name="$1"; shift
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" bash -c "$*" >/dev/null
  read -r secs kb < "$WORK/time.txt"
  printf "  %-36s %8.2f s %8.1f MB peak\n" "$name" "$secs" "$((kb / 1024))"
}

echo "v2 with only its .ovf changed:"
asset ovf
rm -f "$WORK/out/"*
measure "velto-dev (delta)" "$WORK/out/ovf.ova" "$(sha "$WORK/www/ovf.ova")" \
  "$DEV" image-download "$WORK/asset.json" "$WORK/out/ovf.ova"
rm -f "$WORK/out/"*
timed "cp" "cp '$WORK/v1.ova' '$WORK/out/copy.ova'"
rm -f "$WORK/out/"*
timed "cat" "cat '$WORK/v1.ova' > '$WORK/out/copy.ova'"
rm -f "$WORK/out/"*
timed "cp + sha256sum twice" "cp '$WORK/v1.ova' '$WORK/out/copy.ova' && sha256sum '$WORK/v1.ova' '$WORK/out/copy.ova'"
