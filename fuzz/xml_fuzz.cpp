// A libFuzzer target for the ⎕XML reader and writer.
//
// The input bytes are decoded as UTF-8 (a malformed sequence becomes
// U+FFFD) and read as XML under every white-space mode, with markup and
// unknown entities dropped and kept. The only error allowed is DOMAIN ERROR
// (or WS FULL for a huge document). Whatever reads must write; a document
// that reads with everything kept is written without layout, and the text written must read and write
// to the same text again. The workspace must pass its integrity check every
// 64th input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chartext.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "quadxml.h"
#include "wscheck.h"
#include "fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("xml_fuzz", 512ull << 20);
  return 0;
}

static std::u32string written(const std::u32string& text, const XmlOptions& o) {
  LocalRoot m(xml_parse(text, o), true);
  LocalRoot z(xml_write(m.p(), o), true);
  return chartext_read(z.p());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs;
  std::u32string text = chartext_from_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  for (int k = 0; k < 12; k++) {
    XmlOptions o;
    o.whitespace = XmlWhitespace(k % 3);
    o.keep_markup = (k / 3) & 1;
    o.keep_unknown = (k / 6) & 1;
    LocalRoot m(nullptr, true);
    try {
      m.set(xml_parse(text, o));
    } catch (const AplError& e) {
      if (e.en != DOMAIN_ERROR && e.en != WS_FULL) fail("an error other than DOMAIN ERROR");
      continue;
    }
    // What the reader made, the writer must take.
    try {
      LocalRoot z(xml_write(m.p(), o), true);
      if (o.whitespace != XW_PRESERVE || !o.keep_markup) continue;
      std::u32string once = chartext_read(z.p());
      if (written(once, o) != once) fail("read, write, read and write again changed the text");
    } catch (const AplError& e) {
      if (e.en != WS_FULL) fail("the writer refused what the reader made");
    }
  }
  if (++runs % 64 == 0 || std::getenv("VELMOR_FUZZ_VERIFY")) ws_verify(0);
  return 0;
}
