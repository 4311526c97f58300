#!/usr/bin/env bash
# velto-dev call list_vms against a shell script doing the same tool runs and keychain
# reads, side by side in one run: three running VMs of the CorvManage stand-in, each
# with its agent's status properties and its device credential in a private keyring
# (gnome-keyring on a private D-Bus session).
# Usage: bench/vm/list_vs_shell.sh [build dir]   (default: build, the dev preset)
# The goal: the client adds little beyond the process spawns of the script.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="$(realpath "${1:-build}")"
DEV="$BUILD/bin/velto-dev"
[ -x "$DEV" ] || { echo "build velto-dev first (cmake --build --preset dev)" >&2; exit 1; }
for tool in hyperfine secret-tool dbus-run-session gnome-keyring-daemon; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps)" >&2; exit 1; }
done

if [ -z "${VELTO_BENCH_INNER:-}" ]; then
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
  mkdir -p "$WORK/home/run" && chmod 700 "$WORK/home/run"
  exec env -u DBUS_SESSION_BUS_ADDRESS VELTO_BENCH_INNER="$WORK" HOME="$WORK/home" \
    XDG_DATA_HOME="$WORK/home/share" XDG_RUNTIME_DIR="$WORK/home/run" \
    dbus-run-session -- "$0" "$BUILD"
fi

WORK="$VELTO_BENCH_INNER"
echo -n bench | gnome-keyring-daemon -r -d --unlock --components=secrets >/dev/null 2>&1
TOOL="$PWD/sim/corvane/CorvManage"
export SIM_CORVANE_HOME="$WORK/corvane" VELTO_DATA_DIR="$WORK/data" VELTO_TEST_CORVMANAGE="$TOOL"
mkdir -p "$VELTO_DATA_DIR"

ids=(0000a001 0000a002 0000a003)
vms=""
for n in 0 1 2; do
  id="${ids[$n]}"
  vm="VELTO-$id"
  "$TOOL" _sim addvm "$vm" --running
  for pair in vpn=up exit_ip=198.51.100.$((n + 1)) hostname=vm$n image_version=2026.10.25 last_error=; do
    "$TOOL" guestproperty set "$vm" "/velto/status/${pair%%=*}" "${pair#*=}" --flags TRANSIENT
  done
  printf '%s' "0f8a5b1e-3c2d-4e6f-9a7b-1c2d3e4f5a6$n" |
    secret-tool store --label "$id" service VELTO account "credential:bench@velto.test:$id"
  vms+="${vms:+,}{\"id\":\"$id\",\"name\":\"vm $n\",\"machine\":\"$vm\",\"ssh_port\":$((2222 + n)),"
  vms+="\"image_version\":\"2026.10.25\",\"core_routes\":[\"reality\",\"airport\"]}"
done
printf '{"server_url":"","email":"bench@velto.test","selected":"%s","vms":[%s]}' "${ids[0]}" "$vms" > "$VELTO_DATA_DIR/state.json"

cat > "$WORK/same-work.sh" <<EOF
#!/usr/bin/env bash
"$TOOL" list vms >/dev/null &
"$TOOL" list runningvms >/dev/null &
wait
for id in ${ids[*]}; do
  "$TOOL" guestproperty enumerate "VELTO-\$id" --patterns '/velto/status/*' >/dev/null
  secret-tool lookup service VELTO account "credential:bench@velto.test:\$id" >/dev/null
done
EOF
chmod +x "$WORK/same-work.sh"

reply="$("$DEV" call list_vms '{}' | tail -n 1)"
if ! grep -q '"running":3' <<<"$reply" || [ "$(grep -o '"ssh_pass":"[^"]' <<<"$reply" | wc -l)" != 3 ]; then
  echo "unexpected list: $reply" >&2
  exit 1
fi

hyperfine --warmup 2 --runs 20 \
  -n "velto-dev call list_vms" "$DEV call list_vms '{}'" \
  -n "the same runs from a shell script" "$WORK/same-work.sh"
