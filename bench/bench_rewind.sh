#!/usr/bin/env bash
# Going back over a long session under gdb-multiarch, against a Release build: the busy shop
# worked from the debugger for MINUTES virtual minutes (registers 3, 5 and 7 opened at the start,
# customers waiting, then 3 and 5 reported free in turn, each stop at liberarCaja a stop of the
# debugger), then, with a watchpoint on cajas[7].abierto (written when register 7 opened and
# never after), reverse-continue back to that write (goal < 5 s), reverse-stepi there and at
# stops of liberarCaja across the session, going forward again over it (goal < 100 ms each).
# Prints the times, the virtual span gone back and the checkpoints kept; exits 1 when the
# reverse-continue does not land on the write or a goal is missed.
# Usage: bash bench/bench_rewind.sh [BUILD_DIR] [MINUTES]
set -euo pipefail
build=${1:-build}
minutes=${2:-10}
sim=$build/sim/s3cev40-sim
elf=$build/arm/firmware.elf
[ -x "$sim" ] && [ -f "$elf" ] || {
  echo "bench_rewind: build $build first (the program and the image)" >&2
  exit 2
}
work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  "$sim" --gdb "$port" --fast --console none --rtc "2018-12-21 10:00:00" 2>"$work/sim.err" &
  pid=$!
  for _ in $(seq 100); do
    grep -q "waiting for gdb" "$work/sim.err" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "waiting for gdb" "$work/sim.err" && break
  kill "$pid" 2>/dev/null || true
  pid=
done
[ -n "$pid" ] || {
  echo "bench_rewind: the board never listened" >&2
  exit 2
}

cat >"$work/bench.py" <<EOF
import re, sys, time
import gdb

def run(c):
    return gdb.execute(c, to_string=True)

def vtime():
    return float(re.search(r"virtual time ([0-9.]+) s", run("monitor time")).group(1))

def timed(c):
    t = time.perf_counter()
    out = run(c)
    return time.perf_counter() - t, out

run("break pedir_fecha_hora")
run("continue")
run("delete")
run(r"monitor type 21\n12\n18\n10\n0\n0\n")
run("break eventGenerator_init")  # the keypad is read from then on
run("continue")
run("delete")
run("finish")
for k in "A3A5A7E":
    run("monitor press " + k)
run("break abrirCaja")
for _ in range(3):
    run("continue")
run("delete")
run("finish")  # register 7 is open
run("break liberarCaja")
opened = vtime()
end = opened + 60 * $minutes
while vtime() < end:
    run("monitor press 3")
    run("monitor press 5")
    run("continue")
    run("continue")
run("delete")
here = vtime()
rs_end, _ = timed("reverse-stepi")
run("stepi")
run("watch -l cajas[7].abierto")
rc, out = timed("reverse-continue")
landed = vtime()
# Going back, the stop is before the write: the value is still the one before it.
ok = "abrirCaja" in run("bt 1") and run("print/d cajas[7].abierto").strip().endswith("= 0")
print("BENCH reverse-continue %.3f s, back %.1f virtual s (from %.1f s to %.1f s)%s"
      % (rc, here - landed, here, landed, "" if ok else ": DID NOT LAND ON THE WRITE"))
print("BENCH " + run("monitor history").strip())
run("delete")
steps = [rs_end]
for _ in range(3):
    steps.append(timed("reverse-stepi")[0])
run("break liberarCaja")
places = [landed]
n = 0
while True:
    run("continue")
    if "liberarCaja" not in run("bt 1"):
        break
    n += 1
    if n % $((minutes > 2 ? 8 : 1)) == 0:
        places.append(vtime())
        steps.append(timed("reverse-stepi")[0])
        run("stepi")
    if vtime() >= here:
        break
print("BENCH reverse-stepi ms: " + " ".join("%.1f" % (1000 * s) for s in steps))
print("BENCH at virtual s: %.1f (end), %s" % (here, " ".join("%.1f" % p for p in places)))
print("BENCH worst reverse-stepi %.1f ms" % (1000 * max(steps)))
print("BENCH ok" if ok else "BENCH failed")
run("detach")
EOF

timeout 1800 gdb-multiarch -batch -nx -q "$elf" -iex "set confirm off" -iex "set pagination off" \
  -ex "target remote :$port" -x "$work/bench.py" >"$work/gdb.out" 2>&1 || true
grep '^BENCH' "$work/gdb.out" | sed 's/^BENCH //' || true
if ! grep -q '^BENCH ok' "$work/gdb.out"; then
  tail -n 30 "$work/gdb.out" >&2
  exit 1
fi
awk '/^BENCH reverse-continue/ { if ($3 >= 5) bad = 1 }
     /^BENCH worst reverse-stepi/ { if ($4 >= 100) bad = 1 }
     END { exit bad }' "$work/gdb.out" || {
  echo "bench_rewind: a goal is missed (reverse-continue < 5 s, reverse-stepi < 100 ms)" >&2
  exit 1
}
