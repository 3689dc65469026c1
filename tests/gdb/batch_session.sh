#!/usr/bin/env bash
# gdb-multiarch in batch mode against the firmware on the virtual board, as a person debugs it:
# the date dialog answered and keys pressed from gdb's `monitor`, a break in atenderEvento after
# a key press, a step, the register table read, then watched from where the checkout opens (a
# software watchpoint, as its address is in a register: gdb steps the core, so it is set past
# the long panel clearing), continue to the next key's handler, detach; then a second session
# attaches to the board that ran on, is stopped with Ctrl-C, watches a device register being
# read and detaches, while a debugger that tries to attach meanwhile is told why it cannot; a
# third resets the board, is shown the reset core at once, and watches a write-only register
# without its own reads being taken for the guest's errors.
# Usage: batch_session.sh S3CEV40_SIM FIRMWARE.elf
set -euo pipefail
sim=$1
elf=$2
source "$(dirname "$0")/board.sh"
expect "$work/sim.err" "127.0.0.1:$port"
expect "$work/sim.err" "target remote :$port"

gdb_batch first \
  'break pedir_fecha_hora' 'continue' 'delete' 'monitor type 22\n12\n26\n9\n30\n0\n' \
  'break actualizarCajas' 'continue' 'delete' \
  'monitor press A' 'break timer0_up_isr' 'continue' 'delete' \
  'tbreak actualizarCajas' 'continue' \
  'monitor press 3' 'break atenderEvento' 'continue' 'delete' \
  'print/d event->arg' 'print/d event->id' 'step' 'print/d cajas[3].abierto' \
  'break abrirCaja' 'continue' 'delete' 'break lcd_clear' 'continue' 'delete' 'finish' \
  'watch cajas[3].abierto' 'continue' 'bt 1' 'delete' \
  'tbreak actualizarCajas' 'continue' 'print/d cajas[3].abierto' \
  'monitor press 3' 'break liberarCaja' 'continue' 'print/d n' \
  'detach'
out=$work/first.out
expect "$out" "pedir_fecha_hora (t="
expect "$out" "Breakpoint 2, actualizarCajas"
expect "$out" "key A down"
expect "$out" "timer0_up_isr"
expect "$out" "Breakpoint 5, atenderEvento"
expect "$out" "\$1 = 3"
expect "$out" "\$2 = 1"  # ABRECAJA
expect "$out" 'uart0_puts("\n(");'  # the step entered eco_evento
expect "$out" "\$3 = 0"
expect "$out" "Old value = 0"
expect "$out" "New value = 1"
expect "$out" "abrirCaja (cajas="
expect "$out" "\$4 = 1"
expect "$out" "liberarCaja (cajas="
expect "$out" "\$5 = 3"
expect "$out" "[Inferior 1 (Remote target) detached]"
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "the board ended after the detach"

# Attach again to the board that ran on; stop it with Ctrl-C (gdb turns SIGINT into one).
gdb_args 'print/d cajas[3].abierto' 'print/d cajas[3].libre' 'monitor time' 'continue' \
  'monitor time' 'rwatch *(unsigned *) 0x01d1800c' 'continue' 'bt 1' 'delete' 'detach'
gdb-multiarch "${args[@]}" >"$work/second.out" 2>&1 &
gdb_pid=$!
for _ in $(seq 200); do
  grep -q "virtual time" "$work/second.out" && break
  sleep 0.05
done
timeout 60 gdb-multiarch -batch -nx -q "$elf" -ex "target remote :$port" >"$work/refused.out" 2>&1 ||
  true
expect "$work/refused.out" "E.a debugger is already attached to this board"
sleep 1
kill -INT "$gdb_pid"
wait "$gdb_pid" || fail "gdb session second failed"
out=$work/second.out
expect "$out" "\$1 = 1"
expect "$out" "\$2 = 1"
expect "$out" "SIGINT"
expect "$out" "virtual time"
expect "$out" "Hardware read watchpoint 1: *(unsigned *) 0x01d1800c"
expect "$out" "iis_putSample ("
expect "$out" "[Inferior 1 (Remote target) detached]"
sleep 0.5
kill -0 "$pid" 2>/dev/null || fail "the board ended after the second detach"
expect "$work/sim.err" "debugger detached; the board runs on"

gdb_batch third \
  'monitor reset now' 'monitor reset' 'stepi' 'print/x $pc' 'print/x $cpsr & 0x1f' \
  'break pedir_fecha_hora' 'continue' 'delete' 'monitor type 22\n12\n26\n9\n30\n0\n' \
  'break actualizarCajas' 'continue' 'delete' \
  'awatch *(unsigned *) 0x01d00020' 'monitor press 3' 'continue' 'delete' 'detach'
out=$work/third.out
expect "$out" "monitor reset: unexpected 'now'"
expect "$out" "\$1 = 0x0"  # the reset core, not the one gdb saw before
expect "$out" "\$2 = 0x13"
expect "$out" "Hardware access (read/write) watchpoint 3: *(unsigned *) 0x01d00020"
expect "$out" "uart0_puts ("
if grep -q "guest error" "$work/sim.err"; then fail "the debugger's reads were taken for guest errors"; fi
echo "gdb batch sessions: pass"
