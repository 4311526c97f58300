#!/usr/bin/env bash
# Side-by-side: the host-exec server (velto-dev hostexec serve) against OpenSSH's
# sshd with its sftp-server, both on loopback with one cipher (aes128-gcm@openssh.com).
#   sshfs: write and read of one big file, cp -r of a tree of many small files in and out;
#   hyperfine: "true" through a kept master connection, against sshd with and without
#   a login shell (this server always runs commands through one).
# Usage: bench/hostx/compare.sh [BUILD_DIR] [SIZE_MIB] [FILES]   (defaults: build 1024 10000)
# Needs root (sshd), sshfs with /dev/fuse, hyperfine. Prints seconds per step.
set -euo pipefail
BUILD=${1:-build}
SIZE_MIB=${2:-1024}
FILES=${3:-10000}
DEV=$(realpath "$BUILD/bin/velto-dev")
CIPHER=aes128-gcm@openssh.com
W=$(mktemp -d /tmp/hxb.XXXX)
cleanup() {
  fusermount3 -u "$W/m-velto" 2>/dev/null || true
  fusermount3 -u "$W/m-sshd" 2>/dev/null || true
  ssh -F "$W/k/config" -O exit host >/dev/null 2>&1 || true
  [ -n "${VPID:-}" ] && kill "$VPID" 2>/dev/null || true
  [ -n "${SPID:-}" ] && kill "$SPID" 2>/dev/null || true
  rm -rf "$W"
}
trap cleanup EXIT
mkdir -p "$W/srv" "$W/m-velto" "$W/m-sshd" /run/sshd

SHELL= "$DEV" hostexec serve --kit "$W/k" --cwd "$W/srv" >"$W/port" 2>"$W/velto.log" &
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
Ciphers $CIPHER
Subsystem sftp /usr/lib/openssh/sftp-server
PidFile $W/sshd.pid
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
CFG
until ssh -F "$W/sshd_client" sshd true 2>/dev/null; do sleep 0.1; done

sshfs -F "$W/k/config" -o ControlPath=none,Ciphers=$CIPHER "host:$W/srv" "$W/m-velto"
sshfs -F "$W/sshd_client" "sshd:$W/srv" "$W/m-sshd"

secs() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); python3 -c "print(f'{$t1-$t0:.2f}')"; }
mkdir -p "$W/tree"
for i in $(seq 1 "$FILES"); do echo "$i" >"$W/tree/f$i"; done

printf '%-34s %10s %10s\n' "step (s)" "velto" "sshd"
for side in velto sshd; do
  m="$W/m-$side"
  eval "write_$side=\$(secs dd if=/dev/zero of=$m/big bs=1M count=$SIZE_MIB status=none)"
  sync; echo 3 >/proc/sys/vm/drop_caches 2>/dev/null || true
  eval "read_$side=\$(secs dd if=$m/big of=/dev/null bs=1M status=none)"
  rm -f "$W/srv/big"
  eval "treein_$side=\$(secs cp -r $W/tree $m/tree-$side)"
  eval "treeout_$side=\$(secs cp -r $m/tree-$side $W/out-$side)"
done
printf '%-34s %10s %10s\n' "sshfs write ${SIZE_MIB} MiB" "$write_velto" "$write_sshd"
printf '%-34s %10s %10s\n' "sshfs read ${SIZE_MIB} MiB" "$read_velto" "$read_sshd"
printf '%-34s %10s %10s\n' "sshfs cp -r in (${FILES} files)" "$treein_velto" "$treein_sshd"
printf '%-34s %10s %10s\n' "sshfs cp -r out (${FILES} files)" "$treeout_velto" "$treeout_sshd"

ssh -F "$W/k/config" -o ControlPersist=600 host true
hyperfine -N --warmup 3 --runs ${RUNS:-20} \
  "ssh -F $W/k/config host true" \
  "ssh -F $W/sshd_client sshd true" \
  "ssh -F $W/sshd_client sshd 'bash -l -c true'"
