#!/usr/bin/env bash
# The long run of the console line fuzz on the real image: LINES seeded lines of any length and
# any bytes into uart0_gets, uart0_getint and uart0_gethex between guard words, and an eighth as
# many into the start-up dialog.
#   tools/fuzz_lines.sh [LINES] [SEED]      (default a million lines, seed 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/setup.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" --target firmware_tests
start=$(date +%s)
S3CEV40_LINE_FUZZ_LINES=${1:-1000000} S3CEV40_LINE_FUZZ_SEED=${2:-1} \
  "$root/build/tests/firmware_tests" --gtest_filter='LineFuzz.*'
echo "fuzz_lines: ${1:-1000000} lines in $(($(date +%s) - start)) s"
