#!/usr/bin/env bash
# Processor time of each test, children, daemons and stand-ins included: every test runs
# alone through ctest inside a processor-accounting control group of its own, so what it
# started and left behind is counted as well. On a two-core CI machine the suite keeps
# both cores busy, so its wall time is the sum of these over two.
#
#   bench/test_cpu.sh BUILD_DIR [CTEST_ARGS...]     (as root; e.g. -R 'e2e\.' -E header)
#
# Prints "cpu-seconds wall-seconds result name" per test as it goes, then the whole list
# sorted by processor time and the sum. Runs the tests one at a time: pin it with taskset.
set -euo pipefail
build=${1:?build folder}
shift
root=
for dir in /sys/fs/cgroup/cpuacct /sys/fs/cgroup/cpu,cpuacct; do
  [[ -w $dir ]] && root=$dir && break
done
v2=
if [[ -z $root && -f /sys/fs/cgroup/cgroup.controllers && -w /sys/fs/cgroup ]]; then
  root=/sys/fs/cgroup
  v2=1
fi
[[ -n $root ]] || { echo "no writable processor-accounting control group (run as root)" >&2; exit 2; }

usage_ns() {
  if [[ -n $v2 ]]; then
    echo $(($(awk '$1 == "usage_usec" {print $2}' "$1/cpu.stat") * 1000))
  else
    cat "$1/cpuacct.usage"
  fi
}

out=$(mktemp)
trap 'rm -f "$out"' EXIT
mapfile -t names < <(ctest --test-dir "$build" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p')
for name in "${names[@]}"; do
  group=$root/velto-test-cpu.$$
  mkdir "$group"
  start=$(date +%s.%N)
  # The subshell moves itself into the group before it starts ctest: everything the
  # test starts inherits it.
  if (echo $BASHPID >"$group/cgroup.procs" && exec ctest --test-dir "$build" -R "^${name//./\\.}\$" \
      --output-on-failure >/dev/null 2>&1); then
    result=passed
  else
    result=FAILED
  fi
  wall=$(echo "$(date +%s.%N) - $start" | bc)
  # What the test left running is ended before the group goes.
  for _ in 1 2 3 4 5; do
    pids=$(cat "$group/cgroup.procs")
    [[ -z $pids ]] && break
    kill -9 $pids 2>/dev/null || true
    sleep 0.2
  done
  cpu=$(echo "scale=1; $(usage_ns "$group") / 1000000000" | bc)
  rmdir "$group" 2>/dev/null || true
  printf '%8.1f %8.1f %-6s %s\n' "$cpu" "$wall" "$result" "$name" | tee -a "$out"
done
echo
echo "== by processor time"
sort -rn "$out"
awk '{cpu += $1; wall += $2} END {printf "== sum: %.0f processor-seconds, %.0f s of wall time one by one\n", cpu, wall}' "$out"
