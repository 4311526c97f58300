#!/usr/bin/env bash
# The downloader (velto-dev download) side by side with aria2c -x6 -s6 -k8M and
# curl -o, on one file served by nginx on loopback (sendfile off, so the server
# copies as it would from a real disk cache to a real link), once with every
# connection capped at 20 MB/s and once without a cap.
#
# The work is equal: velto-dev checks the SHA-256 of what it wrote, so aria2c is
# given the digest to check (--checksum) and curl's file is hashed by sha256sum
# inside the timed command. The peers run in turns (velto, aria2c, curl, velto, …)
# for ROUNDS rounds so that a change in the machine's load hits all of them alike,
# and the table gives each one's median wall time, its peak memory, and the median
# of the per-round ratios against velto-dev. nginx's log counts the connections
# each peer opened.
#
# The row "limit" is what no downloader of this file can beat on this machine: the
# longer of curl fetching the file to /dev/null and openssl hashing the served copy
# (each timed on its own; its memory is the larger of the two peaks).
#
# Usage: bench/download/compare.sh [build dir] [size in MiB] [rounds]   (defaults: build, 1024, 5)
# The goals: wall time at most aria2c's, about six times curl's when capped, peak
# memory under 50 MB, and no more connections than workers. Build with the release
# preset, and run with TMPDIR=/dev/shm to keep disk write-back out of the numbers:
#   TMPDIR=/dev/shm bench/download/compare.sh build-release
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
SIZE_MIB="${2:-1024}"
ROUNDS="${3:-5}"
DEV="$BUILD/bin/velto-dev"
[ -x "$DEV" ] || { echo "build velto-dev first (cmake --build --preset dev)" >&2; exit 1; }
for tool in aria2c curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps)" >&2; exit 1; }
done

source bench/nginx.sh
mkdir -p "$WORK/out" "$WORK/www/capped"
head -c $((SIZE_MIB << 20)) /dev/urandom > "$WORK/www/file.bin"
ln "$WORK/www/file.bin" "$WORK/www/capped/file.bin"
DIGEST="$(sha256sum "$WORK/www/file.bin" | cut -d' ' -f1)"
start_nginx "sendfile off; log_format conn '\$connection'; access_log $WORK/access.log conn;" \
  'location /capped/ { limit_rate 20m; }'
BASE="$URL"
export VELTO_DATA_DIR="$WORK/data"
OUT="$WORK/out/file.bin"

# run NAME COMMAND...: times one download, checks its digest, and appends
# "name seconds peak-KiB connections" to $WORK/runs.
run() {
  local name="$1"; shift
  rm -f "$WORK/out/"*
  : > "$WORK/access.log"
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >/dev/null 2>"$WORK/stderr.txt" || {
    echo "$name failed:" >&2; cat "$WORK/stderr.txt" >&2; exit 1; }
  [ "$(sha256sum "$OUT" | cut -d' ' -f1)" = "$DIGEST" ] || { echo "$name: wrong digest" >&2; exit 1; }
  read -r secs kb < "$WORK/time.txt"
  echo "$name $secs $kb $(sort -u "$WORK/access.log" | wc -l)" >> "$WORK/runs"
}

# limit URL: the longer of curl to /dev/null and `openssl dgst -sha256` of the file,
# appended to $WORK/runs as the row "limit".
limit() {
  : > "$WORK/access.log"
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" curl -sS -o /dev/null "$1"
  read -r fetch fetch_kb < "$WORK/time.txt"
  local conns; conns=$(sort -u "$WORK/access.log" | wc -l)
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" openssl dgst -sha256 "$WORK/www/file.bin" >/dev/null
  read -r hash hash_kb < "$WORK/time.txt"
  python3 -c 'import sys; a = sys.argv[1:]; print("limit", max(float(a[0]), float(a[2])), max(int(a[1]), int(a[3])), a[4])' \
    "$fetch" "$fetch_kb" "$hash" "$hash_kb" "$conns" >> "$WORK/runs"
}

# table TITLE: the medians of $WORK/runs, then empties it.
table() {
  echo "$1 ($SIZE_MIB MiB, $ROUNDS rounds, medians; ratio = peer / velto-dev, per round)"
  python3 - "$WORK/runs" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    name, secs, kb, conns = line.split()
    runs.setdefault(name, []).append((float(secs), int(kb), int(conns)))
ours = runs["velto-dev"]
for name, rows in runs.items():
    secs = statistics.median(r[0] for r in rows)
    peak = statistics.median(r[1] for r in rows) / 1024
    conns = max(r[2] for r in rows)
    ratio = statistics.median(r[0] / o[0] for r, o in zip(rows, ours))
    print(f"  {name:<22} {secs:8.2f} s {peak:8.1f} MB peak {conns:4d} conn  ratio {ratio:5.2f}")
PY
  rm -f "$WORK/runs"
}

for where in capped ""; do
  URL="$BASE/${where:+$where/}file.bin"
  for _ in $(seq "$ROUNDS"); do
    run velto-dev "$DEV" download "$URL" "$OUT" "$DIGEST"
    run aria2c-x6-s6-k8M aria2c -q -x6 -s6 -k8M --checksum=sha-256="$DIGEST" -d "$WORK/out" -o file.bin "$URL"
    run curl+sha256sum sh -c 'curl -sS -o "$1" "$2" && sha256sum "$1"' _ "$OUT" "$URL"
    limit "$URL"
  done
  table "${where:-unlimited}${where:+ at 20 MB/s per connection}"
done
