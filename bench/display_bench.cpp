// Displaying a 1000×1000 integer matrix, every line written into one buffer:
// once as a whole (⎕PW large enough for a row), once folded at ⎕PW 76. The
// values mix widths and signs, so every column is measured.
#include <benchmark/benchmark.h>

#include <string>

#include "display.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 512ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

static Pocket* integer_matrix(uint32_t rows, uint32_t cols) {
  Pocket* p = new_matrix(int32, rows, cols);
  int32_t* d = static_cast<int32_t*>(data_of(p));
  for (uint32_t i = 0; i < rows * cols; i++) d[i] = static_cast<int32_t>((i * 7919u) % 2000001u) - 1000000;
  return p;
}

static void append_line(const char* s, size_t n, void* ctx) {
  auto* buf = static_cast<std::string*>(ctx);
  buf->append(s, n);
  buf->push_back('\n');
}

static void BM_DisplayIntegerMatrix(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(integer_matrix(1000, 1000), true);
  DisplayOptions o;
  o.pw = static_cast<int>(state.range(0));
  std::string buf;
  for (auto _ : state) {
    buf.clear();
    display_array(m.p(), o, append_line, &buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes"] = static_cast<double>(buf.size());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_DisplayIntegerMatrix)->Arg(32767)->Arg(76)->Unit(benchmark::kMillisecond);
