#!/usr/bin/env bash
# Builds the firmware, the virtual board (with AddressSanitizer and UndefinedBehaviorSanitizer,
# warnings as errors) and every test, then runs them all: device models, firmware on the virtual
# board, scenarios; then builds the fuzz harnesses with clang and runs each for a short time
# (S3CEV40_FUZZ_SECONDS, 10 by default; tools/fuzz.sh runs one for longer).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DS3CEV40_SANITIZE=ON -DS3CEV40_WERROR=ON >/dev/null
cmake --build "$build" -j6
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$build"
rm -f "$build"/tests/pytest-*.log
ctest --output-on-failure -j "$(nproc)" "$@"
# pytest's own summary line of each Python test run (tests/python).
for log in "$build"/tests/pytest-*.log; do
  [ -f "$log" ] && echo "pytest $(basename "$log" .log | sed 's/^pytest-//'): $(tail -n 1 "$log" | tr -d '=' | sed 's/^ *//')"
done

fuzz_logs="$root/build-fuzz/logs"
mkdir -p "$fuzz_logs"
for harness in "$root"/fuzz/*.cpp; do
  name=$(basename "$harness" .cpp)
  log="$fuzz_logs/$name.log"
  if ! "$root/tools/fuzz.sh" "$name" "${S3CEV40_FUZZ_SECONDS:-10}" >"$log" 2>&1; then
    tail -60 "$log"
    echo "fuzz $name: FAILED (log: $log)"
    exit 1
  fi
  echo "fuzz $name: $(sed -n 's/^stat::number_of_executed_units: *//p' "$log") inputs, no fault"
done
