// Component files: small appends and reads on an exclusive tie, on a shared
// tie (the operation lock and a header read each time) and at journaling
// level 3 (flushed to the disk), and the read of one 100 MB component.
// Counters: operations per second, and MB/s for the large read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "qfile1.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

static std::string bench_path() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp ? tmp : "/tmp") + "/qfile_bench." + std::to_string(getpid()) + ".vcf";
}

static void append(CFile* f, Pocket* a) {
  CfUpdate u(f);
  uint32_t n = u.h.next;
  cf_set_entry(&u, n, cf_put_array(&u, a, n));
  u.h.next = n + 1;
  cf_commit(&u);
}

// Appends then reads `state.range(0)` small components (a 10-element int32
// vector each); the file type and the kind of tie are the arguments.
static void run_small(benchmark::State& state, uint8_t type, bool shared, bool reads) {
  ensure_workspace();
  std::string path = bench_path();
  uint32_t n = uint32_t(state.range(0));
  LocalRoot a(new_vector(int32, 10), true);
  for (auto _ : state) {
    ::unlink(path.c_str());
    CFile f;
    cf_create(&f, path, type, 0, 0);
    f.exclusive = !shared;
    if (shared) cf_try_lock(&f, LOCK_TIE, false);
    for (uint32_t i = 0; i < n && !reads; i++) {
      cf_begin_op(&f, true);
      append(&f, a.p());
      cf_end_op(&f);
    }
    if (reads) {
      state.PauseTiming();
      for (uint32_t i = 0; i < n; i++) append(&f, a.p());
      state.ResumeTiming();
      for (uint32_t i = 1; i <= n; i++) {
        cf_begin_op(&f, false);
        release(cf_read_block(&f, cf_find(&f, i)));
        cf_end_op(&f);
      }
    }
    cf_close(&f);
  }
  ::unlink(path.c_str());
  state.counters["ops_per_s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}

static void BM_append_exclusive(benchmark::State& s) { run_small(s, 14, false, false); }
static void BM_read_exclusive(benchmark::State& s) { run_small(s, 14, false, true); }
static void BM_append_shared(benchmark::State& s) { run_small(s, 14, true, false); }
static void BM_read_shared(benchmark::State& s) { run_small(s, 14, true, true); }
static void BM_append_level3(benchmark::State& s) { run_small(s, 18, false, false); }
static void BM_append_plain(benchmark::State& s) { run_small(s, 9, false, false); }
BENCHMARK(BM_append_exclusive)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_read_exclusive)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_append_shared)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_read_shared)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_append_level3)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_append_plain)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One component of 100 MB (float64), read back whole.
static void BM_read_100MB(benchmark::State& state) {
  ensure_workspace();
  std::string path = bench_path();
  ::unlink(path.c_str());
  const uint32_t count = 100u << 17;   // 100 MB of float64
  CFile f;
  cf_create(&f, path, 14, 0, 0);
  f.exclusive = true;
  {
    LocalRoot a(new_vector(float64, count), true);
    double* d = static_cast<double*>(data_of(a.p()));
    for (uint32_t i = 0; i < count; i++) d[i] = i * 0.5;
    append(&f, a.p());
  }
  for (auto _ : state) release(cf_read_block(&f, cf_find(&f, 1)));
  cf_close(&f);
  ::unlink(path.c_str());
  state.counters["MB_per_s"] = benchmark::Counter(100.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_read_100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
