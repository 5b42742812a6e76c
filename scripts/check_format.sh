#!/usr/bin/env bash
# Fails, naming each file, when clang-format (with the root .clang-format) would change any C++
# file the repository tracks. Fix with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."
bad=0
while IFS= read -r -d '' file; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "clang-format would change: $file" >&2
    bad=1
  fi
done < <(git ls-files -z '*.cpp' '*.h')
exit "$bad"
