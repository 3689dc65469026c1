#!/usr/bin/env bash
# The busy shop resumed in a new process: bench/shop.scn run 0-600 s in one go against 0-300 s,
# --save-state, then --load-state in another process and 300-600 s (--stop-at ends each part
# way through the script), on an optimised build (BUILD_DIR, default build-release); the
# console log, the audio (the two halves joined), the trace and the panel must be the same bit
# for bit. Prints each comparison, the sizes of the states at 300 s and at 600 s (goal <= 1 MB)
# and the wall time of each run; then a 10-minute shop day likewise (its report folder and
# report); then runs bench_state (save and load times, goal < 50 ms each).
# Exits 0 when everything is identical and the goals are met.
#   tools/resume_identity.sh [STOP (default 300s)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
stop=${1:-300s}
"$root/tools/setup.sh"
build=${BUILD_DIR:-$root/build-release}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --parallel 5 --target s3cev40-sim bench_state >/dev/null
sim="$build/sim/s3cev40-sim"
script="$root/bench/shop.scn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
outputs() { echo --console-log "$1.log" --audio "$1.wav" --lcd "$1.png" --trace "$1.jsonl"; }
timed() {
  local what=$1
  shift
  local t0
  t0=$(date +%s%N)
  "$sim" --fast --console none "$@"
  printf '%-40s %6d ms wall\n' "$what" $((($(date +%s%N) - t0) / 1000000))
}
rtc=(--rtc "2018-12-21 10:00:00")
timed "0-600 s in one go" "${rtc[@]}" --script "$script" --stop-at 600s $(outputs whole)
timed "0-$stop, saved" "${rtc[@]}" --script "$script" --stop-at "$stop" --save-state half.state \
  $(outputs first)
timed "$stop-600 s, loaded in a new process" --load-state half.state --script "$script" \
  --stop-at 600s $(outputs second) --save-state end.state
status=0
same() {
  if cmp -s "$2" "$3"; then echo "$1: identical ($(stat -c %s "$3") bytes)"; else
    echo "$1: DIFFERS"
    status=1
  fi
}
cat first.log second.log >joined.log
cat first.jsonl second.jsonl >joined.jsonl
same "console log (joined)" joined.log whole.log
same "trace (joined)" joined.jsonl whole.jsonl
same "LCD at 600 s" second.png whole.png
/usr/bin/python3 - <<'PY' || status=1
import sys, wave
def frames(name):
    with wave.open(name) as w:
        return w.getparams()[:3], w.readframes(w.getnframes())
(p1, a), (p2, b), (p3, c) = frames("first.wav"), frames("second.wav"), frames("whole.wav")
ok = p1 == p2 == p3 and a + b == c
print(f"audio (halves joined): {'identical' if ok else 'DIFFERS'} ({len(c) // 4} frames)")
sys.exit(0 if ok else 1)
PY
for f in half.state end.state; do
  size=$(stat -c %s "$f")
  echo "state $f: $((size / 1024)) KB (goal <= 1024 KB; with the trace's sampling)"
  [ "$size" -le 1048576 ] || status=1
done
# A day at the shop likewise: 10 minutes from 12:00, stopped at 300 s, resumed in its folder.
day=(--shop-day 7 --duration 10m --shop-start "2018-12-21 12:00:00")
timed "shop day 0-600 s in one go" "${day[@]}" --shop-report whole-day 2>/dev/null
timed "shop day 0-300 s, saved" "${day[@]}" --shop-report day --stop-at 300s \
  --save-state day.state 2>/dev/null
timed "shop day on, loaded in a new process" "${day[@]}" --shop-report day \
  --load-state day.state 2>/dev/null
for f in timeline.txt console.txt series.dat services.dat; do same "shop day $f" day/$f whole-day/$f; done
wall='s/in [0-9]* s of wall time ([0-9.]*x)//'
sed "$wall" day/report.md >day.md
sed "$wall" whole-day/report.md >whole-day.md
same "shop day report.md (but the wall time)" day.md whole-day.md
echo "state day.state: $(($(stat -c %s day.state) / 1024)) KB"
"$build/bench/bench_state" || status=1
exit $status
