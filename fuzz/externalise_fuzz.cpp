// A libFuzzer target for reading the externalised form of an array.
//
// The input is read as it stands and again as the other byte order. A
// reading may fail only with DOMAIN ERROR (or WS FULL); a reading that
// succeeds must write back to a form that reads to the same form again,
// byte for byte, and the workspace must pass its integrity check (every
// 64th input, or after every input with VELMOR_FUZZ_VERIFY set). The
// interpreter is set up, so that the records of function objects (⎕OR) are
// read too: they make functions, and nothing in them may run.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "error.h"
#include "externalise.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "sesloop.h"
#include "wscheck.h"
#include "fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("externalise_fuzz", 256ull << 20);
  session_register();
  session_buffers_init();
  session_write = [](const char*, size_t) {};
  return 0;
}

static std::vector<uint8_t> form_of(Pocket* a_in) {
  LocalRoot a(ext_prepare(a_in), true);   // an object stands in its record
  std::vector<uint8_t> b(ext_size(a.p()));
  ext_write(a.p(), b.data());
  return b;
}

static void check(const uint8_t* data, size_t size, uint32_t flags) {
  LocalRoot z(nullptr, true);
  try {
    z.set(ext_read(data, size, flags));
  } catch (const AplError& e) {
    if (e.en != DOMAIN_ERROR && e.en != WS_FULL) fail("unexpected error");
    return;
  }
  std::vector<uint8_t> once = form_of(z.p());
  LocalRoot y(ext_read(once.data(), once.size()), true);
  if (form_of(y.p()) != once) fail("a form read back does not write back the same");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  check(data, size, 0);
  check(data, size, EXT_SWAPPED);
  static unsigned runs = 0;
  static const bool every = std::getenv("VELMOR_FUZZ_VERIFY") != nullptr;
  if (every || ++runs % 64 == 0) ws_verify(0);
  return 0;
}
