#!/usr/bin/env bash
# Builds the release preset, starts salvo-server on a free loopback port with
# a fresh data folder, runs salvo-bench against it (and against a Redis that
# the bench starts itself), prints the figures and stops both servers.
#
#   bench/run.sh                                 # 1000 rooms: closed loop, open loop at 10k/s
#   bench/run.sh --rooms 100,1000,5000 --sweep   # several sizes, and the saturation sweep
#   bench/run.sh --fill-mb 100 --no-redis        # also: memory after storing and removing 100 MiB
# Extra arguments go to salvo-bench (see salvo-bench --help); without --rate
# the open loop runs at 10000 updates/s.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SALVO_BENCH_NO_BUILD:-}" != 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target salvo-server salvo-bench -j"${SALVO_BENCH_JOBS:-6}"
fi
bin=build/bin
# SALVO_BENCH_SERVER: another salvo-server binary to measure (say, a build before a change).
server_bin=${SALVO_BENCH_SERVER:-$bin/salvo-server}
[ -x "$server_bin" ] || { echo "no $server_bin" >&2; exit 1; }

# Two sockets per room on each server; the bench raises its own limit too.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

args=("$@")
case " $* " in *" --rate "*) ;; *) args+=(--rate 10000) ;; esac

# One address and two accounts play every room: the server's limits per
# address and per account (a server that has them) are lifted for the bench.
limits=()
# (The help is read whole first: `grep -q` stopping early would break the
# pipe and, with pipefail, fail the test at random.)
help=$("$server_bin" --help 2>&1 || true)
if grep -q -- '--limit' <<<"$help"; then
  limits=(--limit max_connections_per_address=20000 --limit max_connections_per_account=20000
          --limit max_http_connections_per_address=1024)
fi

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# SALVO_BENCH_SERVER_ARGS: more options for the server (say, --threads 4).
# shellcheck disable=SC2086
"$server_bin" --listen "127.0.0.1:$port" --data "$data" --max-connections 20000 --max-signups-per-peer 1000 \
  "${limits[@]}" ${SALVO_BENCH_SERVER_ARGS:-} >"$data.log" 2>&1 &
server=$!
bench=
cleanup() {
  # The bench stops the Redis it started on its own exits and on these
  # signals; the kernel kills that Redis if the bench is killed outright.
  if [ -n "$bench" ]; then kill -TERM "$bench" 2>/dev/null || true; wait "$bench" 2>/dev/null || true; fi
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$data" "$data.log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

for _ in $(seq 100); do
  if python3 -c "import urllib.request,sys; urllib.request.urlopen('http://127.0.0.1:$port/healthz', timeout=1)" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

echo "salvo-server $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores"
"$bin/salvo-bench" --server-url "ws://127.0.0.1:$port" --server-pid "$server" "${args[@]}" &
bench=$!
status=0
wait "$bench" || status=$?
bench=
exit "$status"
