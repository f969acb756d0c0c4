#include "quaddr.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "error.h"
#include "msgcat.h"
#include "memory3.h"
#include "narrow.h"
#include "pocket.h"
#include "pockutil.h"
#include "sysname.h"

constexpr uint8_t SYSFN_DR = 0x2F;   // ⎕DR's index byte
constexpr int DR_NESTED = 326;

static Pocket* quaddr_monadic(Pocket* w) {
  int code = is_array(w) ? eltype_dr[eltype_of(w)] : DR_NESTED;
  return make_int_scalar(code);
}

// The catalogue's message for a row whose bits make no whole elements.
static int bits_message() {
  static int id = -1;
  if (id < 0) {
    id = 0;
    const std::u16string_view want =
        u"The total number of bits in the right argument is not an exact multiple of the number of bits in the "
        u"type given in the left argument";
    for (int k = 1; msgcat_text(k); k++)
      if (msgcat_text(k) == want) id = k;
  }
  return id;
}

// code ⎕DR array: the bits of each row (the last axis) read as elements of
// another type. The bits run as the data area holds them: byte by byte,
// the high bit of a byte first (a boolean's order). The bits of a row must
// make whole elements of the new type. Types whose every bit pattern is a
// value are given; float64 and cmpx take only finite numbers, code points
// only those of Unicode.
static Pocket* quaddr_dyadic(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  if (!is_array(a.p()) || count_of(a.p()) != 1 || eltype_of(a.p()) == nested ||
      !(eltype_desc[eltype_of(a.p())].flags & EF_NUMERIC))
    raise_error(DOMAIN_ERROR);
  if (rank_of(a.p()) > 1) raise_error(RANK_ERROR);
  int64_t code;
  {
    Cursor c;
    cursor_open(&c, &a);
    cursor_set_target(&c, int32);
    cursor_next(&c);
    code = c.as_int();
    a.cursor = nullptr;
  }
  ElType to = boolean;
  bool found = false;
  for (int t = 0; t < ELTYPE_COUNT; t++)
    if (eltype_dr[t] == code && t != nested && t != char8 && t != decf_dpd && t != rats) {
      to = ElType(t);
      found = true;
    }
  if (!found) raise_error(DOMAIN_ERROR);
  if (!is_array(w.p()) || eltype_of(w.p()) == nested || eltype_of(w.p()) == rats) raise_error(DOMAIN_ERROR);
  uint32_t rank = rank_of(w.p());
  uint64_t cols = rank ? shape_of(w.p())[rank - 1] : 1;
  uint64_t rows = cols ? count_of(w.p()) / cols : 0;
  if (rank) {
    rows = 1;
    for (uint32_t i = 0; i + 1 < rank; i++) rows *= shape_of(w.p())[i];
  }
  uint32_t sb = 1u << eltype_desc[eltype_of(w.p())].log2bits, db = 1u << eltype_desc[to].log2bits;
  uint64_t row_bits = cols * sb;
  if (row_bits % db) raise_error(DOMAIN_ERROR, bits_message());
  uint64_t out_cols = row_bits / db;
  if (out_cols > 0x7FFFFFFF || rows * out_cols > 0x7FFFFFFF) raise_error(LIMIT_ERROR);
  uint32_t zr = rank ? rank : 1;
  LocalRoot z(new_array(to, zr, uint32_t(rows * out_cols)), true);
  for (uint32_t i = 0; i + 1 < rank; i++) shape_of(z.p())[i] = shape_of(w.p())[i];
  shape_of(z.p())[zr - 1] = uint32_t(out_cols);
  const uint8_t* src = static_cast<const uint8_t*>(data_of(w.p()));
  uint8_t* dst = static_cast<uint8_t*>(data_of(z.p()));
  if (row_bits % 8 == 0) {
    std::memcpy(dst, src, size_t(rows * row_bits / 8));
  } else {
    // Rows of booleans that end inside a byte: bit by bit.
    uint64_t total = rows * row_bits;
    std::memset(dst, 0, size_t((total + 7) / 8));
    for (uint64_t k = 0; k < total; k++)
      if (src[k / 8] & (0x80 >> (k % 8))) dst[k / 8] |= uint8_t(0x80 >> (k % 8));
  }
  uint64_t n = rows * out_cols;
  if (to == float64 || to == cmpx) {
    const double* d = reinterpret_cast<const double*>(dst);
    for (uint64_t i = 0; i < n * (to == cmpx ? 2 : 1); i++)
      if (!std::isfinite(d[i])) raise_error(DOMAIN_ERROR);
  }
  if (to == wchar32) {
    const uint32_t* u = reinterpret_cast<const uint32_t*>(dst);
    for (uint64_t i = 0; i < n; i++)
      if (u[i] > 0x10FFFF) raise_error(DOMAIN_ERROR);
  }
  narrow_in_place(z.p());
  return z.give();
}

void quaddr_register() {
  sysname_set_monadic(SYSFN_DR, quaddr_monadic);
  sysname_set_dyadic(SYSFN_DR, quaddr_dyadic);
}
