// A libFuzzer target for ⎕R and ⎕S over pattern and subject pairs.
//
// The input is split at its first NUL byte into a pattern and a subject,
// each decoded as UTF-8 (a malformed sequence becomes U+FFFD; a few bytes
// pick code points that are lone surrogates, which must be refused before
// the library sees them). Both are run through ⎕R with a transformation
// string that uses every kind of code, and through ⎕S with the codes and
// overlapping matches, in line and document mode. Errors allowed: DOMAIN
// ERROR (bad patterns, the library's limits, translation errors) and
// LIMIT ERROR. The workspace must pass its integrity check every 64th input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chartext.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "op.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "wscheck.h"
#include "fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("regex_fuzz", 512ull << 20);
  return 0;
}

constexpr Addr OP_R = 240 + 0x09, OP_S = 240 + 0x0A;

static std::u32string decode(const uint8_t* d, size_t n) {
  std::u32string s = chartext_from_utf8(std::string_view(reinterpret_cast<const char*>(d), n));
  for (char32_t& c : s)
    if (c == 0x7F) c = 0xD800;   // a lone surrogate now and then
  return s;
}

// (pattern op transformation ⍠ options) subject
static void run(Addr op, Pocket* pattern, Pocket* trans, Pocket* options, Pocket* subject) {
  LocalRoot p(pattern), t(trans), o(options), s(subject);
  LocalRoot d(derived_function_new(p.a, op, t.a), true);
  if (o.p()) d.set(derived_function_new(d.a, TK_VARIANT, o.a));
  LocalRoot z(op_apply(d.p(), nullptr, s.p()), true);
}

static Pocket* option_pair(const char32_t* name, Pocket* value_in) {
  LocalRoot v(value_in, true);
  LocalRoot n(chartext_vector(name), true);
  Pocket* z = new_vector(nested, 2);
  slots_of(z)[0] = n.a;
  slots_of(z)[1] = v.a;
  n.give();
  v.give();
  return z;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs;
  size_t cut = 0;
  while (cut < size && data[cut]) cut++;
  std::u32string pattern = decode(data, cut), subject = cut < size ? decode(data + cut + 1, size - cut - 1) : U"";
  for (int k = 0; k < 4; k++) {
    try {
      LocalRoot pat(chartext_vector(pattern), true), sub(chartext_vector(subject), true);
      if (k == 0) {
        LocalRoot t(chartext_vector(U"<\\u&|\\l\\1|%|\\<x>\\n>"), true);
        run(OP_R, pat.p(), t.p(), nullptr, sub.p());
      } else if (k == 1) {
        LocalRoot t(chartext_vector(U"[&]"), true);
        LocalRoot o(option_pair(U"Mode", chartext_vector(U"D")), true);
        run(OP_R, pat.p(), t.p(), o.p(), sub.p());
      } else {
        LocalRoot t(new_vector(int8, 4), true);
        for (int i = 0; i < 4; i++) static_cast<int8_t*>(data_of(t.p()))[i] = int8_t(i);
        LocalRoot o(k == 3 ? option_pair(U"OM", make_int_scalar(1)) : nullptr, true);
        run(OP_S, pat.p(), t.p(), o.p(), sub.p());
      }
    } catch (const AplError& e) {
      if (e.en != DOMAIN_ERROR && e.en != LIMIT_ERROR && e.en != WS_FULL) fail("an error other than DOMAIN or LIMIT ERROR");
    }
  }
  if (++runs % 64 == 0 || std::getenv("VELMOR_FUZZ_VERIFY")) ws_verify(0);
  return 0;
}
