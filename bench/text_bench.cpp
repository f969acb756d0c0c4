// ⎕R, ⎕S and JSON at scale, reported as CPU time per call (the machine
// may be shared, so thread CPU time is used):
//  - ('ab' ⎕R 'x') on 1E7⍴'cab' with Optimise 1 (the literal matcher) and 0
//    (the regular-expression engine);
//  - ('^a(\w+)' ⎕R '\1') over a million lines in line mode;
//  - ten thousand calls of ('b+' ⎕S 0) on a short text, reusing one
//    compiled pattern (the cache must hit);
//  - JSON read and write of a document of about 50 MB, as MB/s;
//  - ⎕XML reading and writing a document of about 20 MB, as MB/s.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "chartext.h"
#include "error.h"
#include "json.h"
#include "quadxml.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "op.h"
#include "parse.h"
#include "pockutil.h"
#include "regexpr.h"
#include "scan.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

static double thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

constexpr Addr OP_R = 240 + 0x09, OP_S = 240 + 0x0A;

static Pocket* option(const char32_t* name, int value) {
  LocalRoot n(chartext_vector(name), true), v(make_int_scalar(value), true);
  Pocket* z = new_vector(nested, 2);
  slots_of(z)[0] = n.a;
  slots_of(z)[1] = v.a;
  n.give();
  v.give();
  return z;
}

// (pattern op trans ⍠ opt) w, returning nothing.
static void apply(Addr op, const char32_t* pattern, Pocket* trans_in, Pocket* opt_in, Pocket* w_in) {
  LocalRoot t(trans_in), o(opt_in), w(w_in);
  LocalRoot p(chartext_vector(pattern), true);
  LocalRoot d(derived_function_new(p.a, op, t.a), true);
  if (o.p()) d.set(derived_function_new(d.a, TK_VARIANT, o.a));
  LocalRoot z(op_apply(d.p(), nullptr, w.p()), true);
}

static void BM_ReplaceLiteral(benchmark::State& state) {
  ensure_workspace();
  std::u32string text;
  for (int i = 0; i < 10000000; i++) text += U"cab"[i % 3];
  LocalRoot w(chartext_vector(text), true), t(chartext_vector(U"x"), true);
  LocalRoot o(option(U"Optimise", int(state.range(0))), true);
  for (auto _ : state) {
    double t0 = thread_ns();
    apply(OP_R, U"ab", t.p(), o.p(), w.p());
    state.SetIterationTime((thread_ns() - t0) / 1e9);
  }
}
BENCHMARK(BM_ReplaceLiteral)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_ReplaceLines(benchmark::State& state) {
  ensure_workspace();
  const uint32_t n = 1000000;
  LocalRoot w(new_vector(nested, n), true);
  Pocket* e = perm_empty_char();
  for (uint32_t i = 0; i < n; i++) slots_of(w.p())[i] = addr_of(e);
  e->refc += n;
  for (uint32_t i = 0; i < n; i++) {
    Pocket* line = chartext_vector(i % 2 ? U"apple pie" : U"banana split");
    Addr* s = slots_of(w.p()) + i;
    release(pk(*s));
    *s = addr_of(line);
  }
  LocalRoot t(chartext_vector(U"\\1"), true);
  for (auto _ : state) {
    double t0 = thread_ns();
    apply(OP_R, U"^a(\\w+)", t.p(), nullptr, w.p());
    state.SetIterationTime((thread_ns() - t0) / 1e9);
  }
}
BENCHMARK(BM_ReplaceLines)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_PatternCache(benchmark::State& state) {
  ensure_workspace();
  LocalRoot w(chartext_vector(U"abbbcbb"), true), t(make_int_scalar(0), true);
  LocalRoot o(option(U"Optimise", 0), true);
  for (auto _ : state) {
    double t0 = thread_ns();
    for (int i = 0; i < 10000; i++) apply(OP_S, U"b+", t.p(), o.p(), w.p());
    state.SetIterationTime((thread_ns() - t0) / 1e9);
  }
  state.counters["cache_misses"] = double(regex_cache_stats().misses);
}
BENCHMARK(BM_PatternCache)->UseManualTime()->Unit(benchmark::kMillisecond);

// A document of about 50 MB: an array of objects with numbers, strings,
// literals and a nested array.
static size_t doc_bytes = 50000000;
static std::u32string big_document() {
  std::u32string t = U"[";
  for (int i = 0; t.size() < doc_bytes; i++) {
    if (i) t += U",";
    t += U"{\"id\":" + std::u32string(1, U'1' + i % 9) + U"12345,\"name\":\"item number\\t" +
         std::u32string(1, U'a' + i % 26) + U"\",\"price\":12.75,\"tags\":[\"x\",\"y\",true,null],\"ok\":false}";
  }
  return t + U"]";
}

static void BM_JsonRead(benchmark::State& state) {
  ensure_workspace();
  std::u32string doc = big_document();
  LocalRoot w(chartext_vector(doc), true);
  for (auto _ : state) {
    double t0 = thread_ns();
    LocalRoot v(nullptr, true);
    try {
      v.set(json_read(nullptr, w.p()));
    } catch (const AplError& e) {
      state.SkipWithError(("APL error " + std::to_string(e.en)).c_str());
      return;
    }
    state.SetIterationTime((thread_ns() - t0) / 1e9);
  }
  state.counters["MB/s"] = benchmark::Counter(double(doc.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JsonRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_JsonWrite(benchmark::State& state) {
  ensure_workspace();
  std::u32string doc = big_document();
  LocalRoot v(nullptr, true);
  {
    LocalRoot w(chartext_vector(doc), true);
    v.set(json_read(nullptr, w.p()));
  }
  for (auto _ : state) {
    double t0 = thread_ns();
    LocalRoot z(json_write(nullptr, v.p()), true);
    state.SetIterationTime((thread_ns() - t0) / 1e9);
  }
  state.counters["MB/s"] = benchmark::Counter(double(doc.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_JsonWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// About 20 MB of XML: a root with many small elements, attributes, text
// and entities.
static std::u32string big_xml() {
  std::u32string t = U"<?xml version=\"1.0\"?>\n<root>";
  for (int i = 0; t.size() < 20000000; i++)
    t += U"\n  <item id=\"" + std::u32string(1, U'1' + i % 9) + U"2345\"><name>item &amp; number " +
         std::u32string(1, U'a' + i % 26) + U"</name><price>12.75</price><tags><t>x</t><t>y</t></tags></item>";
  return t + U"\n</root>";
}

static void BM_XmlRead(benchmark::State& state) {
  ensure_workspace();
  std::u32string doc = big_xml();
  for (auto _ : state) {
    double t0 = thread_ns();
    LocalRoot m(xml_parse(doc, XmlOptions{}), true);
    state.SetIterationTime((thread_ns() - t0) / 1e9);
  }
  state.counters["MB/s"] = benchmark::Counter(double(doc.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_XmlRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

static void BM_XmlWrite(benchmark::State& state) {
  ensure_workspace();
  std::u32string doc = big_xml();
  LocalRoot m(xml_parse(doc, XmlOptions{}), true);
  for (auto _ : state) {
    double t0 = thread_ns();
    LocalRoot z(xml_write(m.p(), XmlOptions{}), true);
    state.SetIterationTime((thread_ns() - t0) / 1e9);
  }
  state.counters["MB/s"] = benchmark::Counter(double(doc.size()) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_XmlWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
