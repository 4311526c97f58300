#!/usr/bin/env bash
# velto-dev sha256 against openssl dgst -sha256 on a 1 GiB file in the page cache.
# Usage: bench/sha256_vs_openssl.sh [build dir]   (default: build, the dev preset)
# The goal is to stay within 10 % of openssl.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
DEV="$BUILD/bin/velto-dev"
[ -x "$DEV" ] || { echo "build velto-dev first (cmake --build --preset dev)" >&2; exit 1; }

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
FILE="$WORK/1g.bin"
# Random content, so no layer can take a short cut on zero pages.
head -c $((1 << 30)) /dev/urandom > "$FILE"
cat "$FILE" > /dev/null  # into the page cache

a="$("$DEV" sha256 "$FILE")"
b="$(openssl dgst -sha256 -r "$FILE" | cut -d' ' -f1)"
[ "$a" = "$b" ] || { echo "digests differ: $a vs $b" >&2; exit 1; }

export VELTO_DATA_DIR="$WORK/data"
hyperfine --warmup 1 --runs 5 \
  -n "velto-dev sha256" "$DEV sha256 $FILE" \
  -n "openssl dgst -sha256" "openssl dgst -sha256 $FILE"
