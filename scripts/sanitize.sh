#!/usr/bin/env bash
# Builds and runs the tests under the sanitizers (not part of the default test run):
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, every test (build-asan)
#   scripts/sanitize.sh thread    ThreadSanitizer, the tests of the window, the run worker, the
#                                 capture supervisor, the DevTools client and what they share (build-tsan)
# Any report fails the test it comes from.
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-address}"
./scripts/setup.sh
supp="$PWD/tests/sanitizers"
case "$kind" in
  address)
    dir=build-asan
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIMROOK_SANITIZE=ON -DSKIMROOK_BUILD_BENCH=OFF
    cmake --build "$dir" -j"$(nproc)"
    export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
    filter=()
    ;;
  thread)
    dir=build-tsan
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKIMROOK_TSAN=ON -DSKIMROOK_BUILD_BENCH=OFF
    cmake --build "$dir" -j"$(nproc)" --target skimrook sigterm_ignorer window_test run_control_test \
      run_pipeline_test capture_process_test stop_anywhere_test http_client_test tor_utils_test \
      devtools_client_test
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"
    filter=(-R '^(WindowTest|RunControlTest|RunPipeline|CaptureProcessTest|StopAnywhere|HttpClient|TorUtils|DevToolsClient)')
    ;;
  *)
    echo "usage: $0 [address|thread]" >&2
    exit 2
    ;;
esac
cd "$dir"
# --timeout is each test's hang guard, longer than the plain run's: sanitized code runs slower.
# No test sets a TIMEOUT property of its own, so this value is the one that applies.
../scripts/with_display.sh ctest --output-on-failure -j2 --timeout 1800 "${filter[@]}"
