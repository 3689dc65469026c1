#!/usr/bin/env bash
# The soak: a whole simulated day at the shop (24 virtual hours unless told otherwise) around the
# firmware on the virtual board, checked throughout, with its report and plots.
#   tools/shop_day.sh [SEED] [DURATION] [REPORT_DIR]     e.g. tools/shop_day.sh 7 48h
# Extra options after those three go to s3cev40-sim (e.g. --shop-start "2018-12-21 06:00:00").
# Exit status 0 when every check held, 1 when one failed (the report lists it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seed=${1:-1}
duration=${2:-24h}
out=${3:-shopday-$seed}
shift $(($# < 3 ? $# : 3))
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3CEV40_TESTS=OFF -DS3CEV40_BENCH=OFF >/dev/null
cmake --build "$root/build" --target s3cev40-sim
start=$(date +%s)
status=0
"$root/build/sim/s3cev40-sim" --shop-day "$seed" --duration "$duration" --shop-report "$out" "$@" || status=$?
echo "shop_day: $duration of virtual time in $(($(date +%s) - start)) s of wall time; report in $out/report.md"
exit $status
