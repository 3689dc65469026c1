#!/usr/bin/env bash
# Builds the firmware, the virtual board (with AddressSanitizer and UndefinedBehaviorSanitizer)
# and every test, then runs them all: device models, firmware on the virtual board, scenarios.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3CEV40_SANITIZE=ON -DS3CEV40_WERROR=ON >/dev/null
cmake --build "$build" -j6
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
