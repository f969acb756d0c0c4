// A libFuzzer target for the JSON reader and writer.
//
// The input bytes are decoded as UTF-8 (a malformed sequence becomes
// U+FFFD) and read as JSON in each result form. The only error allowed is
// DOMAIN ERROR (or WS FULL for a huge document). A value that reads is
// written, and the text written must read again and write to the same
// text; what reads in a matrix form writes back in it, to one text for
// both forms. The workspace must pass its integrity check every 64th input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "chartext.h"
#include "error.h"
#include "json.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "wscheck.h"
#include "fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("json_fuzz", 512ull << 20);
  return 0;
}

static std::u32string written(Pocket* v) {
  LocalRoot z(json_write(nullptr, v), true);
  return chartext_read(z.p());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint64_t runs;
  std::u32string text = chartext_from_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  std::u32string matrix_text[3];
  for (int form = 0; form < 3; form++) {
    try {
      LocalRoot in(chartext_vector(text), true);
      LocalRoot a(make_int_scalar(form), true);
      LocalRoot v(json_read(a.p(), in.p()), true);
      if (form != 0) {
        // The matrix forms keep document order, so both write one text.
        LocalRoot z(json_write(a.p(), v.p()), true);
        matrix_text[form] = chartext_read(z.p());
        if (form == 2 && matrix_text[2] != matrix_text[1]) fail("the two matrix forms wrote different texts");
        continue;
      }
      std::u32string once = written(v.p());
      LocalRoot in2(chartext_vector(once), true);
      LocalRoot v2(json_read(nullptr, in2.p()), true);
      if (written(v2.p()) != once) fail("write, read and write again changed the text");
    } catch (const AplError& e) {
      if (e.en != DOMAIN_ERROR && e.en != WS_FULL) fail("an error other than DOMAIN ERROR");
    }
  }
  if (++runs % 64 == 0 || std::getenv("VELMOR_FUZZ_VERIFY")) ws_verify(0);
  return 0;
}
