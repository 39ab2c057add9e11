# Installs the Debian packages (and npm packages from the lock file) that
# building, running and testing Salvo need, when they are missing.
# Sourced by ./run and ./test.

SALVO_DEB_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-all-dev libboost-json1.81-dev libsqlite3-dev zlib1g-dev libsodium-dev libspdlog-dev libssl-dev openssl ca-certificates
  libjemalloc-dev
  clang-14 libclang-rt-14-dev
  emscripten
  etcd-server etcd-client golang-etcd-server-dev protobuf-compiler protobuf-compiler-grpc libgrpc++-dev libprotobuf-dev
  chromium
  redis-server linux-perf
  python3 python3-websocket
  nginx
)

salvo_sudo() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

salvo_install_deps() {
  local missing=()
  local p
  for p in "${SALVO_DEB_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  # Node.js and npm: Debian's packages unless the machine already has them
  # (a Node.js from elsewhere brings its own npm, which Debian's npm conflicts with).
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
  if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing Debian packages: ${missing[*]}"
    salvo_sudo apt-get update -qq
    salvo_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ -f package-lock.json ] && [ ! -d node_modules ]; then
    echo "Installing npm packages from package-lock.json"
    npm ci --no-audit --no-fund
  fi
}
