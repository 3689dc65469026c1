#!/usr/bin/env bash
# gdb-multiarch going back on the virtual board: from a stop in the firmware, stepi N times and
# reverse-stepi back to the start, the registers, the stack and a running timer's count at each
# place as they were going forward; then, with a checkout opened and later freed through the
# keypad, reverse-continue from the freeing back to the write that opened it (gdb shows the
# value going back), and on forward again to the freeing, at the same virtual time.
# Usage: reverse_session.sh S3CEV40_SIM FIRMWARE.elf
set -euo pipefail
sim=$1
elf=$2
source "$(dirname "$0")/board.sh"
steps=16

# What a place shows: registers, the top of the stack, timer 0's count (TCNTO0).
show() { printf '%s\n' "echo <$1>\\n" 'info registers' 'x/8xw $sp' 'x/1xw 0x01d50014' "echo </$1>\\n"; }
{
  printf '%s\n' 'break pedir_fecha_hora' 'continue' 'delete' 'monitor type 22\n12\n26\n9\n30\n0\n' \
    'break actualizarCajas' 'continue' 'delete'
  for i in $(seq 0 $steps); do
    show "f$i"
    [ "$i" -lt $steps ] && echo stepi
  done
  for i in $(seq $((steps - 1)) -1 0); do
    echo reverse-stepi
    show "r$i"
  done
  printf '%s\n' 'monitor press A' 'monitor press 3' 'watch -l cajas[3].abierto' 'continue' \
    'delete' 'monitor press 3' 'break liberarCaja' 'continue' 'echo <freed>\n' 'monitor time' \
    'echo </freed>\n' 'delete' 'watch -l cajas[3].abierto' 'reverse-continue' 'bt 1' \
    'print/d cajas[3].abierto' 'delete' 'break liberarCaja' 'continue' 'echo <again>\n' \
    'monitor time' 'echo </again>\n' 'detach'
} >"$work/commands.gdb"
gdb_args
args+=(-x "$work/commands.gdb")
timeout 120 gdb-multiarch "${args[@]}" >"$work/reverse.out" 2>&1 || fail "gdb session failed"
out=$work/reverse.out

block() { sed -n "/^<$1>\$/,/^<\/$1>\$/p" "$out" | sed '1d;$d'; }
for i in $(seq 0 $steps); do
  [ -n "$(block "f$i")" ] || fail "no registers shown at step $i"
done
[ "$(block f0)" != "$(block "f$steps")" ] || fail "the steps went nowhere"
for i in $(seq 0 $((steps - 1))); do
  [ "$(block "f$i")" == "$(block "r$i")" ] ||
    fail "after going back to step $i: $(diff <(block "f$i") <(block "r$i") | head -20)"
done
expect "$out" "Hardware watchpoint 3: -location cajas[3].abierto"
expect "$out" "liberarCaja (cajas="
# Going back, the write that opened checkout 3 shows the value before it.
expect "$out" "Old value = 1"
expect "$out" "New value = 0"
expect "$out" "#0  0x"
grep -aq "abrirCaja (cajas=" <(sed -n '/reverse-continue\|^Old value = 1/,$p' "$out") ||
  fail "reverse-continue did not stop in abrirCaja"
expect "$out" "\$1 = 0"
time_of() { block "$1" | grep -o 'virtual time [0-9.]* s'; }
[ -n "$(time_of freed)" ] && [ "$(time_of freed)" == "$(time_of again)" ] ||
  fail "forward again, the checkout was freed at $(time_of again), not $(time_of freed)"
echo "gdb reverse session: pass"
