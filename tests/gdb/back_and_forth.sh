#!/usr/bin/env bash
# A run that goes back under gdb and forward again gives what the run straight through gives:
# the same session typed ahead (register 3 opened, then freed), once with gdb stopping at the
# freeing, reverse-continuing to the write that opened it and continuing to the end, once with no
# debugger; the console log, the audio and the panel at the end must be byte for byte the same
# (what the board sent on the way back and forward again is not sent twice).
# Usage: back_and_forth.sh S3CEV40_SIM FIRMWARE.elf
set -euo pipefail
sim=$1
elf=$2
run_args() {  # DIR TAG: the session's arguments, its outputs in DIR named TAG
  args=(--duration 40s --type '22\n12\n26\n9\n30\n0\n\x1dA\x1d3\x1d3'
    --console-log "$1/$2.log" --audio "$1/$2.wav" --lcd "$1/$2.png")
}
out=$(mktemp -d)
run_args "$out" back
board_args=("${args[@]}")
source "$(dirname "$0")/board.sh"
trap 'cleanup; rm -rf "$out"' EXIT
run_args "$out" straight
"$sim" --fast --console none --rtc "2026-12-22 09:30:00" "${args[@]}" 2>"$work/straight.err" ||
  fail "the run straight through failed"
gdb_args 'break liberarCaja' continue delete 'watch -l cajas[3].abierto' reverse-continue \
  'print/d cajas[3].abierto' delete continue
timeout 240 gdb-multiarch "${args[@]}" >"$work/gdb.out" 2>&1 || true
wait "$pid" || fail "the run gone back ended badly"
pid=
grep -aq "liberarCaja (cajas=" "$work/gdb.out" || fail "gdb did not stop at the freeing"
grep -aq "abrirCaja (cajas=" "$work/gdb.out" || fail "reverse-continue did not reach the opening"
grep -aq '^\$1 = 0' "$work/gdb.out" || fail "going back, the register was not closed yet"
[ "$(grep -ac 'Abre la caja' "$out/back.log")" -eq 1 ] || fail "the opening was sent twice"
for ext in log wav png; do
  [ -s "$out/straight.$ext" ] || fail "no $ext written"
  cmp -s "$out/straight.$ext" "$out/back.$ext" || fail "the .$ext differs from the run straight through"
done
echo "gdb back and forth: pass"
