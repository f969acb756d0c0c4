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

# A minute of fuzzing the tokeniser and the number reader with clang's
# libFuzzer, in a build of its own; a crash or a broken property fails.
echo "=== fuzz"
probe=$(mktemp -d)
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' > "$probe/p.cpp"
cxx=""
for c in clang++-16 clang++; do
  if command -v "$c" >/dev/null 2>&1 && "$c" -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
    cxx=$c
    break
  fi
done
if [ -n "$cxx" ]; then
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="${cxx/++/}" \
        -DCMAKE_CXX_COMPILER="$cxx" -DVELMOR_FUZZ=ON -DVELMOR_BENCH=OFF >/dev/null
  cmake --build build/fuzz --target velmor_fuzz -j "$jobs"
  mkdir -p "$probe/corpus"
  if build/fuzz/velmor_fuzz -max_total_time=60 -max_len=4096 -artifact_prefix=build/fuzz/ \
       "$probe/corpus" fuzz/corpus >build/fuzz/fuzz.log 2>&1; then
    tail -n 1 build/fuzz/fuzz.log
  else
    tail -n 40 build/fuzz/fuzz.log
    echo "fuzz: FAILED (the input is in build/fuzz/)"
    status=1
  fi
else
  echo "fuzz: skipped, clang's libFuzzer runtime is not installed (packages clang-16, libclang-rt-16-dev)"
fi
rm -rf "$probe"
exit $status
