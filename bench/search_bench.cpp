// Searching and sorting at scale, each reported as ns_item: CPU time per
// call over the items searched for, graded or grouped.
//  - index-of and membership with a million items on each side: int32
//    values of a small range (the direct table) and of the whole range (the
//    hash table), float64 values (the tolerant table), wide characters;
//  - grade of a million int32 values of a small range (counting), of a
//    million int32 of the whole range (radix), of a million float64 (radix),
//    and of a hundred thousand rows of a character matrix (comparison sort);
//  - index-of of those hundred thousand rows in themselves (rows hashed as
//    bytes) and of a hundred thousand nested character vectors;
//  - ten nested character vectors looked for among a hundred thousand,
//    plain and hashed (1500⌶);
//  - key's grouping of a million small integers;
//  - find of a seven-byte pattern in ten million bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <random>

#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "search.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

// CPU time of this thread: the machine may be shared.
static double thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

constexpr uint32_t MILLION = 1000000;

enum Fill { SMALL_INT, WIDE_INT, REALS, WIDE_CHARS };

// A vector with its values as they are (held as given, not narrowed).
static Pocket* vector_of(Fill fill, uint32_t n, uint32_t seed) {
  std::mt19937 g(seed);
  ElType t = fill == REALS ? float64 : fill == WIDE_CHARS ? wchar16 : int32;
  Pocket* p = new_vector(t, n);
  void* d = data_of(p);
  for (uint32_t i = 0; i < n; i++) switch (fill) {
      case SMALL_INT: static_cast<int32_t*>(d)[i] = int32_t(g() % MILLION); break;
      case WIDE_INT: static_cast<int32_t*>(d)[i] = int32_t(g()); break;
      case REALS: static_cast<double*>(d)[i] = std::uniform_real_distribution<double>(-1e6, 1e6)(g); break;
      case WIDE_CHARS: static_cast<uint16_t*>(d)[i] = uint16_t(0x100 + g() % 0xD000); break;
    }
  p->type |= TW_NARROWED;
  return p;
}

// Runs op (a new reference each call) and reports the CPU time per item.
template <class Op> static void per_item(benchmark::State& state, uint32_t items, Op op) {
  double t0 = thread_ns();
  for (auto _ : state) {
    Pocket* z = op();
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.counters["ns_item"] = (thread_ns() - t0) / double(state.iterations()) / items;
}

// ---------------------------------------------------------------- index-of and membership

static void search_pair(benchmark::State& state, Fill fill, bool member) {
  ensure_workspace();
  LocalRoot x(vector_of(fill, MILLION, 1), true), y(vector_of(fill, MILLION, 2), true);
  per_item(state, MILLION, [&] { return member ? search_member(x.p(), y.p()) : search_index_of(x.p(), y.p()); });
}

static void BM_IndexOfSmallInt(benchmark::State& s) { search_pair(s, SMALL_INT, false); }
static void BM_IndexOfWideInt(benchmark::State& s) { search_pair(s, WIDE_INT, false); }
static void BM_IndexOfFloat(benchmark::State& s) { search_pair(s, REALS, false); }
static void BM_IndexOfChar(benchmark::State& s) { search_pair(s, WIDE_CHARS, false); }
static void BM_MemberSmallInt(benchmark::State& s) { search_pair(s, SMALL_INT, true); }
static void BM_MemberWideInt(benchmark::State& s) { search_pair(s, WIDE_INT, true); }
static void BM_MemberFloat(benchmark::State& s) { search_pair(s, REALS, true); }
static void BM_MemberChar(benchmark::State& s) { search_pair(s, WIDE_CHARS, true); }
BENCHMARK(BM_IndexOfSmallInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOfWideInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOfFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOfChar)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberSmallInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberWideInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemberChar)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- grade

static void grade_of(benchmark::State& state, Pocket* w) {
  LocalRoot rw(w, true);
  uint32_t n = shape_of(rw.p())[0];
  per_item(state, n, [&] { return search_grade(nullptr, rw.p(), false); });
}

static void BM_GradeSmallRangeInt(benchmark::State& s) {
  ensure_workspace();
  Pocket* w = vector_of(SMALL_INT, MILLION, 3);
  for (uint32_t i = 0; i < MILLION; i++) static_cast<int32_t*>(data_of(w))[i] %= 50000;
  grade_of(s, w);
}
static void BM_GradeWideInt(benchmark::State& s) {
  ensure_workspace();
  grade_of(s, vector_of(WIDE_INT, MILLION, 4));
}
static void BM_GradeFloat(benchmark::State& s) {
  ensure_workspace();
  grade_of(s, vector_of(REALS, MILLION, 5));
}

