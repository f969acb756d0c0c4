// A libFuzzer target for the tokeniser and the number reader.
//
// The input bytes are decoded as UTF-8, each malformed sequence becoming
// U+FFFD as the session's reader does. Then:
//  - the number reader reads at the first positions of the text, as float64
//    and as decf_dpd; what it consumed must read alone to the same number,
//    and a real number must agree with the C library's correctly rounded
//    reading (strtod, and the decimal library's reading for decf_dpd);
//  - the text is tokenised as one line; the only errors allowed are DOMAIN
//    ERROR and LIMIT ERROR; detokenising and tokenising again must give the
//    same token bytes, and the token string must split into tokens exactly;
//  - the text is split at line ends and tokenised line by line into one name
//    list, as a function is fixed;
//  - the workspace must pass its integrity check (every 64th input, or after
//    every input with VELMOR_FUZZ_VERIFY set in the environment).
// Any violation aborts, which libFuzzer reports as a crash.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "numread.h"
#include "pockutil.h"
#include "scan.h"
#include "wscheck.h"
#include "fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("tokenise_fuzz", 512ull << 20);
  return 0;
}

static std::u32string decode_utf8(const uint8_t* d, size_t n) {
  std::u32string out;
  size_t i = 0;
  while (i < n) {
    uint8_t b = d[i];
    uint32_t c, need;
    if (b < 0x80) { out.push_back(b); i++; continue; }
    if (b >= 0xC2 && b <= 0xDF) { c = b & 0x1F; need = 1; }
    else if (b >= 0xE0 && b <= 0xEF) { c = b & 0x0F; need = 2; }
    else if (b >= 0xF0 && b <= 0xF4) { c = b & 0x07; need = 3; }
    else { out.push_back(0xFFFD); i++; continue; }
    size_t j = 1;
    for (; j <= need && i + j < n && (d[i + j] & 0xC0) == 0x80; j++) c = c << 6 | (d[i + j] & 0x3F);
    bool ok = j == need + 1 && !(need == 2 && c < 0x800) && !(need == 3 && (c < 0x10000 || c > 0x10FFFF)) &&
              !(c >= 0xD800 && c <= 0xDFFF);
    out.push_back(ok ? c : 0xFFFD);
    i += ok ? j : 1;
  }
  return out;
}

// ---------------------------------------------------------------- the number reader

// The consumed characters in the C library's spelling, or "" when they hold
// something it spells otherwise.
static std::string ascii_number(const std::u32string& t) {
  std::string s;
  for (char32_t c : t) {
    if (c == U'¯') s.push_back('-');
    else if ((c >= '0' && c <= '9') || c == '.' || c == 'E' || c == 'e') s.push_back(char(c));
    else return "";
  }
  return s;
}

static void check_number_at(const std::u32string& text, size_t pos) {
  for (ElType want : {float64, decf_dpd}) {
    NumRead r = numread_read(text.data(), text.size(), pos, numread_apl_syntax, want);
    if (r.consumed > text.size() - pos) fail("number reader consumed past the end");
    if (r.consumed == 0) continue;
    std::u32string alone = text.substr(pos, r.consumed);
    NumRead a = numread_read(alone.data(), alone.size(), 0, numread_apl_syntax, want);
    if (a.consumed != r.consumed || a.complex != r.complex || a.range_error != r.range_error)
      fail("number reader: the consumed text reads otherwise alone");
    if (std::memcmp(&a.re, &r.re, 8) || std::memcmp(&a.im, &r.im, 8) || std::memcmp(a.dec, r.dec, 16))
      fail("number reader: the consumed text gives another value alone");
    if (r.complex) continue;
    std::string s = ascii_number(alone);
    if (s.empty()) continue;
    if (want == float64 && !r.range_error) {
      double x = std::strtod(s.c_str(), nullptr);
      if (std::memcmp(&x, &r.re, 8) && !(x == 0 && r.re == 0)) fail("number reader disagrees with strtod");
    }
    if (want == decf_dpd && !r.range_error) {
      _IDEC_flags flags = 0;
      BID_UINT128 lib = bid128_from_string(s.data(), BID_ROUNDING_TO_NEAREST, &flags);
      BID_UINT128 got;
      std::memcpy(&got, r.dec, 16);
      got = bid_dpd_to_bid128(got);
      _IDEC_flags f2 = 0;
      if (!bid128_quiet_equal(lib, got, &f2)) fail("number reader disagrees with the decimal library");
    }
  }
}

