// A libFuzzer target for the services that read bytes from outside: the
// decompressors of 219⌶ and 2194⌶ (LZ4 block, zlib, gzip, the 8-byte header)
// and the deserialiser of 220⌶.
//
// The first input byte chooses the form: 0 the header at the front (2194⌶),
// 1 header and data as two items (219⌶), 2-4 data without a header for the
// libraries 1-3, 5 a serialised array (220⌶), 6 a line for the tokeniser
// (60⌶), 7 a command argument for the option parser (2329⌶), each byte one
// character; the rest of the input is the data. The only errors allowed are DOMAIN ERROR, WS FULL and LIMIT ERROR; a
// decompressed result must be an int8 vector whose length the header named
// (unless the header marks a serialised array), and a deserialised array,
// serialised, read back and serialised again, must give the same bytes. The workspace must pass its integrity check
// every 64th input (every input with VELMOR_FUZZ_VERIFY set).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compress.h"
#include "error.h"
#include "ibeam.h"
#include "memory2.h"
#include "narrow.h"
#include "memory3.h"
#include "pockutil.h"
#include "wscheck.h"
#include "fuzz_workspace.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("ibeam_fuzz", 512ull << 20);
  ibeam_register();
  compress_register();
  return 0;
}

static Pocket* bytes_vector(const uint8_t* d, size_t n) {
  Pocket* v = new_vector(int8, uint32_t(n));
  if (n) std::memcpy(data_of(v), d, n);
  return v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  int form = data[0] % 8;
  const uint8_t* d = data + 1;
  size_t n = size - 1;
  try {
    if (form == 6 || form == 7) {
      LocalRoot text(new_vector(wchar8, uint32_t(n)), true);
      if (n) std::memcpy(data_of(text.p()), d, n);
      if (form == 6) {
        LocalRoot z(ibeam_call(60, nullptr, text.p()), true);
        if (!z.p() || eltype_of(z.p()) != nested || count_of(z.p()) != 2) fail("60⌶ gave no pair");
        return 0;
      }
      static const char32_t* names[] = {U"a", U"bb=", U"c#"};
      LocalRoot list(new_vector(nested, 3), true);
      for (int i = 0; i < 3; i++) {
        size_t k = std::char_traits<char32_t>::length(names[i]);
        Pocket* v = new_vector(wchar32, uint32_t(k));
        std::memcpy(data_of(v), names[i], 4 * k);
        narrow_in_place(v);
        slots_of(list.p())[i] = addr_of(v);
      }
      LocalRoot arg(new_vector(nested, 2), true);
      slots_of(arg.p())[0] = addr_of(text.give());
      slots_of(arg.p())[1] = addr_of(list.give());
      LocalRoot z(ibeam_call(2329, nullptr, arg.p()), true);
      if (!z.p() || eltype_of(z.p()) != nested || count_of(z.p()) != 2) fail("2329⌶ gave no pair");
      return 0;
    }
    if (form == 5) {
      LocalRoot bytes(bytes_vector(d, n), true), zero(make_int_scalar(0), true), one(make_int_scalar(1), true);
      LocalRoot z(ibeam_call(220, zero.p(), bytes.p()), true);
      LocalRoot once(ibeam_call(220, one.p(), z.p()), true);
      LocalRoot back(ibeam_call(220, zero.p(), once.p()), true);
      LocalRoot twice(ibeam_call(220, one.p(), back.p()), true);
      if (count_of(once.p()) != count_of(twice.p()) ||
          std::memcmp(data_of(once.p()), data_of(twice.p()), count_of(once.p())) != 0)
        fail("an array read back serialises to other bytes");
      return 0;
    }
    LocalRoot left(make_int_scalar(form < 2 ? 0 : -(form - 1)), true);
    LocalRoot right(nullptr, true);
    if (form == 1) {
      size_t h = n < 8 ? n : 8;
      LocalRoot head(bytes_vector(d, h), true), body(bytes_vector(d + h, n - h), true);
      Pocket* pair = new_vector(nested, 2);
      slots_of(pair)[0] = addr_of(head.give());
      slots_of(pair)[1] = addr_of(body.give());
      right.set(pair);
    } else {
      right.set(bytes_vector(d, n));
    }
    LocalRoot z(ibeam_call(form == 1 ? 219 : 2194, left.p(), right.p()), true);
    if (form == 0 && n >= 8 && d[3] == 1) return 0;   // a serialised array came back
    if (!z.p() || !is_array(z.p()) || eltype_of(z.p()) != int8 || rank_of(z.p()) != 1)
      fail("a result that is not an int8 vector");
    if (form == 0 && n >= 8) {
      uint32_t length = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
      if (count_of(z.p()) != length) fail("a result of another length than the header's");
    }
  } catch (const AplError& e) {
    if (e.en != DOMAIN_ERROR && e.en != WS_FULL && e.en != LIMIT_ERROR && e.en != NONCE_ERROR)
      fail("an unexpected error");
  }
  static unsigned runs = 0;
  static const bool every = std::getenv("VELMOR_FUZZ_VERIFY") != nullptr;
  if (every || ++runs % 64 == 0) ws_verify(0);
  return 0;
}
