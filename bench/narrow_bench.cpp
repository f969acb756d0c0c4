// Narrowing ten million int32 values: the scan alone, and the scan with the
// in-place rewrite. Three shapes of data: values that narrow to int8 (full
// scan, then a rewrite), values that stay int32 because the last one is wide
// (full scan, no rewrite), and values that are wide throughout (the scan
// stops at its first block).
#include <benchmark/benchmark.h>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 512ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

constexpr uint32_t N = 10000000;

enum Shape { TO_INT8, WIDE_AT_END, WIDE_THROUGHOUT };

static Pocket* int32_values(Shape shape) {
  Pocket* p = new_vector(int32, N);
  int32_t* d = static_cast<int32_t*>(data_of(p));
  for (uint32_t i = 0; i < N; i++) d[i] = static_cast<int32_t>(i % 200) - 100;
  if (shape == WIDE_AT_END) d[N - 1] = 1 << 20;
  if (shape == WIDE_THROUGHOUT)
    for (uint32_t i = 0; i < N; i++) d[i] *= 100000;
  return p;
}

static const char* shape_label[] = {"to int8", "stays int32 (wide last)", "stays int32 (wide throughout)"};

static void BM_NarrowestTypeInt32(benchmark::State& state) {
  ensure_workspace();
  Shape shape = static_cast<Shape>(state.range(0));
  LocalRoot r(int32_values(shape), true);
  for (auto _ : state) benchmark::DoNotOptimize(narrowest_type(int32, data_of(r.p()), N));
  state.SetBytesProcessed(int64_t(state.iterations()) * N * 4);
  state.SetLabel(shape_label[shape]);
}
BENCHMARK(BM_NarrowestTypeInt32)->Arg(TO_INT8)->Arg(WIDE_AT_END)->Arg(WIDE_THROUGHOUT)->Unit(benchmark::kMillisecond);

static void BM_NarrowInPlaceInt32(benchmark::State& state) {
  ensure_workspace();
  Shape shape = static_cast<Shape>(state.range(0));
  ElType want = shape == TO_INT8 ? int8 : int32;
  for (auto _ : state) {
    state.PauseTiming();
    LocalRoot r(int32_values(shape), true);
    state.ResumeTiming();
    narrow_in_place(r.p());
    state.PauseTiming();
    if (eltype_of(r.p()) != want) state.SkipWithError("narrowed to the wrong type");
    r.set(nullptr);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * N * 4);
  state.SetLabel(shape_label[shape]);
}
// Not WIDE_THROUGHOUT: its timed part is a few nanoseconds against 40 MB of
// untimed set-up, so the run would never reach its minimum time.
BENCHMARK(BM_NarrowInPlaceInt32)->Arg(TO_INT8)->Arg(WIDE_AT_END)->Unit(benchmark::kMillisecond);
