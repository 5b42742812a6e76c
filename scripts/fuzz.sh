#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time (default 60 s).
# Crashing inputs are kept under fuzz/regressions/<target>/ and replayed by the tests.
# Exits non-zero when the build fails or any target fails (a crash, a leak, a time-out, a sanitizer
# report); every target still runs. Extra arguments after the seconds go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
./scripts/setup.sh
targets=()
for src in fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]}"
failed=()
for name in "${targets[@]}"; do
  bin="build-fuzz/$name"
  corpus="build-fuzz/corpus/$name"
  crashes="fuzz/regressions/$name"
  mkdir -p "$corpus" "$crashes"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "== $name for ${seconds}s"
  status=0
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -artifact_prefix="$crashes/" "$corpus" "${seeds[@]}" \
    >"build-fuzz/$name.log" 2>&1 || status=$?
  grep -E '^(#[0-9]+.*DONE|==[0-9]+==ERROR|SUMMARY|Done)|runtime error|deadly signal' "build-fuzz/$name.log" || true
  if [ "$status" -ne 0 ]; then
    echo "!! $name failed (exit status $status); its whole output: build-fuzz/$name.log"
    failed+=("$name")
  fi
done
# The saved inputs, old and new (the folders' .gitkeep files hold no input).
echo "Crashing inputs (if any):"
find fuzz/regressions -type f ! -name .gitkeep | sed 's/^/  /'
if [ ${#failed[@]} -ne 0 ]; then
  echo "Fuzz targets that failed: ${failed[*]}"
  exit 1
fi
echo "Every fuzz target ran ${seconds}s without a failure: ${targets[*]}"
