#!/usr/bin/env bash
# Runs the open loop and, over a window inside its measured one, prints where
# the server's updates spent their time stage by stage (the server's own
# stamps: SIGUSR1 logs them since the last SIGUSR1, one at the window's start
# and one at its end), the CPU each thread of the server and of the bench
# used (a client thread at its limit shows), and a trace of the server's disk
# calls (pwrite64, fdatasync, fsync: every thread, with their durations) by
# `perf trace`, read by bench/commit_trace.py: where the committer's time went.
#
#   bench/trace.sh                      # 10000 updates/s, 1000 rooms, 8 s, 5 s traced
#   bench/trace.sh --rate 20000         # extra arguments go to salvo-bench
#   SALVO_BENCH_SERVER=old/salvo-server bench/trace.sh
#   SALVO_TRACE_KEEP=out/ bench/trace.sh  # keep the raw trace there
#   SALVO_TRACE_PERF=0 bench/trace.sh     # the stages only, no perf trace
# The trace needs perf with tracepoints allowed (root, or perf_event_paranoid
# <= 1); the stages need a server that stamps them (one without shows none).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SALVO_BENCH_NO_BUILD:-}" != 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target salvo-server salvo-bench -j"${SALVO_BENCH_JOBS:-6}" >/dev/null
fi
server_bin=${SALVO_BENCH_SERVER:-build/bin/salvo-server}
out=${SALVO_TRACE_KEEP:-$(mktemp -d)}
mkdir -p "$out"
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

args=("$@")
case " $* " in *" --rate "*) ;; *) args+=(--rate 10000) ;; esac
data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# shellcheck disable=SC2086
"$server_bin" --listen "127.0.0.1:$port" --data "$data" --max-connections 20000 --max-signups-per-peer 1000 \
  --limit max_connections_per_address=20000 --limit max_connections_per_account=20000 \
  --limit max_http_connections_per_address=1024 ${SALVO_BENCH_SERVER_ARGS:-} >"$out/server.log" 2>&1 &
server=$!
bench=
tracer=
cleanup() {
  for p in $tracer $bench; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$data"
  [ -n "${SALVO_TRACE_KEEP:-}" ] || rm -rf "$out"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
for _ in $(seq 100); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/healthz', timeout=1)" \
    2>/dev/null && break
  sleep 0.1
done

# CPU time (ticks) of each thread of process $1.
ticks() { for t in /proc/"$1"/task/*; do echo "$(basename "$t") $(awk '{print $14+$15}' "$t/stat" 2>/dev/null)"; done; }
per_thread() {  # name before after seconds
  join <(echo "$2" | sort) <(echo "$3" | sort) |
    awk -v n="$1" -v s="$4" -v hz="$(getconf CLK_TCK)" '
      {d=($3-$2)/hz; t+=d; if (d>0) printf "  %s thread %s: %.2f cores\n", n, $1, d/s}
      END {printf "  %s: %.2f cores\n", n, t/s}'
}

"build/bin/salvo-bench" --no-redis --no-closed --seconds "${SALVO_TRACE_SECONDS:-8}" \
  --server-url "ws://127.0.0.1:$port" --server-pid "$server" "${args[@]}" >"$out/bench.txt" &
bench=$!
# Past the set-up (about 4 s for 1000 rooms) and the 2 s warm-up; the
# window measured is 8 s, so the trace falls inside it.
sleep "${SALVO_TRACE_DELAY:-8}"
perf=${SALVO_TRACE_PERF:-1}
kill -USR1 "$server"
s_before=$(ticks "$server"); b_before=$(ticks "$bench")
if [ "$perf" = 1 ]; then
  perf trace -p "$server" -e pwrite64,fdatasync,fsync -o "$out/trace.txt" 2>"$out/perf.err" &
  tracer=$!
fi
sleep "${SALVO_TRACE_WINDOW:-5}"
if [ -n "$tracer" ]; then
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  tracer=
fi
s_after=$(ticks "$server"); b_after=$(ticks "$bench")
# The report of the window: the lines the second SIGUSR1 logs.
reported=$(grep -c 'tree: [0-9]* updates, \|no updates since' "$out/server.log" || true)
kill -USR1 "$server"
for _ in $(seq 50); do
  [ "$(grep -c 'tree: [0-9]* updates, \|no updates since' "$out/server.log" || true)" -gt "$reported" ] && break
  sleep 0.1
done
wait "$bench"
bench=
cat "$out/bench.txt"
echo "update stages over the traced window (the server's stamps):"
# The last report: from its first line on, without the log's prefix.
awk '/tree: ([0-9]+ updates, |no updates since)/ {n = NR} {line[NR] = $0} END {
       if (!n) { print "  none (this server does not stamp them)"; exit }
       for (i = n; i <= NR && line[i] ~ /tree: /; ++i) { sub(/.*tree: /, "", line[i]); print "  " line[i] } }' \
  "$out/server.log"
echo "threads over the traced window:"
per_thread salvo-server "$s_before" "$s_after" "${SALVO_TRACE_WINDOW:-5}"
per_thread salvo-bench "$b_before" "$b_after" "${SALVO_TRACE_WINDOW:-5}"
if [ "$perf" = 1 ]; then python3 bench/commit_trace.py "$out/trace.txt"; fi