// A hundred thousand rows of 8 letters, few enough letters that rows share
// long prefixes.
constexpr uint32_t ROWS = 100000, ROW_LEN = 8;
static Pocket* char_rows(uint32_t seed) {
  std::mt19937 g(seed);
  Pocket* p = new_matrix(wchar8, ROWS, ROW_LEN);
  uint8_t* d = static_cast<uint8_t*>(data_of(p));
  for (uint32_t i = 0; i < ROWS * ROW_LEN; i++) d[i] = uint8_t('a' + g() % 4);
  p->type |= TW_NARROWED;
  return p;
}
static void BM_GradeCharRows(benchmark::State& s) {
  ensure_workspace();
  grade_of(s, char_rows(6));
}
BENCHMARK(BM_GradeSmallRangeInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradeWideInt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradeFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GradeCharRows)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- character vectors

static void BM_IndexOfCharRows(benchmark::State& s) {
  ensure_workspace();
  LocalRoot m(char_rows(7), true);
  per_item(s, ROWS, [&] { return search_index_of(m.p(), m.p()); });
}
// n nested character vectors of 3 to 8 letters.
static Pocket* strings(uint32_t n, uint32_t seed) {
  std::mt19937 g(seed);
  LocalRoot v(new_vector(nested, n), true);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t len = 3 + g() % 6;
    Pocket* item = new_vector(wchar8, len);
    for (uint32_t k = 0; k < len; k++) static_cast<uint8_t*>(data_of(item))[k] = uint8_t('a' + g() % 6);
    slots_of(v.p())[i] = addr_of(item);
  }
  return v.give();
}

static void BM_IndexOfNestedStrings(benchmark::State& s) {
  ensure_workspace();
  LocalRoot v(strings(ROWS, 8), true);
  per_item(s, ROWS, [&] { return search_index_of(v.p(), v.p()); });
}
BENCHMARK(BM_IndexOfCharRows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IndexOfNestedStrings)->Unit(benchmark::kMillisecond);

// Ten strings looked for among a hundred thousand, call after call: a plain
// haystack builds its table at every call, a hashed one (1500⌶) keeps it.
static void hashed_lookup(benchmark::State& s, bool hashed) {
  ensure_workspace();
  search_register();
  LocalRoot v(strings(ROWS, 8), true);
  if (hashed) v.set(ibeam_call(1500, nullptr, v.p()));
  LocalRoot needles(strings(10, 9), true);
  per_item(s, 10, [&] { return search_index_of(v.p(), needles.p()); });
}
static void BM_IndexOfPlainStrings10(benchmark::State& s) { hashed_lookup(s, false); }
static void BM_IndexOfHashedStrings10(benchmark::State& s) { hashed_lookup(s, true); }
BENCHMARK(BM_IndexOfPlainStrings10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IndexOfHashedStrings10)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- key

static void BM_KeyGroupsSmallInt(benchmark::State& s) {
  ensure_workspace();
  Pocket* w = vector_of(SMALL_INT, MILLION, 9);
  for (uint32_t i = 0; i < MILLION; i++) static_cast<int32_t*>(data_of(w))[i] %= 100;
  LocalRoot keys(w, true);
  per_item(s, MILLION, [&] {
    Pocket* groups = nullptr;
    Pocket* u = search_key_groups(keys.p(), &groups);
    release(groups);
    return u;
  });
}
BENCHMARK(BM_KeyGroupsSmallInt)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- find

// A seven-letter pattern in ten million bytes of four letters.
static void BM_FindBytes(benchmark::State& s) {
  ensure_workspace();
  constexpr uint32_t n = 10 * MILLION;
  std::mt19937 g(11);
  LocalRoot text(new_vector(wchar8, n), true);
  for (uint32_t i = 0; i < n; i++) static_cast<uint8_t*>(data_of(text.p()))[i] = uint8_t("acgt"[g() % 4]);
  LocalRoot pattern(new_vector(wchar8, 7), true);
  std::memcpy(data_of(pattern.p()), "gattaca", 7);
  per_item(s, n, [&] { return search_find(pattern.p(), text.p()); });
}
BENCHMARK(BM_FindBytes)->Unit(benchmark::kMillisecond);
