#!/usr/bin/env bash
# Runs one libFuzzer harness (fuzz/TARGET.cpp) for SECONDS seconds:
#   tools/fuzz.sh TARGET SECONDS [libFuzzer options...]
# Builds the harnesses with clang, AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz
# (S3CEV40_FUZZ_BUILD overrides it). The committed seeds in fuzz/corpus/TARGET/ stay as they are;
# the inputs found are kept in build-fuzz/corpus/TARGET/, a crashing input goes to
# build-fuzz/artifacts/TARGET/ and the script fails. fuzz/TARGET.flags, when present, holds
# further libFuzzer options for that harness (e.g. -max_len).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  echo "targets: $(cd "$root/fuzz" && ls *.cpp | sed 's/\.cpp$//' | tr '\n' ' ')" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
if [ ! -f "$root/fuzz/$target.cpp" ]; then
  echo "$0: no harness fuzz/$target.cpp" >&2
  exit 2
fi
build=${S3CEV40_FUZZ_BUILD:-$root/build-fuzz}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DS3CEV40_FUZZ=ON \
    -DS3CEV40_TESTS=OFF -DS3CEV40_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j6 --target "fuzz_$target"
corpus="$build/corpus/$target" artifacts="$build/artifacts/$target"
mkdir -p "$corpus" "$artifacts"
flags=()
if [ -f "$root/fuzz/$target.flags" ]; then read -r -a flags <"$root/fuzz/$target.flags"; fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
"$build/fuzz/fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "${flags[@]}" "$@" "$corpus" "$root/fuzz/corpus/$target"
