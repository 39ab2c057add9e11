#!/usr/bin/env bash
# The turn-passing load on salvo-server frontends that share one three-member
# etcd cluster, the two sides of each room on different frontends, beside the
# single server on its embedded store in the same run:
#
#   bench/etcd_frontends.sh                    # 1000 rooms, 1, 2 and 3 frontends
#   bench/etcd_frontends.sh --rooms 500 --seconds 5
#   SALVO_BENCH_SERVER=old/salvo-server bench/etcd_frontends.sh   # another build's server
#   SALVO_BENCH_FRONTENDS="1 3" bench/etcd_frontends.sh           # only those set-ups
#
# Extra arguments go to salvo-bench. For each set-up it prints the bench's
# figures (the CPU per update there is the first frontend's alone) and then
# the CPU seconds every frontend and every etcd member used over the run.
# Last, the same load on etcd alone (salvo_store_etcd_bench --turns: a
# committer and a prefix watch per stand-in frontend, no server): the
# cluster's own ceiling for this pattern, in the same minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${SALVO_BENCH_NO_BUILD:-}" != 1 ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target salvo-server salvo-bench salvo_store_etcd_bench -j"${SALVO_BENCH_JOBS:-4}"
fi
bin=build/bin
[ -x "$bin/salvo-server" ] || bin=build/release/bin
server_bin=${SALVO_BENCH_SERVER:-$bin/salvo-server}
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

args=(--no-redis "$@")
limits=(--max-connections 20000 --max-signups-per-peer 1000
        --limit max_connections_per_address=20000 --limit max_connections_per_account=20000
        --limit max_http_connections_per_address=1024)

work=$(mktemp -d)
servers=()
cleanup() {
  for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${servers[@]}"; do gone "$p"; done
  scripts/etcd-cluster.sh stop "$work/etcd" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# utime + stime of a process, in seconds.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Starts a server with the given store arguments; prints its pid and port.
start_server() {
  local port; port=$(free_port)
  "$server_bin" --listen "127.0.0.1:$port" "${limits[@]}" "$@" >"$work/server-$port.log" 2>&1 &
  local pid=$!
  for _ in $(seq 300); do
    if python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/healthz', timeout=1)" 2>/dev/null; then
      echo "$pid $port"
      return
    fi
    sleep 0.1
  done
  echo "salvo-server did not come up: $(tail -5 "$work/server-$port.log")" >&2
  exit 1
}

# The servers are started inside `< <(start_server ...)`, so they are not
# this shell's children and `wait` cannot wait for them: this waits (at most
# 30 s) until the process is gone, so its last log lines are written and it
# uses no CPU in the next set-up.
gone() {
  for _ in $(seq 600); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  echo "salvo-server $1 did not stop within 30 s" >&2
}

stop_servers() {
  for p in "${servers[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${servers[@]}"; do gone "$p"; done
  servers=()
}

echo "salvo-server $(git rev-parse --short HEAD 2>/dev/null || echo '?'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# The single server on its embedded store.
read -r pid port < <(start_server --data "$work/sqlite")
servers=("$pid")
echo "== one salvo-server, SQLite"
"$bin/salvo-bench" --server-url "ws://127.0.0.1:$port" --server-pid "$pid" "${args[@]}"
stop_servers

# Six ports in a row (client and peer of three members), below the range the
# kernel hands out to outgoing connections, which the bench uses by thousands.
base=$(python3 -c '
import random, socket
for _ in range(200):
    b = random.randrange(20000, 30000, 2)
    try:
        for p in range(b, b + 6):
            s = socket.socket(); s.bind(("127.0.0.1", p)); s.close()
        print(b); break
    except OSError:
        pass')
# Should this script die, the cluster stops by itself.
export SALVO_ETCD_OWNER_PID=$$
scripts/etcd-cluster.sh start "$work/etcd" "$base" >/dev/null
endpoints=$(scripts/etcd-cluster.sh endpoints "$work/etcd")
etcd_pids=$(cat "$work"/etcd/*.pid 2>/dev/null || true)
IFS=, read -r -a members <<<"$endpoints"
# The endpoints from the f-th member on: each frontend's first member is
# another one, so the watches and the forwarding of Txns spread over the
# cluster instead of all landing on one member.
endpoints_from() {
  local k=$(($1 % ${#members[@]}))
  local list=("${members[@]:$k}" "${members[@]:0:$k}")
  (IFS=,; echo "${list[*]}")
}
for n in ${SALVO_BENCH_FRONTENDS:-1 2 3}; do
  urls=()
  for f in $(seq "$n"); do
    read -r pid port < <(start_server --store "etcd:$(endpoints_from $((f - 1)))" --store-max-txn-ops 1024 --store-prefix "bench$n/" --data "$work/fe$n-$f")
    servers+=("$pid")
    urls+=("ws://127.0.0.1:$port")
  done
  list=$(IFS=,; echo "${urls[*]}")
  declare -A before=()
  for p in "${servers[@]}" $etcd_pids; do before[$p]=$(cpu_of "$p"); done
  echo "== $n frontend(s) on a three-member etcd cluster, each room's sides on different frontends"
  "$bin/salvo-bench" --frontends "$list" --server-pid "${servers[0]}" "${args[@]}"
  line="cpu seconds over the run:"
  for p in "${servers[@]}"; do line+=" frontend $p $(awk -v a="$(cpu_of "$p")" -v b="${before[$p]}" 'BEGIN{printf "%.1f", a-b}')"; done
  for p in $etcd_pids; do line+=" etcd $p $(awk -v a="$(cpu_of "$p")" -v b="${before[$p]}" 'BEGIN{printf "%.1f", a-b}')"; done
  echo "$line"
  unset before
  stop_servers
  # Each frontend's committer figures, logged as it stops (Txns, conflicts,
  # outcomes read back after a Txn's deadline), and where its writes' and
  # its feed's time went.
  for u in "${urls[@]}"; do
    sed -n -e 's/.*etcd: \([0-9]* Txns sent.*\)/frontend '"${u##*:}"': \1/p' \
      -e 's/.*etcd: \(a write.s stages.*\)/  \1/p' -e 's/.*etcd: \(the feed.s messages.*\)/  \1/p' \
      "$work/server-${u##*:}.log"
    if ! grep -q 'Txns sent' "$work/server-${u##*:}.log"; then
      echo "frontend ${u##*:}: logged no figures as it stopped; its log ends:"
      tail -3 "$work/server-${u##*:}.log" | sed 's/^/  /'
    fi
  done
done

# etcd alone, on a cluster of its own, with the run's rooms and window.
scripts/etcd-cluster.sh stop "$work/etcd" >/dev/null 2>&1 || true
turns=(--frontends "$(echo ${SALVO_BENCH_FRONTENDS:-1 2 3} | tr ' ' ,)")
while [ $# -gt 0 ]; do
  case $1 in
    --rooms|--seconds|--warmup) if [ $# -ge 2 ]; then turns+=("$1" "$2"); shift; fi ;;
  esac
  shift
done
echo "== etcd alone, the same load with no salvo-server in the way"
"$bin/salvo_store_etcd_bench" --turns "${turns[@]}"
