#!/usr/bin/env bash
# The long lockstep run: N random instructions (ARM, Thumb and both mixed, every mode, random
# memory and interrupts) on our ARM7TDMI core and on libmgba's, instruction by instruction, split
# over a few processes with consecutive seeds, every access costing 1 cycle; then N/4 more with
# wait states that tell N from S accesses; and the firmware image from reset through the date
# and time dialog and customers sent to a register. Prints each run's summary and the first
# differences in full; exits 0 when nothing differed.
#   tools/lockstep.sh [N (default 1e8)] [FIRST_SEED (default 1)] [PROCESSES (default 6)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-1e8}
seed=${2:-1}
procs=${3:-6}
"$root/tools/setup.sh"
build="$root/build"
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target lockstep >/dev/null
prog="$build/tests/lockstep/lockstep"
total=$(awk -v n="$n" 'BEGIN { printf "%.0f", n }')
each=$(( (total + procs - 1) / procs ))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
start=$(date +%s)
pids=()
for ((i = 0; i < procs; i++)); do
  "$prog" --seed $((seed + i)) --reports 3 "$each" >"$logs/random.$i" 2>&1 &
  pids+=($!)
done
"$prog" --firmware --customers --reports 3 >"$logs/firmware" 2>&1 &
pids+=($!)
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
pids=()
for ((i = 0; i < procs; i++)); do
  "$prog" --waits --seed $((seed + procs + i)) --reports 3 $((each / 4)) >"$logs/waits.$i" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for ((i = 0; i < procs; i++)); do cat "$logs/random.$i"; done
echo "with wait states:"
for ((i = 0; i < procs; i++)); do cat "$logs/waits.$i"; done
cat "$logs/firmware"
echo "lockstep: $total random instructions (and a quarter more with wait states) in $procs" \
  "processes and the firmware run," \
  "$(( $(date +%s) - start )) s: $([ $status -eq 0 ] && echo "no differences" || echo "DIFFERENCES")"
exit $status
