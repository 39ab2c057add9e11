#!/usr/bin/env bash
# Builds the web client (release and test builds) and the server if needed,
# then prints the web client's figures (bench/web/bench.mjs). Not a test.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -d node_modules/playwright-core ] || npm ci --no-audit --no-fund
export NODE_PATH=/usr/share/nodejs
for preset in web web-test; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$(nproc)"
done
server=build/debug/bin/salvo-server
[ -x build/bin/salvo-server ] && server=build/bin/salvo-server
if [ ! -x "$server" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$(nproc)" --target salvo-server
  server=build/bin/salvo-server
fi
SALVO_SERVER_BIN="$PWD/$server" exec node bench/web/bench.mjs
