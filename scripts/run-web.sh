#!/usr/bin/env bash
# Builds the web client (release, preset "web") into build/web and serves it
# with salvo-server on http://127.0.0.1:8080/ (the online game's database and
# accounts on the same port). ./run calls this once the native build is done.
# Extra arguments go to salvo-server (for example --listen 0.0.0.0:8080; read
# docs/web.md first).
set -euo pipefail
cd "$(dirname "$0")/.."

export NODE_PATH=/usr/share/nodejs
cmake --preset web >/dev/null
cmake --build --preset web -j "$(nproc)"

server=build/bin/salvo-server
if [ ! -x "$server" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target salvo-server
fi

listen=127.0.0.1:8080
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --listen) listen="$2"; shift 2 ;;
    --listen=*) listen="${1#--listen=}"; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
mkdir -p data
host=${listen%:*}
port=${listen##*:}
echo
if [ "$host" = "0.0.0.0" ]; then
  echo "Salvo is at http://127.0.0.1:$port/ and, for phones on this network (read docs/web.md),"
  for ip in $(hostname -I 2>/dev/null); do
    case "$ip" in *:*) ;; *) echo "  http://$ip:$port/" ;; esac
  done
else
  echo "Salvo is at http://$host:$port/"
fi
echo "(Ctrl-C stops the server)"
echo
exec "$server" --listen "$listen" --data ./data --web build/web "${args[@]}"
