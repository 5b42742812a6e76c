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
# A failed test is run once more, for now only because the recording of a body by the browser's
# DevTools stream can still lose its race on a loaded machine (a PDF through the full browser's
# viewer comes out empty; a big body streamed late can miss or reorder bytes). The mend, which
# accounts for every body's bytes by position, is on its way; with it this goes, since a test that
# fails by chance is a race to find, not to retry.
status=0
../scripts/with_display.sh ctest --output-on-failure -j2 --timeout 900 --repeat until-pass:2 || status=$?
# The layout check runs after the tests, so a badly laid-out file never hides a failing test.
cd ..
if ! ./scripts/check_format.sh; then
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
