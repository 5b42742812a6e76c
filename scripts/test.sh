#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Window tests get a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh -DSKIMROOK_WERROR=ON
cd build
# --timeout is each test's hang guard (no test sets a TIMEOUT property of its own to override it).
../scripts/with_display.sh ctest --output-on-failure -j2 --timeout 900
