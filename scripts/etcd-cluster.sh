#!/usr/bin/env bash
# A local three-member etcd cluster on loopback ports, for tests and trials.
#
#   scripts/etcd-cluster.sh start DIR [BASEPORT]  members m1..m3; client ports
#                                                 BASEPORT, +2, +4 and peer
#                                                 ports +1, +3, +5 (default
#                                                 BASEPORT 23790); waits until
#                                                 every member is healthy
#   scripts/etcd-cluster.sh stop DIR              stops every member (by pid)
#   scripts/etcd-cluster.sh kill DIR NAME         kill -9 of one member (m1..m3)
#   scripts/etcd-cluster.sh restart DIR NAME      starts a stopped member again
#   scripts/etcd-cluster.sh pause|resume DIR NAME freezes a member (SIGSTOP) and
#                                                 lets it go on (SIGCONT)
#   scripts/etcd-cluster.sh endpoints DIR         prints host:port,host:port,...
#
# Data, logs and pids live under DIR. With SALVO_ETCD_OWNER_PID set, the
# cluster stops by itself once that process is gone (a test that crashed).
set -euo pipefail

ETCD=${ETCD:-etcd}
ETCDCTL=${ETCDCTL:-etcdctl}
HEALTH_WAIT=${HEALTH_WAIT:-30}
STOP_WAIT=${STOP_WAIT:-10}  # seconds a member gets to stop before kill -9

die() { echo "etcd-cluster.sh: $*" >&2; exit 1; }

members() { echo m1 m2 m3; }
index_of() { echo "${1#m}"; }

client_port() { echo $(($(cat "$1/baseport") + 2 * ($(index_of "$2") - 1))); }
peer_port() { echo $(($(client_port "$1" "$2") + 1)); }

endpoints() {
  local dir=$1 list="" m
  for m in $(members); do list+="${list:+,}127.0.0.1:$(client_port "$dir" "$m")"; done
  echo "$list"
}

launch() {
  local dir=$1 m=$2 cluster="" n
  for n in $(members); do cluster+="${cluster:+,}$n=http://127.0.0.1:$(peer_port "$dir" "$n")"; done
  local state=new
  [ -d "$dir/$m.data" ] && state=existing
  # Small WAL and snapshot settings keep a test cluster quick; the request
  # and txn limits match what the committer is built for. The cluster token
  # names this folder's cluster alone, so a member never joins another
  # cluster that came up on the same ports.
  setsid "$ETCD" --name "$m" --data-dir "$dir/$m.data" \
    --listen-client-urls "http://127.0.0.1:$(client_port "$dir" "$m")" \
    --advertise-client-urls "http://127.0.0.1:$(client_port "$dir" "$m")" \
    --listen-peer-urls "http://127.0.0.1:$(peer_port "$dir" "$m")" \
    --initial-advertise-peer-urls "http://127.0.0.1:$(peer_port "$dir" "$m")" \
    --initial-cluster "$cluster" --initial-cluster-state "$state" \
    --initial-cluster-token "salvo-$(basename "$dir")-$(cat "$dir/baseport")" \
    --heartbeat-interval 100 --election-timeout 1000 \
    --max-txn-ops 1024 --quota-backend-bytes $((2 * 1024 * 1024 * 1024)) \
    --logger zap --log-outputs "$dir/$m.log" \
    </dev/null >>"$dir/$m.out" 2>&1 &
  echo $! >"$dir/$m.pid"
}

wait_healthy() {
  local dir=$1 eps=$2 deadline=$((SECONDS + HEALTH_WAIT))
  until ETCDCTL_API=3 "$ETCDCTL" --endpoints "$eps" --command-timeout=2s endpoint health >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      tail -n 5 "$dir"/m*.log >&2 || true
      die "the cluster in $dir is not healthy after ${HEALTH_WAIT}s"
    fi
    sleep 0.2
  done
}

stop_members() {
  local dir=$1 m pids=()
  for m in $(members); do
    [ -f "$dir/$m.pid" ] || continue
    pids+=("$(cat "$dir/$m.pid")")
    rm -f "$dir/$m.pid"
  done
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -CONT "${pids[@]}" 2>/dev/null || true
  kill "${pids[@]}" 2>/dev/null || true
  local p
  for _ in $(seq 1 $((STOP_WAIT * 10))); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ $alive -eq 0 ] && return 0
    sleep 0.1
  done
  kill -9 "${pids[@]}" 2>/dev/null || true
}

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || die "usage: $0 start DIR [BASEPORT] | stop DIR | kill|restart|pause|resume DIR NAME | endpoints DIR"
command -v "$ETCD" >/dev/null || die "$ETCD not found (Debian: etcd-server)"

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    echo "${3:-23790}" >"$dir/baseport"
    for m in $(members); do launch "$dir" "$m"; done
    if [ -n "${SALVO_ETCD_OWNER_PID:-}" ]; then
      owner=$SALVO_ETCD_OWNER_PID
      setsid bash -c "while kill -0 $owner 2>/dev/null && [ -f '$dir/baseport' ]; do sleep 1; done; '$0' stop '$dir'" \
        </dev/null >/dev/null 2>&1 &
    fi
    wait_healthy "$dir" "$(endpoints "$dir")"
    endpoints "$dir"
    ;;
  stop)
    [ -f "$dir/baseport" ] || exit 0
    stop_members "$dir"
    rm -f "$dir/baseport"
    ;;
  kill)
    m=${3:?member name}
    [ -f "$dir/$m.pid" ] || die "no member $m in $dir"
    kill -9 "$(cat "$dir/$m.pid")" 2>/dev/null || true
    rm -f "$dir/$m.pid"
    ;;
  pause|resume)
    m=${3:?member name}
    [ -f "$dir/$m.pid" ] || die "no member $m in $dir"
    kill "-$([ "$cmd" = pause ] && echo STOP || echo CONT)" "$(cat "$dir/$m.pid")"
    ;;
  restart)
    m=${3:?member name}
    [ -f "$dir/$m.pid" ] && kill -0 "$(cat "$dir/$m.pid")" 2>/dev/null && die "$m is running"
    launch "$dir" "$m"
    wait_healthy "$dir" "127.0.0.1:$(client_port "$dir" "$m")"
    ;;
  endpoints)
    endpoints "$dir"
    ;;
  *)
    die "unknown command $cmd"
    ;;
esac