// ---------------------------------------------------------------- the tokeniser

static std::vector<uint8_t> all_bytes(Pocket* t) {
  const uint8_t* d = static_cast<const uint8_t*>(data_of(t));
  return std::vector<uint8_t>(d, d + count_of(t));
}

static void dump(const char* what, Pocket* t) {
  std::fprintf(stderr, "%s:", what);
  for (uint8_t b : all_bytes(t)) std::fprintf(stderr, " %d", b);
  std::fprintf(stderr, "\n");
}

static void dump_text(const char* what, const std::u32string& s) {
  std::fprintf(stderr, "%s:", what);
  for (char32_t c : s) std::fprintf(stderr, c >= 32 && c < 127 ? " %c" : " U+%04X", unsigned(c));
  std::fprintf(stderr, "\n");
}

static void check_splits(Pocket* t) {
  uint32_t pos = tokstr_length(t);
  while (pos > 0) {
    uint32_t s = token_start_before(tokstr_tokens(t), pos);
    if (s == ~0u) fail("token string does not split into tokens");
    pos = s;
  }
  if (tokstr_tokens(t)[0] != TK_LINE) fail("no line marker");
}

// Tokenises; false when an allowed error refused the line.
static bool tokenise(const std::u32string& text, LocalRoot& names, LocalRoot& tokens, ScanContext* ctx,
                     ScanResult* r) {
  try {
    *r = tokenise_line(text.data(), text.size(), names, tokens, ctx);
    return true;
  } catch (const AplError& e) {
    if (e.en != DOMAIN_ERROR && e.en != LIMIT_ERROR) fail("unexpected error from the tokeniser");
    if (tokens.p()) fail("tokens left after an error");
    return false;
  }
}

static void check_line(const std::u32string& text) {
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult r;
  if (!tokenise(text, names, tokens, nullptr, &r)) return;
  if (r.status == SCAN_NAMES_FULL) {
    if (tokens.p()) fail("tokens after a full name list");
    return;
  }
  check_splits(tokens.p());
  std::u32string back = detokenise_text(tokens.p(), names.p());
  LocalRoot names2(nullptr, true), tokens2(nullptr, true);
  ScanResult r2;
  if (!tokenise(back, names2, tokens2, nullptr, &r2)) fail("detokenised text is refused");
  if (r2.status != r.status || r2.warnings != r.warnings) fail("detokenised text gives another status");
  if (all_bytes(tokens.p()) != all_bytes(tokens2.p())) {
    dump("first tokens", tokens.p());
    dump("again", tokens2.p());
    dump_text("detokenised", back);
    fail("detokenised text gives other tokens");
  }
  if (detokenise_text(tokens2.p(), names2.p()) != back) fail("detokenising is not stable");
}

static void check_function(const std::u32string& text) {
  ScanContext ctx;
  LocalRoot names(nullptr, true);
  size_t start = 0;
  for (int lines = 0; start <= text.size() && lines < 64; lines++) {
    size_t end = text.find(U'\n', start);
    if (end == std::u32string::npos) end = text.size();
    std::u32string line = text.substr(start, end - start);
    LocalRoot tokens(nullptr, true);
    ScanResult r;
    if (!tokenise(line, names, tokens, &ctx, &r) || r.status == SCAN_NAMES_FULL) return;
    check_splits(tokens.p());
    start = end + 1;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  std::u32string text = decode_utf8(data, size);
  for (size_t p = 0; p < text.size() && p < 8; p++) check_number_at(text, p);
  check_line(text);
  check_function(text);
  // The integrity check is the slowest step: every 64th input, or every one
  // with VELMOR_FUZZ_VERIFY set (to reproduce a failure from one input).
  static unsigned runs = 0;
  static const bool every = std::getenv("VELMOR_FUZZ_VERIFY") != nullptr;
  if (every || ++runs % 64 == 0) ws_verify(0);
  return 0;
}
