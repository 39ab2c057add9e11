#!/usr/bin/env bash
# Builds the release preset, starts salvo-server on a free loopback port with
# a fresh data folder, runs salvo-bench against it (and against a Redis that
# the bench starts itself), prints the figures and stops the server.
#
#   bench/run.sh                  # 1000 rooms, 10 s
#   bench/run.sh --rooms 200 --seconds 5
# Extra arguments go to salvo-bench (see salvo-bench --help).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SALVO_BENCH_NO_BUILD:-}" != 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target salvo-server salvo-bench -j"$(nproc)"
fi
bin=build/bin
[ -x "$bin/salvo-server" ] || { echo "no $bin/salvo-server" >&2; exit 1; }

# Two sockets per room on the server, four per room for Redis.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

data=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/salvo-server" --listen "127.0.0.1:$port" --data "$data" >"$data.log" 2>&1 &
server=$!
cleanup() {
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  rm -rf "$data" "$data.log"
}
trap cleanup EXIT

for _ in $(seq 100); do
  if python3 -c "import urllib.request,sys; urllib.request.urlopen('http://127.0.0.1:$port/healthz', timeout=1)" 2>/dev/null; then
    break
  fi
  sleep 0.1
done

echo "salvo-server $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores"
"$bin/salvo-bench" --server-url "ws://127.0.0.1:$port" --server-pid "$server" "$@"
