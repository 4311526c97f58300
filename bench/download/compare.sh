#!/usr/bin/env bash
# The downloader (velto-dev download) side by side with aria2c -x6 -s6 -k8M and
# curl -o, on one file served by nginx on loopback with every connection capped at
# 25 MB/s. Prints wall time, throughput and peak memory of each, and checks digests.
# Usage: bench/download/compare.sh [build dir] [size in MiB]   (defaults: build, 1024)
# The goals: at least as fast as aria2c, about six times curl, peak memory under 50 MB.
# Build with the release preset, and run with TMPDIR=/dev/shm to keep disk write-back
# out of the numbers: TMPDIR=/dev/shm bench/download/compare.sh build-release
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
SIZE_MIB="${2:-1024}"
DEV="$BUILD/bin/velto-dev"
[ -x "$DEV" ] || { echo "build velto-dev first (cmake --build --preset dev)" >&2; exit 1; }
for tool in aria2c curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps)" >&2; exit 1; }
done

source bench/nginx.sh
mkdir -p "$WORK/out"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/www/file.bin"
DIGEST="$(sha256sum "$WORK/www/file.bin" | cut -d' ' -f1)"
start_nginx 'access_log off;' 'limit_rate 25m;'
URL="$URL/file.bin"

# run NAME OUTPUT COMMAND...: times one download, checks its digest, prints a row.
run() {
  local name="$1" out="$2"; shift 2
  rm -f "$WORK/out/"*
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/stderr.txt" || {
    echo "$name failed:" >&2; cat "$WORK/stderr.txt" >&2; exit 1; }
  [ "$(sha256sum "$out" | cut -d' ' -f1)" = "$DIGEST" ] || { echo "$name: wrong digest" >&2; exit 1; }
  read -r secs kb < "$WORK/time.txt"
  awk -v n="$name" -v s="$secs" -v kb="$kb" -v mib="$SIZE_MIB" \
    'BEGIN { printf "%-26s %8.2f s %9.1f MiB/s %8.1f MB peak\n", n, s, mib / s, kb / 1024 }'
}

echo "file: $SIZE_MIB MiB, nginx limit_rate 25m per connection"
export VELTO_DATA_DIR="$WORK/data"
run "velto-dev download" "$WORK/out/file.bin" "$DEV" download "$URL" "$WORK/out/file.bin" "$DIGEST"
run "aria2c -x6 -s6 -k8M" "$WORK/out/file.bin" aria2c -q -x6 -s6 -k8M -d "$WORK/out" -o file.bin "$URL"
run "curl -o" "$WORK/out/file.bin" curl -sS -o "$WORK/out/file.bin" "$URL"
