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

# A minute of each libFuzzer target (fuzz/NAME_fuzz.cpp, seeds in
# fuzz/corpus/NAME), in a build of its own with clang; a crash, a broken
# property or an input that runs for a minute fails. The random seed is fixed
# (VELMOR_FUZZ_SEED) so that a failure here can be run again; longer runs with
# other seeds belong to the development machine.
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
  cmake --build build/fuzz --target velmor_fuzzers -j "$jobs"
  # As many targets at a time as there are cores; each gets its minute.
  fuzz_one() {
    local name=$1 seeds=()
    mkdir -p "$probe/corpus_$name"
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    if "build/fuzz/velmor_fuzz_$name" -max_total_time="${VELMOR_FUZZ_SECONDS:-60}" -max_len=4096 \
         -seed="${VELMOR_FUZZ_SEED:-1}" -timeout=60 \
         -artifact_prefix="build/fuzz/$name-" "$probe/corpus_$name" "${seeds[@]}" \
         >"build/fuzz/$name.log" 2>&1; then
      echo "fuzz $name: $(tail -n 1 "build/fuzz/$name.log")"
    else
      tail -n 40 "build/fuzz/$name.log"
      echo "fuzz $name: FAILED (the input is in build/fuzz/)"
      touch "$probe/failed"
    fi
  }
  running=0
  for src in fuzz/*_fuzz.cpp; do
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
    fuzz_one "$(basename "$src" _fuzz.cpp)" &
    running=$((running + 1))
  done
  wait
  [ -e "$probe/failed" ] && status=1
else
  echo "fuzz: skipped, clang's libFuzzer runtime is not installed (packages clang-16, libclang-rt-16-dev)"
fi
rm -rf "$probe"
exit $status
