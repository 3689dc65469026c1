#!/usr/bin/env bash
# Builds the project from a clean clone of the current commit in every build type with GCC and
# with clang, as a user's plain build (no warnings as errors), and runs a short smoke run of
# each virtual board. Usage: tools/build_matrix.sh [WORKDIR]   (default: a fresh temporary one)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d)}
git clone -q --no-hardlinks "$root" "$work/src"
git -C "$work/src" checkout -q "$(git -C "$root" rev-parse HEAD)"
status=0
for compiler in gcc clang; do
  if [ $compiler = gcc ]; then cc=gcc cxx=g++; else cc=clang cxx=clang++; fi
  for type in Release Debug RelWithDebInfo; do
    build="$work/$compiler-$type"
    log="$build.log"
    if cmake -S "$work/src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=$type \
         -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx >"$log" 2>&1 &&
       cmake --build "$build" -j6 >>"$log" 2>&1 &&
       "$build/sim/s3cev40-sim" --fast --console none --duration 2s >>"$log" 2>&1; then
      echo "$compiler $type: built, runs ($(grep -c 'warning:' "$log" || true) warnings)"
    else
      echo "$compiler $type: FAILED (log: $log)"
      status=1
    fi
  done
done
exit $status
