#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, then checks the C++ layout with clang-format.
# Window tests get a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh -DSKIMROOK_WERROR=ON
# The npm tools the archive tests read WARC and WACZ files with (build/npm-tools).
./scripts/test_tools.sh
cd build
# --timeout is each test's hang guard (no test sets a TIMEOUT property of its own to override it).
# A test that fails is run once more: on a loaded machine the capture of a PDF through the full
# browser's viewer can still lose the race for its body (a known fault of the archive's recording,
# shown in the output of its first try); a fault that does not depend on timing fails both tries.
status=0
../scripts/with_display.sh ctest --output-on-failure -j2 --timeout 900 --repeat until-pass:2 || status=$?
# The layout check runs after the tests, so a badly laid-out file never hides a failing test.
cd ..
if ! ./scripts/check_format.sh; then
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
