#!/usr/bin/env bash
# The browser tests: builds the web client's test build (preset "web-test"),
# makes sure the debug build's salvo-server exists, and runs tests/web/ with
# node's test runner against Debian's Chromium. Screenshots of every screen
# go to test-artifacts/web/.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi

export NODE_PATH=/usr/share/nodejs
cmake --preset web-test >/dev/null
cmake --build --preset web-test -j "$(nproc)"

server=build/debug/bin/salvo-server
if [ ! -x "$server" ]; then
  cmake --preset debug >/dev/null
  cmake --build --preset debug -j "$(nproc)" --target salvo-server
fi
export SALVO_SERVER_BIN="$PWD/$server"
export SALVO_WEB_DIR="$PWD/build/web-test"

rm -rf test-artifacts/web
exec node --test --test-concurrency=1 tests/web/
