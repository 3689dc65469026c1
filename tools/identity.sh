#!/usr/bin/env bash
# The long identity runs: bench/shop.scn and a 2-hour day at the shop (seed 1), each run as the
# product runs it and in the reference mode (every instruction executed) on an optimised build,
# compared bit for bit (tests/identity/identity.cpp). Prints each comparison's summary; exits 0
# when both are identical.
#   tools/identity.sh [SHOP_DAY_DURATION (default 2h)] [SEED (default 1)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
duration=${1:-2h}
seed=${2:-1}
"$root/tools/setup.sh"
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target identity >/dev/null
prog="$build/tests/identity"
status=0
cd "$(mktemp -d)"
echo "== bench/shop.scn"
"$prog" --script "$root/bench/shop.scn" || status=1
echo "== shop day, seed $seed, $duration"
"$prog" --shop-day "$seed" --duration "$duration" || status=1
exit $status
