# What the gdb batch tests share (sourced): a work folder, the board started on a free port
# waiting for gdb, failing with the sessions' output, and a batch session's arguments.
# Before sourcing: sim (the program) and elf (the image); optionally board_args, more of the
# board's arguments.
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/sim.err; do
    [ -f "$f" ] && { echo "--- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
expect() {  # FILE TEXT: TEXT is in FILE
  grep -aqF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"
}

# A free port: the board says which one it listens on.
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 30000))
  "$sim" --gdb "$port" --fast --console none --rtc "2026-12-22 09:30:00" \
    ${board_args[@]+"${board_args[@]}"} 2>"$work/sim.err" &
  pid=$!
  for _ in $(seq 100); do
    grep -q "waiting for gdb" "$work/sim.err" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "waiting for gdb" "$work/sim.err" && break
  wait "$pid" || true
  pid=
done
[ -n "$pid" ] || fail "the board never listened"

gdb_args() {  # COMMANDS...: a batch session's arguments
  args=(-batch -nx -q "$elf" -iex "set confirm off" -iex "set pagination off"
    -ex "target remote :$port")
  for c in "$@"; do args+=(-ex "$c"); done
}
gdb_batch() {  # NAME COMMANDS...: one batch session, its output in NAME.out
  local name=$1
  shift
  gdb_args "$@"
  timeout 120 gdb-multiarch "${args[@]}" >"$work/$name.out" 2>&1 || fail "gdb session $name failed"
}
