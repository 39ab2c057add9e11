#!/usr/bin/env bash
# Builds the web client (release, preset "web") into build/web and serves it
# with salvo-server on http://127.0.0.1:8080/ (the online game's database and
# accounts on the same port). ./run calls this once the native build is done.
# Extra arguments go to salvo-server (for example --listen 0.0.0.0:8080; read
# docs/web.md first). --tls serves HTTPS with a self-signed certificate for
# this machine's addresses and host name, made with openssl the first time
# and kept in data/tls/ (delete that folder to make a new one).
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
tls=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --listen) listen="$2"; shift 2 ;;
    --listen=*) listen="${1#--listen=}"; shift ;;
    --tls) tls=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
mkdir -p data
host=${listen%:*}
port=${listen##*:}
scheme=http
if [ "$tls" = 1 ]; then
  scheme=https
  tlsdir=data/tls
  cert=$tlsdir/salvo.crt
  key=$tlsdir/salvo.key
  if [ ! -f "$cert" ] || [ ! -f "$key" ]; then
    # A one-off certificate authority that signs this one server certificate;
    # its key is deleted at once, so trusting it on a phone trusts nothing else.
    mkdir -p "$tlsdir"
    chmod 700 "$tlsdir"
    san="DNS:localhost,DNS:$(hostname),IP:127.0.0.1"
    for ip in $(hostname -I 2>/dev/null); do san="$san,IP:$ip"; done
    echo "Making a certificate for $san (kept in $tlsdir/)"
    work=$(mktemp -d)
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
      -subj "/CN=Salvo on $(hostname) ($(date +%F))" \
      -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign" \
      -keyout "$work/ca.key" -out "$tlsdir/salvo-ca.crt" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$(hostname)" \
      -keyout "$key" -out "$work/salvo.csr" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
      "$san" > "$work/ext"
    openssl x509 -req -in "$work/salvo.csr" -CA "$tlsdir/salvo-ca.crt" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
      -days 825 -extfile "$work/ext" -out "$work/leaf.crt" 2>/dev/null
    cat "$work/leaf.crt" "$tlsdir/salvo-ca.crt" > "$cert"
    rm -rf "$work"
    chmod 600 "$key"
  fi
  # The phone downloads the authority's certificate from the game's own address.
  cp "$tlsdir/salvo-ca.crt" build/web/salvo-ca.crt
  args+=(--tls-cert "$cert" --tls-key "$key")
fi
echo
if [ "$host" = "0.0.0.0" ]; then
  echo "Salvo is at $scheme://127.0.0.1:$port/ and, for phones on this network (read docs/web.md),"
  for ip in $(hostname -I 2>/dev/null); do
    case "$ip" in *:*) ;; *) echo "  $scheme://$ip:$port/" ;; esac
  done
else
  echo "Salvo is at $scheme://$host:$port/"
fi
if [ "$tls" = 1 ]; then
  echo
  echo "Phones trust this server once they trust its certificate (needed for installing"
  echo "the game and playing offline). On the phone, download /salvo-ca.crt from the"
  echo "address above (accept the warning once), check that its SHA-256 fingerprint is"
  echo "  $(openssl x509 -in "$tlsdir/salvo-ca.crt" -noout -fingerprint -sha256 | cut -d= -f2)"
  echo "and install it: Android: Settings > Security > Encryption & credentials > Install"
  echo "a certificate > CA certificate; iPhone: Settings > Profile Downloaded > Install, then"
  echo "Settings > General > About > Certificate Trust Settings > turn it on. Details: docs/web.md."
fi
echo "(Ctrl-C stops the server)"
echo
exec "$server" --listen "$listen" --data ./data --web build/web "${args[@]}"
