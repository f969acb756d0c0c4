// A libFuzzer target for the executor.
//
// Each input byte picks a fragment: a glyph of the token table, a number, a
// character constant, a name bound to an array, a function, an operator or a
// namespace, a system name from a safe set, ⍺ ⍵ ∇ ⍺⍺ ⍵⍵, a line end. The
// fragments make lines that run in a clear workspace where those names were
// first set up, one after another, as session lines do. After each line:
//  - the workspace must pass its integrity check;
//  - the state indicator holds only what the line left suspended, and is
//    cleared before the next input.
// The only way out of a line is its end or an APL error: a crash, a system
// error or a sanitizer report is a failure. A line that runs too long is
// stopped by the interrupt (a watchdog sets it after a short time) and the
// workspace is small, so that no line can grow without bound.
//
// The fragments never spell a name that reaches outside the process (files,
// host commands, ⎕OFF) and character constants draw on a few letters only,
// so that ⍎ cannot build one either.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "fuzz_watchdog.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "sesloop.h"
#include "stack.h"
#include "wscheck.h"

static void fail(const char* what) {
  std::fprintf(stderr, "exec_fuzz: %s\n", what);
  std::abort();
}

static void on_system_error(int code, int second) {
  std::fprintf(stderr, "exec_fuzz: system error %d (%d)\n", code, second);
  std::abort();
}

static void discard(const char*, size_t) {}


// ---------------------------------------------------------------- fragments

static std::vector<std::u32string> fragments;

static void fragments_build() {
  // Every glyph of the token table that the tokeniser reads as a token of
  // its own (not ⎕ and ⍞ as values: they would wait for input).
  for (int c = 0; c < 112; c++) {
    std::u32string g = token_glyph[c] ? token_glyph[c] : U"";
    if (g.empty() || g == U" " || c == TK_QUAD || c == TK_QUOTE_QUAD || c == TK_INTERNAL29 ||
        c == TK_INTERNAL70 || c == TK_INTERNAL79 || c == TK_TEXT2)
      continue;
    fragments.push_back(g);
  }
  const char32_t* more[] = {
      // numbers and constants
      U"0", U"1", U"2", U"3", U"¯1", U"0.5", U"1E10", U"¯2.5E¯3", U"1J2", U"1E300", U"2147483648",
      U"1 2 3", U"0 1 0 1", U"⍬", U"''", U"'a'", U"'abc'", U"'ab' 'c'", U"(1 2)(3 4)",
      // names with arrays, functions, operators, a namespace
      U"A", U"B", U"C", U"D", U"E", U"M", U"F", U"G", U"H", U"T", U"N", U"Q", U"P", U"O", U"S", U"S.x",
      U"S.f", U"Z", U"a", U"b",
      // dfn specials and structure
      U"⍺", U"⍵", U"∇", U"⍺⍺", U"⍵⍵", U"{", U"}", U"{⍵}", U"{⍺⍵}", U"(", U")", U"[", U"]", U";",
      U"⋄", U":", U"←", U"⎕←",
      // system names that stay inside the workspace
      U"⎕IO", U"⎕ML", U"⎕CT", U"⎕PP", U"⎕PW", U"⎕FR", U"⎕DCT", U"⎕RL", U"⎕DIV", U"⎕UCS", U"⎕NC",
      U"⎕NL", U"⎕EX", U"⎕NS", U"⎕THIS", U"⎕SI", U"⎕LC", U"⎕EN", U"⎕DM", U"⎕DMX", U"⎕SIGNAL",
      U"⎕TRAP", U"⎕FX", U"⎕CR", U"⎕NR", U"⎕VR", U"⎕FMT", U"⎕VFI", U"⎕DR", U"⎕XSI", U"⎕STACK",
      U"⎕EM", U"⎕WA", U"⎕AV", U"⎕A", U"⎕D", U"⎕TS", U"⎕R", U"⎕S", U"⎕C", U"⎕SHADOW", U"⎕NULL",
      // control keywords (a session line refuses most of them)
      U":If", U":EndIf", U":For", U":In", U":EndFor", U":Trap", U":EndTrap",
  };
  for (const char32_t* m : more) fragments.push_back(m);
}

// The names every input starts with.
static const char* const setup[] = {
    "A←1 2 3 ⋄ B←2 3⍴⍳6 ⋄ C←'hello' ⋄ D←(1 2)('ab' 3)(⊂⍳2) ⋄ E←1.5 ¯2 0 ⋄ M←2 2 2⍴'abcdefgh'",
    "F←+ ⋄ G←+/ ⋄ H←{⍺←0 ⋄ ⍺+⍵} ⋄ T←(+⌿÷≢) ⋄ Z←⍬ ⋄ a←0 ⋄ b←'x'",
    "N←{⍺⍺ ⍵} ⋄ Q←{⍵⍵ ⍺⍺ ⍵} ⋄ S←⎕NS'' ⋄ S.x←⍳4 ⋄ S.f←-",
    "⎕FX 'r←x P y' 'r←x+y'",
    "⎕FX 'r←(f O) y' 'r←f y'",
};

// ---------------------------------------------------------------- running lines

static void run_line(const std::u32string& text) {
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult r;
  try {
    r = tokenise_line(text.data(), text.size(), names, tokens);
  } catch (const AplError&) {
    return;
  }
  if (r.status != SCAN_OK || !tokens.p()) return;
  interrupts_armed = true;
  interrupt_pending = false;
  exec_weak_interrupt = false;
  fuzz_watch(true);
  exec_line(tokens.p(), names.p());
  fuzz_watch(false);
  interrupt_pending = false;
  exec_weak_interrupt = false;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  system_error_hook = on_system_error;
  if (!vmem_init()) fail("no arena");
  uint64_t bytes = 32ull << 20;
  Addr base = vmem_reserve(bytes, 0);
  if (!base) fail("no workspace");
  workspace_init(base, bytes);
  session_register();
  session_buffers_init();
  session_write = discard;
  fragments_build();
  fuzz_watchdog_start(250);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 512) return 0;
  clear_workspace();
  for (const char* s : setup) run_line(session_utf8_decode(s));
  ws_verify(0);
  std::u32string line;
  for (size_t i = 0; i <= size; i++) {
    // Byte 255 ends a line; so does the end of the input.
    if (i == size || data[i] == 255) {
      if (!line.empty()) {
        run_line(line);
        ws_verify(0);
      }
      line.clear();
      continue;
    }
    if (!line.empty()) line.push_back(U' ');
    line += fragments[data[i] % fragments.size()];
  }
  return 0;
}
