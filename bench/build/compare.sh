#!/usr/bin/env bash
# Build figures of two checkouts side by side, on the same cores:
#   bench/build/compare.sh OLD_TREE NEW_TREE [CPUS]
# For each tree, in turn: a clean build with an empty ccache, a second clean build
# with that cache warm, then without ccache the rebuilds after touching one .cpp of
# the VM manager (velto-dev alone, then everything) and after touching util/clock.hpp.
# CPUS is a taskset list (default 0,1: a two-core machine); each tree builds in
# /tmp/velto-build-<name> with its own cache in /tmp/velto-ccache-<name>. Prints one
# line per figure: wall seconds, and the processor seconds (user and system) beside
# them, which other work on the machine's other cores disturbs less.
set -euo pipefail
old=$(realpath "$1"); new=$(realpath "$2"); cpus=${3:-0,1}
jobs=$(taskset -c "$cpus" nproc)

seconds() {  # runs the command quietly, prints its wall and processor time
  local times; times=$(mktemp)
  /usr/bin/time -o "$times" -f "%e s (cpu %U+%S s)" "$@" >/dev/null 2>&1
  cat "$times"; rm -f "$times"
}

measure() {
  local tree=$1 name=$2 dir=/tmp/velto-build-$2
  export CCACHE_DIR=/tmp/velto-ccache-$name
  rm -rf "$CCACHE_DIR" "$dir"; mkdir -p "$CCACHE_DIR"
  local build=(taskset -c "$cpus" cmake --build "$dir" -j"$jobs")
  (cd "$tree" && cmake --preset dev -B "$dir" >/dev/null)
  echo "$name clean, cache empty: $(seconds "${build[@]}")"
  rm -rf "$dir"; (cd "$tree" && cmake --preset dev -B "$dir" >/dev/null)
  echo "$name clean, cache warm: $(seconds "${build[@]}")"
  local start=$tree/client/src/vm/corvane/start.cpp
  [ -f "$start" ] || start=$tree/client/src/corvane/start.cpp  # before the rooms
  export CCACHE_DISABLE=1
  touch "$start"; echo "$name touch start.cpp, velto-dev: $(seconds "${build[@]}" --target velto-dev)"
  echo "$name then the rest: $(seconds "${build[@]}")"
  touch "$start"; echo "$name touch start.cpp, all: $(seconds "${build[@]}")"
  touch "$tree/client/src/util/clock.hpp"; echo "$name touch util/clock.hpp, all: $(seconds "${build[@]}")"
  unset CCACHE_DISABLE
}

measure "$old" old
measure "$new" new
