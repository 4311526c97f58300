#!/usr/bin/env bash
# The diagnostics export (velto-dev call export_diagnostics) with one running VM whose
# Corv.log is large and names its engine only in its last line, side by side with
# grep -F -m1 of that line on the same file. Prints wall time and peak memory of each:
# the export's peak memory should stay flat whatever the log's size.
# Usage: bench/diag/export_vs_grep.sh [build dir] [log size in MB]   (defaults: build, 500)
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT="$PWD"
BUILD="${1:-build}"
SIZE_MB="${2:-500}"
DEV="$ROOT/$BUILD/bin/velto-dev"
[ -x "$DEV" ] || { echo "build velto-dev first (cmake --build --preset dev)" >&2; exit 1; }

WORK="$(mktemp -d)"
trap 'SIM_CORVANE_HOME="$WORK/corvane" "$ROOT/sim/corvane/CorvManage" _sim shutdown-all >/dev/null 2>&1; rm -rf "$WORK"' EXIT
export SIM_CORVANE_HOME="$WORK/corvane" VELTO_TEST_CORVMANAGE="$ROOT/sim/corvane/CorvManage"
export SIM_MACOS_HOME="$WORK/mac" PATH="$ROOT/sim/macos:$PATH" VELTO_DATA_DIR="$WORK/data"
VM=VELTO-0000aaaa
MARKER="ENGINE: hardware assist VT-x"
"$VELTO_TEST_CORVMANAGE" _sim addvm "$VM" --running >/dev/null
LOG="$(dirname "$("$VELTO_TEST_CORVMANAGE" showvminfo "$VM" --machinereadable | sed -n 's/^CfgFile="\(.*\)"$/\1/p')")/Logs/Corv.log"
python3 - "$LOG" "$SIZE_MB" "$MARKER" <<'PY'
import sys
path, mb, marker = sys.argv[1], int(sys.argv[2]), sys.argv[3]
line = b"00:00:00.000000 VMM: an ordinary line of the hypervisor's log, nothing to see here\n"
block = line * ((1 << 20) // len(line))
with open(path, "ab") as f:
    for _ in range(mb * 1000 * 1000 // len(block)):
        f.write(block)
    f.write(b"00:00:01.000000 " + marker.encode() + b"\n")
PY
mkdir -p "$VELTO_DATA_DIR"
printf '{"server_url":"","email":"","vms":[{"id":"0000aaaa","name":"bench","machine":"%s"}]}' "$VM" > "$VELTO_DATA_DIR/state.json"

# row NAME COMMAND...: wall time and peak memory of one run.
row() {
  local name="$1"; shift
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" > "$WORK/out.txt"
  read -r secs kb < "$WORK/time.txt"
  printf "  %-34s %8.2f s %8.1f MB peak\n" "$name" "$secs" "$((kb / 1024))"
}

echo "Corv.log: $(stat -c %s "$LOG") bytes, the engine in its last line"
cat "$LOG" > /dev/null  # both read from the page cache
row "velto-dev call export_diagnostics" "$DEV" call export_diagnostics
grep -q "引擎 VT-x" "$(tail -1 "$WORK/out.txt" | python3 -c 'import json,sys; print(json.load(sys.stdin)["result"])')" ||
  { echo "the report does not name the engine" >&2; exit 1; }
row "grep -F -m1" grep -F -m1 "$MARKER" "$LOG"
