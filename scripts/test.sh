#!/usr/bin/env bash
# Installs what is missing, builds, runs every test, runs each fuzz target for a short while, then
# checks the C++ layout with clang-format.
# Window tests get a private Xvfb display.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh -DSKIMROOK_WERROR=ON
# The npm tools the archive tests read WARC and WACZ files with (build/npm-tools).
./scripts/test_tools.sh
cd build
# --timeout is each test's hang guard (no test sets a TIMEOUT property of its own to override it).
# No test is run a second time: a test that fails by chance is a race to find, in the code or in
# the test (scripts/stress.sh brings such races out).
status=0
../scripts/with_display.sh ctest --output-on-failure -j2 --timeout 900 || status=$?
cd ..
# Each fuzz target for 15 s, built with clang apart from the main build (the tests above already
# replayed its seeds and saved inputs). A target that fails fails the test command.
if ! ./scripts/fuzz.sh 15; then
  [ "$status" -ne 0 ] || status=1
fi
# The layout check runs after the tests, so a badly laid-out file never hides a failing test.
if ! ./scripts/check_format.sh; then
  [ "$status" -ne 0 ] || status=1
fi
exit "$status"
