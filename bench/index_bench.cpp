// Indexing: a million scattered items assigned into a variable that nothing
// else holds (A[I]←V, stored where they lie, no copy), one item assigned to
// a million scattered positions (A[I]←0), and the same selection read back
// (A[I]). I is a permutation of ⍳1E6 with no two neighbours close, so
// nearly every store misses the cache. Each reports ns_per_item.
#include <benchmark/benchmark.h>

#include <cstring>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "stack.h"
#include "symbol.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 512ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

constexpr uint32_t N = 1000000;

// ⎕IO is 1: the permutation 1+N|7919×⍳N (7919 is prime, so coprime with N).
static Pocket* scattered_indices() {
  Pocket* p = new_vector(int32, N);
  int32_t* d = static_cast<int32_t*>(data_of(p));
  for (uint32_t i = 0; i < N; i++) d[i] = int32_t(1 + (uint64_t(i) * 7919) % N);
  return p;
}

static Pocket* vector_of(ElType t, uint32_t n) {
  Pocket* p = new_vector(t, n);
  for (uint32_t i = 0; i < n; i++) {
    if (t == int32) static_cast<int32_t*>(data_of(p))[i] = int32_t(i * 3 + 100000);
    else static_cast<double*>(data_of(p))[i] = double(i) * 0.5;
  }
  return p;
}

// The variable A holding a fresh vector, and the target A[I].
struct Fixture {
  LocalRoot sym{nullptr, true};
  LocalRoot target{nullptr, true};
  LocalRoot list{nullptr, true};

  explicit Fixture(ElType t) {
    const char16_t name[] = u"A";
    Pocket* s = sym_find(name, 1, wchar16);
    take_ref(s);
    sym.set(s);
    Pocket* v = vector_of(t, N);
    sym_assign(sym.p(), addr_of(v), NC_VARIABLE);
    list.set(object_new(INDEX_LIST, 1, 0));
    frame_slots(list.p())[0] = addr_of(scattered_indices());
    target.set(object_new(TARGET_INDEXED, 2, 0));
    frame_slots(target.p())[0] = addr_of(sym.p());
    take_ref(sym.p());
    frame_slots(target.p())[1] = addr_of(list.p());
    take_ref(list.p());
  }
  Addr value() const { return sym_value(sym.p()); }
};

static void report(benchmark::State& state) {
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
  state.counters["ns_per_item"] = benchmark::Counter(double(N) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

static void BM_IndexedAssignScattered(benchmark::State& state) {
  ensure_workspace();
  ElType t = state.range(0) ? float64 : int32;
  Fixture f(t);
  LocalRoot v(vector_of(t, N), true);
  Addr before = f.value();
  for (auto _ : state) indexed_assign_fn(f.target.p(), v.p());
  if (f.value() != before) state.SkipWithError("the variable's value was copied");
  report(state);
}
BENCHMARK(BM_IndexedAssignScattered)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

static void BM_IndexedAssignOneItem(benchmark::State& state) {
  ensure_workspace();
  Fixture f(int32);
  LocalRoot v(new_scalar(int32), true);
  *static_cast<int32_t*>(data_of(v.p())) = 123456;
  Addr before = f.value();
  for (auto _ : state) indexed_assign_fn(f.target.p(), v.p());
  if (f.value() != before) state.SkipWithError("the variable's value was copied");
  report(state);
}
BENCHMARK(BM_IndexedAssignOneItem)->Unit(benchmark::kMillisecond);

static void BM_BracketIndexScattered(benchmark::State& state) {
  ensure_workspace();
  Fixture f(int32);
  for (auto _ : state) {
    Pocket* z = index_fn(pk(f.value()), f.list.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  report(state);
}
BENCHMARK(BM_BracketIndexScattered)->Unit(benchmark::kMillisecond);
