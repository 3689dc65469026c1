#!/usr/bin/env bash
# What going back costs a run that does not go back: the busy shop run fast for SECONDS virtual
# seconds with gdb-multiarch attached and continuing (checkpoints taken, footprints noted) beside
# the same run with no debugger (none taken), each the best of REPEATS, alternating. Prints the
# wall times, their ratio (goal <= 1.10) and the peak resident memory of each.
# Usage: bash bench/bench_rewind_cost.sh [BUILD_DIR] [SECONDS] [REPEATS]
set -euo pipefail
build=${1:-build}
seconds=${2:-300}
repeats=${3:-3}
sim=$build/sim/s3cev40-sim
elf=$build/arm/firmware.elf
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
args=(--fast --console none --rtc "2018-12-21 10:04:00" --duration "${seconds}s"
  --type '21\n12\n18\n10\n4\n0\n' --type '\x1dE\x1dA\x1d3\x1dA\x1d5\x1d3\x1d5\x1d3\x1d5')
best_plain=1e9 best_gdb=1e9
for _ in $(seq "$repeats"); do
  /usr/bin/time -f "%e %M" -o "$work/plain" "$sim" "${args[@]}"
  port=$((20000 + RANDOM % 30000))
  /usr/bin/time -f "%e %M" -o "$work/gdb" "$sim" "${args[@]}" --gdb "$port" 2>"$work/sim.err" &
  pid=$!
  for _ in $(seq 100); do
    grep -q "waiting for gdb" "$work/sim.err" 2>/dev/null && break
    sleep 0.05
  done
  # The run from the debugger's continue to the end of the run (gdb's own start left out).
  timeout 3600 gdb-multiarch -batch -nx -q "$elf" -ex "target remote :$port" -ex "python
import time
t = time.perf_counter()
try:
    gdb.execute('continue')
except gdb.error:
    pass
print('RAN %.3f' % (time.perf_counter() - t))" >"$work/gdb.out" 2>&1 || true
  wait "$pid" || true
  read -r t_plain m_plain <"$work/plain"
  read -r _ m_gdb <"$work/gdb"
  t_gdb=$(sed -n 's/^RAN //p' "$work/gdb.out")
  best_plain=$(awk -v a="$best_plain" -v b="$t_plain" 'BEGIN { print (b < a ? b : a) }')
  best_gdb=$(awk -v a="$best_gdb" -v b="$t_gdb" 'BEGIN { print (b < a ? b : a) }')
  echo "run: no debugger ${t_plain} s ${m_plain} KB, gdb attached ${t_gdb} s ${m_gdb} KB"
done
awk -v p="$best_plain" -v g="$best_gdb" -v s="$seconds" 'BEGIN {
  printf "%d virtual s: no debugger %.2f s, gdb attached with checkpoints %.2f s: ratio %.3f (goal <= 1.10)\n", s, p, g, g / p
  exit (g / p > 1.10) }'
