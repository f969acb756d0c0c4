#!/usr/bin/env bash
# Builds and runs every test: the Release build (warnings as errors) with the
# unit tests, their compaction-at-every-allocation run and the start-up cases;
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)
status=0
for preset in ci asan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build "build/$preset" -j "$jobs"
  echo "=== $preset tests"
  ctest --test-dir "build/$preset" -j "$jobs" --output-on-failure --timeout 600 || status=1
done
exit $status
