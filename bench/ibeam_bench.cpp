// Report formatting and compression. 'F12.2' ⎕FMT of a 1e6×1 float64
// matrix beside ⍕ of the same matrix (⍕ must not be more than twice as
// fast); 2194⌶ with LZ4 and zlib on 100 MB beside the libraries' own calls
// on the same bytes (the service must stay within 1.2 times their time).
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <vector>

#include "compress.h"
#include "display.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "quadfmt.h"

// 1536 << 20 bytes covers the 100 MB input vector and the compressed result or result alive
// together.
static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

// The fixed seed 7 gives ⎕FMT and ⍕ the same million values, each within ±100000.
static Pocket* float_column(uint32_t n) {
  Pocket* p = new_matrix(float64, n, 1);
  double* d = static_cast<double*>(data_of(p));
  std::mt19937 g(7);
  std::uniform_real_distribution<double> u(-100000, 100000);
  for (uint32_t i = 0; i < n; i++) d[i] = u(g);
  return p;
}

// Copies strlen(s) characters and no terminator into a char8 vector.
static Pocket* char_vector(const char* s) {
  size_t n = std::strlen(s);
  Pocket* p = new_vector(char8, uint32_t(n));
  std::memcpy(data_of(p), s, n);
  return p;
}

static void BM_FmtF12_2(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(float_column(1000000), true);
  LocalRoot spec(char_vector("F12.2"), true);
  for (auto _ : state) {
    // The format spec is the left argument and the matrix the right; each result is released in
    // the loop, so its release is timed as well.
    Pocket* z = quadfmt_dyadic(spec.p(), m.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
}
BENCHMARK(BM_FmtF12_2)->Unit(benchmark::kMillisecond);

static void BM_FormatSameMatrix(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(float_column(1000000), true);
  DisplayOptions o;
  // 1 << 30 keeps lines from being folded, so every row stays whole.
  o.pw = 1 << 30;
  for (auto _ : state) {
    Pocket* z = format_array(m.p(), o);
    benchmark::DoNotOptimize(z);
    release(z);
  }
}
BENCHMARK(BM_FormatSameMatrix)->Unit(benchmark::kMillisecond);

// 100 MB of words from a small vocabulary with random bytes between them:
// compressible, but not trivially.
constexpr uint32_t BYTES = 100u << 20;
// Built on the first call and cached in the static, so every compression benchmark, the library
// ones too, works on identical bytes. The loop can overshoot BYTES by one word and a byte, which
// the final resize trims.
static std::vector<uint8_t>& sample() {
  static std::vector<uint8_t> s;
  if (!s.empty()) return s;
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta ", "eta ", "theta "};
  std::mt19937 g(11);
  s.reserve(BYTES);
  while (s.size() < BYTES) {
    const char* w = words[g() % 8];
    s.insert(s.end(), w, w + std::strlen(w));
    // After about one word in four, a random byte follows.
    if (g() % 4 == 0) s.push_back(uint8_t(g()));
  }
  s.resize(BYTES);
  return s;
}

// The argument 1 or 2 is passed as the left scalar; BM_LibraryCompress uses the same numbers for
// LZ4 and zlib.
static void BM_Compress2194(benchmark::State& state) {
  ensure_workspace();
  std::vector<uint8_t>& s = sample();
  LocalRoot w(new_vector(int8, BYTES), true);
  std::memcpy(data_of(w.p()), s.data(), BYTES);
  LocalRoot lib(make_int_scalar(state.range(0)), true);
  for (auto _ : state) {
    Pocket* z = compress_2194(lib.p(), w.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}
BENCHMARK(BM_Compress2194)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

static void BM_LibraryCompress(benchmark::State& state) {
  std::vector<uint8_t>& s = sample();
  // One buffer serves both libraries: deflateBound with no stream gives zlib's conservative bound,
  // and BYTES/255 + 64 more covers LZ4's worst-case growth.
  std::vector<uint8_t> out(deflateBound(nullptr, BYTES) + BYTES / 255 + 64);
  for (auto _ : state) {
    if (state.range(0) == 1) {
      int n = LZ4_compress_default(reinterpret_cast<const char*>(s.data()), reinterpret_cast<char*>(out.data()),
                                   int(BYTES), int(out.size()));
      benchmark::DoNotOptimize(n);
    } else {
      // Zero-initialising leaves zalloc, zfree and opaque null, so zlib uses its default
      // allocator; a window of 15 and memLevel 8 match compress2's defaults.
      z_stream z{};
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
      z.next_in = s.data();
      z.avail_in = BYTES;
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      // One Z_FINISH call suffices because avail_out already holds the worst-case size.
      deflate(&z, Z_FINISH);
      deflateEnd(&z);
      benchmark::DoNotOptimize(z.total_out);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}
BENCHMARK(BM_LibraryCompress)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

// Compresses once before timing, then times decompression with the left argument 0.
static void BM_Decompress2194(benchmark::State& state) {
  ensure_workspace();
  std::vector<uint8_t>& s = sample();
  LocalRoot w(new_vector(int8, BYTES), true);
  std::memcpy(data_of(w.p()), s.data(), BYTES);
  LocalRoot lib(make_int_scalar(state.range(0)), true);
  LocalRoot packed(compress_2194(lib.p(), w.p()), true);
  // Drops the 100 MB original so that only the packed form stays live in the workspace.
  w.set(nullptr);
  LocalRoot zero(make_int_scalar(0), true);
  for (auto _ : state) {
    Pocket* z = compress_2194(zero.p(), packed.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}
BENCHMARK(BM_Decompress2194)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

// The libraries' own decompression of the same bytes, the measure for the one above.
static void BM_LibraryDecompress(benchmark::State& state) {
  // Packs once with the chosen library outside the loop; n keeps the packed length that each
  // decompression reads.
  std::vector<uint8_t>& s = sample();
  std::vector<uint8_t> packed(deflateBound(nullptr, BYTES) + BYTES / 255 + 64), out(BYTES);
  size_t n;
  if (state.range(0) == 1) {
    n = size_t(LZ4_compress_default(reinterpret_cast<const char*>(s.data()), reinterpret_cast<char*>(packed.data()),
                                    int(BYTES), int(packed.size())));
  } else {
    uLongf len = uLongf(packed.size());
    compress2(packed.data(), &len, s.data(), BYTES, Z_DEFAULT_COMPRESSION);
    n = len;
  }
  for (auto _ : state) {
    if (state.range(0) == 1) {
      int got = LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()), reinterpret_cast<char*>(out.data()),
                                    int(n), int(BYTES));
      benchmark::DoNotOptimize(got);
    } else {
      // len is reset each time because uncompress overwrites it with the length it produced.
      uLongf len = BYTES;
      uncompress(out.data(), &len, packed.data(), uLong(n));
      benchmark::DoNotOptimize(len);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BYTES);
}
BENCHMARK(BM_LibraryDecompress)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kMillisecond);

// 220⌶ there and back on ten million float64 items (80 MB): two copies of
// the data, so the goal is memory speed (compare with the memcpy below).
static void BM_Serialise220RoundTrip(benchmark::State& state) {
  // The left argument 1 serialises and 0 turns the result back; the serialised form s is freed
  // when it leaves scope at the end of each iteration.
  ensure_workspace();
  constexpr uint32_t N = 10000000;
  LocalRoot w(new_vector(float64, N), true);
  double* d = static_cast<double*>(data_of(w.p()));
  // Halves of integers are exact in float64, so the data round-trips without rounding.
  for (uint32_t i = 0; i < N; i++) d[i] = i * 0.5;
  LocalRoot one(make_int_scalar(1), true), zero(make_int_scalar(0), true);
  for (auto _ : state) {
    LocalRoot s(serialise_220(one.p(), w.p()), true);
    Pocket* back = serialise_220(zero.p(), s.p());
    benchmark::DoNotOptimize(back);
    release(back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(N) * 8);
}
BENCHMARK(BM_Serialise220RoundTrip)->Unit(benchmark::kMillisecond);

static void BM_MemcpyTwice80MB(benchmark::State& state) {
  // 80,000,000 bytes equals N × 8 above; the vectors are written at construction, so their pages
  // are mapped before timing.
  std::vector<char> a(80000000, 1), b(80000000), c(80000000);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    std::memcpy(c.data(), b.data(), b.size());
    benchmark::DoNotOptimize(c.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 80000000);
}
BENCHMARK(BM_MemcpyTwice80MB)->Unit(benchmark::kMillisecond);
