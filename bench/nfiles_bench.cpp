// Native files and host commands against the host's own tools:
//  - ⎕NGET of a 100 MB UTF-8 file; the counter "vs_wc" is its time over
//    `wc -l` on the same file (goal: at most 2); the same file as lines;
//  - ⎕NREAD of 1e8 bytes as code 83; "vs_cat" is its time over `cat` to
//    /dev/null (goal: at most 2);
//  - the round trip of ⎕SH 'true'.
// The files live in the temporary directory and are made once.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interp.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "sysname.h"
#include "textcodec.h"

constexpr uint8_t FN_NGET = 0x12, FN_NREAD = 0x37, FN_NTIE = 0x32, FN_NUNTIE = 0x31, FN_SH = 0x6A;

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

static std::string bench_file(const char* stem, size_t bytes) {
  static bool registered = false;
  if (!registered) {
    interp_register_modules();
    registered = true;
  }
  ensure_workspace();
  const char* dir = std::getenv("TMPDIR");
  std::string name = std::string(dir ? dir : "/tmp") + "/velmor_bench_" + stem + "_" + std::to_string(getpid());
  FILE* f = std::fopen(name.c_str(), "wb");
  std::string line = "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.\n";
  for (size_t done = 0; done < bytes; done += line.size()) std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return name;
}

static Pocket* char_vector(const std::string& s) {
  Pocket* p = new_vector(wchar8, uint32_t(s.size()));
  std::memcpy(data_of(p), s.data(), s.size());
  return p;
}

static double seconds_of(const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

static void BM_NgetUtf8(benchmark::State& state) {
  std::string name = bench_file("nget", 100u << 20);
  seconds_of("wc -l " + name + " >/dev/null");   // warm the page cache
  double wc = seconds_of("wc -l " + name + " >/dev/null");
  LocalRoot w(char_vector(name), true);
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Pocket* z = sysfn_call_monadic(FN_NGET, w.p());
    release(z);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["vs_wc"] = wc > 0 ? total / double(state.iterations()) / wc : 0;
  unlink(name.c_str());
}
BENCHMARK(BM_NgetUtf8)->Unit(benchmark::kMillisecond)->Iterations(3);

// The decoding kernel alone on that text in memory (100 MB, and 1 MB that
// stays in the cache): layout and store into the narrowest width, with the
// vector unit (second argument 1) and without (0).
static void BM_Utf8Decode(benchmark::State& state) {
  std::string line = "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9.\n";
  std::string text;
  while (text.size() < size_t(state.range(0)) << 20) text += line;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<uint8_t> out(text.size() + 1);
  text_use_vector_unit(state.range(1) != 0);
  for (auto _ : state) {
    TextLayout lay;
    if (!text_layout_proving(p, text.size(), false, &lay)) state.SkipWithError("not UTF-8");
    text_store_vector(TE_UTF8, p, text.size(), out.data(), 1, lay.chars);
    benchmark::DoNotOptimize(out.data());
  }
  text_use_vector_unit(true);
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8Decode)->Args({100, 0})->Args({100, 1})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

// The vector-of-lines form of the same text: one character vector for each
// of its 1.5 million lines.
static void BM_NgetLines(benchmark::State& state) {
  std::string name = bench_file("ngetlines", 100u << 20);
  LocalRoot n(char_vector(name), true), one(make_int_scalar(1), true);
  LocalRoot w(new_vector(nested, 2), true);
  take_ref(n.p());
  take_ref(one.p());
  slots_of(w.p())[0] = addr_of(n.p());
  slots_of(w.p())[1] = addr_of(one.p());
  for (auto _ : state) release(sysfn_call_monadic(FN_NGET, w.p()));
  unlink(name.c_str());
}
BENCHMARK(BM_NgetLines)->Unit(benchmark::kMillisecond)->Iterations(3);

static void BM_NreadBytes(benchmark::State& state) {
  std::string name = bench_file("nread", 100000000);
  seconds_of("cat " + name + " >/dev/null");
  double cat = seconds_of("cat " + name + " >/dev/null");
  LocalRoot a(char_vector(name), true);
  LocalRoot zero(make_int_scalar(0), true);
  LocalRoot tie(sysfn_call_dyadic(FN_NTIE, a.p(), zero.p()), true);
  int32_t t = static_cast<int8_t*>(data_of(tie.p()))[0];
  LocalRoot arg(new_vector(float64, 4), true);
  double* d = static_cast<double*>(data_of(arg.p()));
  d[0] = t, d[1] = 83, d[2] = 1e8, d[3] = 0;
  double total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Pocket* z = sysfn_call_monadic(FN_NREAD, arg.p());
    release(z);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["vs_cat"] = cat > 0 ? total / double(state.iterations()) / cat : 0;
  release(sysfn_call_monadic(FN_NUNTIE, tie.p()));
  unlink(name.c_str());
}
BENCHMARK(BM_NreadBytes)->Unit(benchmark::kMillisecond)->Iterations(5);

static void BM_ShTrue(benchmark::State& state) {
  ensure_workspace();
  LocalRoot w(char_vector("true"), true);
  for (auto _ : state) release(sysfn_call_monadic(FN_SH, w.p()));
}
BENCHMARK(BM_ShTrue)->Unit(benchmark::kMicrosecond);
