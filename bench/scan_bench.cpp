// The tokeniser on a long function body: n lines tokenised one by one into
// token strings over one shared name list, as fixing a function does. The
// token strings are kept, as the function pocket keeps them. Run at 10,000
// and 100,000 lines: the time per line must not grow with the body.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "scan.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1024ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

// Lines of a plausible function: assignments, control structures, dfns,
// strings, comments and a few hundred different names.
static std::vector<std::u32string> function_body(uint32_t n) {
  static const char32_t* const forms[] = {
      U"  r{i}←(a{j}+b{i})×c{j}-1.5 ⍝ update r{i}",
      U"  :If 0=⍴v{i}",
      U"      v{i}←⍳n{j} ⋄ w{j}←v{i}[⍋v{i}]",
      U"  :ElseIf x{i}>2E3",
      U"      s{j}←'it''s line ',⍕x{i}",
      U"  :EndIf",
      U"  :For k{i} :In ⍳10",
      U"      t{j}←{⍺←0 ⋄ ⍺+⍵×2}/k{i} 3 4",
      U"  :EndFor",
      U"  m{i}←ns{j}.f ⎕IO+⌊0.5+y{i}÷3",
  };
  std::vector<std::u32string> lines;
  lines.reserve(n);
  for (uint32_t l = 0; l < n; l++) {
    std::u32string f = forms[l % 10];
    std::u32string out;
    for (size_t k = 0; k < f.size(); k++) {
      if (f[k] == U'{' && k + 2 < f.size() && f[k + 2] == U'}' && (f[k + 1] == U'i' || f[k + 1] == U'j')) {
        uint32_t v = (f[k + 1] == U'i' ? l / 10 : l / 7) % 200;
        for (char c : std::to_string(v)) out.push_back(char32_t(c));
        k += 2;
      } else {
        out.push_back(f[k]);
      }
    }
    lines.push_back(out);
  }
  return lines;
}

static void BM_TokeniseFunctionBody(benchmark::State& state) {
  ensure_workspace();
  uint32_t n = uint32_t(state.range(0));
  std::vector<std::u32string> lines = function_body(n);
  for (auto _ : state) {
    ScanContext ctx;
    LocalRoot names(nullptr, true);
    LocalRoot kept(new_vector(nested, n), true);
    for (uint32_t l = 0; l < n; l++) {
      LocalRoot tokens(nullptr, true);
      ScanResult r = tokenise_line(lines[l].data(), lines[l].size(), names, tokens, &ctx);
      if (r.status != SCAN_OK) state.SkipWithError("a line was refused");
      slots_of(kept.p())[l] = addr_of(tokens.give());
    }
    benchmark::DoNotOptimize(kept.p());
    state.PauseTiming();
    kept.set(nullptr);
    names.set(nullptr);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.counters["ns_per_line"] = benchmark::Counter(double(n) * double(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TokeniseFunctionBody)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
