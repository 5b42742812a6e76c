#!/usr/bin/env bash
# Installs what is missing, builds, makes sure a Tor daemon answers on the default ports,
# and opens the Skimrook window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The default settings send traffic through Tor at 127.0.0.1:9050 (control port 9051).
# A Tor the user already runs is kept; otherwise a private one is started for this session.
if port_open 9050 && port_open 9051; then
  echo "Using the Tor daemon already listening on 127.0.0.1:9050/9051."
else
  data_dir="${XDG_CACHE_HOME:-$HOME/.cache}/skimrook/tor"
  mkdir -p "$data_dir"
  chmod 700 "$data_dir"
  echo "No Tor daemon on 127.0.0.1:9050/9051: starting a private one (data in $data_dir, cookie authentication)."
  if tor --quiet --RunAsDaemon 1 --SocksPort 127.0.0.1:9050 --ControlPort 127.0.0.1:9051 \
      --CookieAuthentication 1 --DataDirectory "$data_dir" --ClientOnly 1 \
      --PidFile "$data_dir/tor.pid" --Log "notice file $data_dir/tor.log"; then
    for _ in $(seq 1 50); do
      port_open 9051 && break
      sleep 0.1
    done
    echo "Tor started (pid $(cat "$data_dir/tor.pid" 2>/dev/null || echo '?')); it keeps running after the window closes."
  else
    echo "Could not start Tor (see $data_dir/tor.log). The window opens anyway: turn off" \
         "\"Use Tor SOCKS Proxy\" or point the Tor tab at a running Tor." >&2
  fi
fi

exec ./build/skimrook
