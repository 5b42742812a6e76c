#!/usr/bin/env bash
# The crawl benchmark beside wget2: installs wget2 for this benchmark only (it is no part of the
# program or its tests), builds bench_crawl and runs it against its loopback server with 50 ms
# before each answer, three rounds beside wget2. Extra arguments go to bench_crawl (for example
# --delay-ms 0, or --spread-ms 50 for answers that end out of order).
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v wget2 >/dev/null 2>&1; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  echo "Installing wget2 for the benchmark"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends wget2
fi

if [ ! -d build ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build -j2 --target bench_crawl
./build/bench/bench_crawl --delay-ms 50 --rounds 3 --wget2 "$(command -v wget2)" "$@"
