#!/usr/bin/env bash
# Side-by-side: the host-exec server (velto-dev hostexec serve) against OpenSSH's
# sshd with its sftp-server, both on loopback with one cipher (aes128-gcm@openssh.com).
#   sshfs: write and read of one big file, cp -r of a tree of many small files in and out;
#   hyperfine: "true" through a kept master connection on both sides, each run by the
#   same clean shell (a /bin/sh that reads no start-up file, whatever the system's
#   login files hold) with the same empty home.
# ROUNDS rounds take turns, the side that goes first alternating; each step prints the
# median seconds of both sides and the median of the per-round ratios (sshd / velto:
# above 1 means the host-exec server was faster). Every result is checked: the big
# file's size, both trees' contents, the commands' exit status.
# With STRACE=1 it then counts each server's system calls (strace -c -f) over a fresh
# mount's write of the big file and prints them per 32 KiB written.
# Usage: bench/hostx/compare.sh [BUILD_DIR] [SIZE_MIB] [FILES]   (defaults: build 1024 10000)
# Environment: ROUNDS (3), RUNS (hyperfine runs, 20), STRACE.
# Needs root (sshd), sshfs with /dev/fuse, hyperfine (and strace for STRACE=1).
set -euo pipefail
BUILD=${1:-build}
SIZE_MIB=${2:-1024}
FILES=${3:-10000}
ROUNDS=${ROUNDS:-3}
DEV=$(realpath "$BUILD/bin/velto-dev")
CIPHER=aes128-gcm@openssh.com
W=$(mktemp -d /tmp/hxb.XXXX)
cleanup() {
  fusermount3 -u "$W/m-velto" 2>/dev/null || true
  fusermount3 -u "$W/m-sshd" 2>/dev/null || true
  ssh -F "$W/k/config" -O exit host >/dev/null 2>&1 || true
  ssh -F "$W/sshd_client" -O exit sshd >/dev/null 2>&1 || true
  [ -n "${VPID:-}" ] && kill "$VPID" 2>/dev/null || true
  [ -n "${SPID:-}" ] && kill "$SPID" 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/srv" "$W/m-velto" "$W/m-sshd" "$W/home" /run/sshd
# The clean shell: /bin/sh without the login start-up files (-l dropped). The host-exec
# server runs every command through "$SHELL -l -c"; the sshd side calls it the same way.
printf '#!/bin/sh\n[ "$1" = -l ] && shift\nexec /bin/sh "$@"\n' >"$W/cleansh"
chmod +x "$W/cleansh"

SHELL="$W/cleansh" HOME="$W/home" "$DEV" hostexec serve --kit "$W/k" --cwd "$W/srv" >"$W/port" 2>"$W/velto.log" &
VPID=$!
until [ -s "$W/port" ]; do sleep 0.05; done

SPORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
ssh-keygen -q -t ed25519 -N '' -f "$W/sshd_host"
ssh-keygen -y -f "$W/k/identity" >"$W/authorized"
cat >"$W/sshd_config" <<CFG
Port $SPORT
ListenAddress 127.0.0.1
HostKey $W/sshd_host
AuthorizedKeysFile $W/authorized
StrictModes no
PasswordAuthentication no
PermitUserRC no
Ciphers $CIPHER
Subsystem sftp /usr/lib/openssh/sftp-server
PidFile $W/sshd.pid
# bash reads ~/.bashrc for a command sshd starts unless it is a nested shell, and a
# user's start-up file can take seconds: the session's shell counts as nested, so
# the command starts as cleanly as on the host-exec side.
SetEnv SHLVL=1
CFG
/usr/sbin/sshd -D -e -f "$W/sshd_config" 2>"$W/sshd.log" &
SPID=$!
cat >"$W/sshd_client" <<CFG
Host sshd
  HostName 127.0.0.1
  Port $SPORT
  User $(id -un)
  IdentityFile $W/k/identity
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
  Ciphers $CIPHER
  ControlMaster auto
  ControlPath $W/sshd-%C
CFG
until ssh -F "$W/sshd_client" -o ControlPath=none sshd true 2>/dev/null; do sleep 0.1; done

# Both mounts make their own connection, without a master.
sshfs -F "$W/k/config" -o ControlPath=none,Ciphers=$CIPHER "host:$W/srv" "$W/m-velto"
sshfs -F "$W/sshd_client" -o ControlPath=none,Ciphers=$CIPHER "sshd:$W/srv" "$W/m-sshd"

# secs FILE CMD...: runs CMD, appends its seconds to FILE.
secs() {
  local out=$1 t0 t1
  shift
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  python3 -c "print(f'{$t1-$t0:.3f}')" >>"$out"
}
fail() { echo "compare.sh: $*" >&2; exit 1; }
mkdir -p "$W/tree" "$W/t"
for i in $(seq 1 "$FILES"); do echo "$i" >"$W/tree/f$i"; done

one_side() {
  local side=$1 round=$2 m="$W/m-$1"
  secs "$W/t/write-$side" dd if=/dev/zero of="$m/big" bs=1M count="$SIZE_MIB" status=none
  [ "$(stat -c %s "$W/srv/big")" = $((SIZE_MIB << 20)) ] || fail "$side: the written file has the wrong size"
  sync
  echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  # dd's own report gives the size read: a pipe into wc would cost the read about as
  # much as the mount does, and not alike on the two sides.
  secs "$W/t/read-$side" sh -c "LC_ALL=C dd if='$m/big' of=/dev/null bs=1M 2>'$W/read-report'"
  [ "$(awk '/bytes/ { print $1; exit }' "$W/read-report")" = $((SIZE_MIB << 20)) ] ||
    fail "$side: the read gave the wrong size"
  rm -f "$m/big"  # through the mount, so that its cache knows the file is gone
  secs "$W/t/treein-$side" cp -r "$W/tree" "$m/tree-$side"
  diff -r -q "$W/tree" "$W/srv/tree-$side" >/dev/null || fail "$side: the tree copied in differs"
  secs "$W/t/treeout-$side" cp -r "$m/tree-$side" "$W/out-$side"
  diff -r -q "$W/tree" "$W/out-$side" >/dev/null || fail "$side: the tree copied out differs"
  rm -rf "$m/tree-$side" "$W/out-$side"
}

for round in $(seq 1 "$ROUNDS"); do
  if [ $((round % 2)) = 1 ]; then order="velto sshd"; else order="sshd velto"; fi
  for side in $order; do one_side "$side" "$round"; done
done

python3 - "$W/t" "$SIZE_MIB" "$FILES" <<'PY'
import statistics, sys
folder, size, files = sys.argv[1], sys.argv[2], sys.argv[3]
def times(step, side):
    with open(f"{folder}/{step}-{side}") as f:
        return [float(x) for x in f.read().split()]
print(f"{'step (s, medians)':<32}{'velto':>9}{'sshd':>9}{'sshd/velto':>12}{'lowest':>9}{'highest':>9}")
for step, name in (("write", f"sshfs write {size} MiB"), ("read", f"sshfs read {size} MiB"),
                   ("treein", f"sshfs cp -r in ({files} files)"), ("treeout", f"sshfs cp -r out ({files} files)")):
    v, s = times(step, "velto"), times(step, "sshd")
    ratios = [b / a for a, b in zip(v, s)]
    print(f"{name:<32}{statistics.median(v):>9.2f}{statistics.median(s):>9.2f}{statistics.median(ratios):>12.2f}"
          f"{min(ratios):>9.2f}{max(ratios):>9.2f}")
PY

# System calls per 32 KiB written: each server is traced (strace -c -f, its threads
# and every process it starts) while a fresh mount connects, writes the big file and
# goes; sshd's session and sftp-server are its children, so both sides are counted
# whole and alike. Attaching to a running sshd session breaks it, hence fresh mounts.
if [ "${STRACE:-}" = 1 ]; then
  fusermount3 -u "$W/m-velto"
  fusermount3 -u "$W/m-sshd"
  writes=$((SIZE_MIB * 32))
  for side in velto sshd; do
    pid=$([ "$side" = velto ] && echo "$VPID" || echo "$SPID")
    strace -c -f -q -p "$pid" -o "$W/strace-$side" &
    st=$!
    sleep 1  # strace has attached
    if [ "$side" = velto ]; then
      sshfs -F "$W/k/config" -o ControlPath=none,Ciphers=$CIPHER "host:$W/srv" "$W/m-velto"
    else
      sshfs -F "$W/sshd_client" -o ControlPath=none,Ciphers=$CIPHER "sshd:$W/srv" "$W/m-sshd"
    fi
    dd if=/dev/zero of="$W/m-$side/big" bs=1M count="$SIZE_MIB" status=none
    [ "$(stat -c %s "$W/srv/big")" = $((SIZE_MIB << 20)) ] || fail "$side: the written file has the wrong size"
    fusermount3 -u "$W/m-$side"
    rm -f "$W/srv/big"
    sleep 1  # the session has ended
    kill -INT "$st"
    wait "$st" || true
    calls=$(awk '$NF == "total" { print $4 }' "$W/strace-$side")
    python3 -c "print(f'$side: {$calls / $writes:.1f} system calls per 32 KiB written ({$calls} in all)')"
  done
fi

# The same command on both sides through a master connection made beforehand, by the
# clean shell with the same empty home.
ssh -F "$W/k/config" -o ControlPersist=600 host true
ssh -F "$W/sshd_client" -o ControlPersist=600 sshd true
hyperfine -N --warmup 3 --runs "${RUNS:-20}" \
  "ssh -F $W/k/config host true" \
  "ssh -F $W/sshd_client sshd 'HOME=$W/home exec $W/cleansh -l -c true'"
