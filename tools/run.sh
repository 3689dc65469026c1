#!/usr/bin/env bash
# Builds everything and starts the firmware on the virtual board, console on this terminal.
# Extra arguments go to s3cev40-sim (see s3cev40-sim --help), e.g. --duration 30s --lcd out.png
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
# A first configuration builds the simulator alone; a build tree a developer already set up
# (tests, benchmarks, a build type of their own) keeps its settings.
if [[ -f "$root/build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$root/build" >/dev/null
else
  cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3CEV40_TESTS=OFF -DS3CEV40_BENCH=OFF >/dev/null
fi
cmake --build "$root/build" --target s3cev40-sim
exec "$root/build/sim/s3cev40-sim" "$@"
