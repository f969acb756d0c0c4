#include "decode.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <cstring>
#include <vector>

#include "arith.h"
#include "decimal.h"
#include "error.h"
#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "op_template.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "sysvar.h"

enum DecodeMessage {
  MSG_RANK_LIMIT = 46,   // "Rank of resultant array would exceed maximum permitted"
};

// ================================================================ arguments and domains

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }
static bool is_small_int(ElType t) { return t == boolean || t == int8 || t == int16 || t == int32; }

// A simple numeric array, else DOMAIN ERROR.
static void need_numeric(Pocket* p) {
  if (!is_array(p) || kind_of(p) != KIND_SIMPLE || is_char_type(eltype_of(p))) raise_error(DOMAIN_ERROR);
}

static uint32_t axes_product(Pocket* p, uint32_t from, uint32_t to) {
  uint32_t n = 1;
  for (uint32_t i = from; i < to; i++) n *= shape_of(p)[i];
  return n;
}

// Where the arithmetic happens.
enum Domain { DOM_INT, DOM_FLOAT, DOM_CMPX, DOM_DECF };

static Domain domain_of(Pocket* a, Pocket* w) {
  ElType ta = a ? eltype_of(a) : boolean, tw = eltype_of(w);
  if (ta == cmpx || tw == cmpx) return DOM_CMPX;
  if (ta == decf_dpd || tw == decf_dpd) return DOM_DECF;
  if (is_small_int(ta) && is_small_int(tw)) return DOM_INT;
  return sysvar_int(SV_FR) == 1287 ? DOM_DECF : DOM_FLOAT;
}

// ---------------------------------------------------------------- number types
//
// The three floating domains as C++ types with ordinary arithmetic, so that
// one template serves them all. Decimal operations collect the library's
// failure flags in dec_flags; the caller turns them into DOMAIN ERROR.

static uint32_t dec_flags = 0;

struct Dec {
  Decf v;
};
static Dec operator+(Dec a, Dec b) { return {decimal_add(a.v, b.v, &dec_flags)}; }
static Dec operator-(Dec a, Dec b) { return {decimal_sub(a.v, b.v, &dec_flags)}; }
static Dec operator*(Dec a, Dec b) { return {decimal_mul(a.v, b.v, &dec_flags)}; }
static Dec operator/(Dec a, Dec b) { return {decimal_div(a.v, b.v, &dec_flags)}; }
static Dec operator-(Dec a) { return {decimal_neg(a.v)}; }
static bool operator<(Dec a, Dec b) { return decimal_compare(a.v, b.v) < 0; }
static bool operator==(Dec a, Dec b) { return decimal_compare(a.v, b.v) == 0; }

// Per type: the element type, reading a cursor's value, finiteness, the
// real type beside it and the helpers the factorisation needs.
template <class T> struct Num;

template <> struct Num<double> {
  using Real = double;
  static constexpr ElType type = float64;
  static double from_cursor(const Cursor& c) { return c.as_double(); }
  static double from_real(double r) { return r; }
  static double of_int(int64_t v) { return double(v); }
  static bool finite(double x) { return std::isfinite(x); }
  static double conj(double x) { return x; }
  static double abs2(double x) { return x * x; }
  static double mag(double x) { return std::fabs(x); }
  static double root(double x) { return std::sqrt(x); }
  static double residue(double r, double y) { return float_residue(r, y, scalar_ct); }
  static double tiny() { return 0x1p-48; }   // 16 ulps at 1
  static void store(void* z, size_t i, double x) { static_cast<double*>(z)[i] = x + 0.0; }   // no −0
};

template <> struct Num<Cmpx> {
  using Real = double;
  static constexpr ElType type = cmpx;
  static Cmpx from_cursor(const Cursor& c) { return Cmpx(c.as_double(), c.as_imag()); }
  static Cmpx from_real(double r) { return Cmpx(r, 0); }
  static Cmpx of_int(int64_t v) { return Cmpx(double(v), 0); }
  static bool finite(Cmpx x) { return std::isfinite(x.real()) && std::isfinite(x.imag()); }
  static Cmpx conj(Cmpx x) { return std::conj(x); }
  static double abs2(Cmpx x) { return x.real() * x.real() + x.imag() * x.imag(); }
  static double mag(Cmpx x) { return std::hypot(x.real(), x.imag()); }
  static double root(double x) { return std::sqrt(x); }
  static Cmpx residue(Cmpx r, Cmpx y) { return cmpx_residue(r, y, scalar_ct); }
  static double tiny() { return 0x1p-48; }
  static void store(void* z, size_t i, Cmpx x) {
    double* d = static_cast<double*>(z) + 2 * i;
    d[0] = x.real() + 0.0;
    d[1] = x.imag() + 0.0;
  }
};

template <> struct Num<Dec> {
  using Real = Dec;
  static constexpr ElType type = decf_dpd;
  static Dec from_cursor(const Cursor& c) {
    Dec d;
    std::memcpy(&d.v, c.value, 16);
    return d;
  }
  static Dec from_real(Dec r) { return r; }
  static Dec of_int(int64_t v) { return {decimal_from_int(v)}; }
  static bool finite(Dec x) { return decimal_is_finite(x.v); }
  static Dec conj(Dec x) { return x; }
  static Dec abs2(Dec x) { return x * x; }
  static Dec mag(Dec x) { return {decimal_abs(x.v)}; }
  // Newton's iteration from the float64 root: each step doubles the digits.
  static Dec root(Dec x) {
    if (decimal_is_zero(x.v)) return x;
    Dec s{decimal_from_double(std::sqrt(decimal_to_double(x.v)))};
    Dec half{decimal_from_double(0.5)};
    for (int i = 0; i < 3; i++) s = half * (s + x / s);
    return s;
  }
  static Dec residue(Dec r, Dec y) { return {decimal_residue(r.v, y.v, scalar_dct, &dec_flags)}; }
  static Dec tiny() { return {decimal_from_double(1e-30)}; }
  static void store(void* z, size_t i, Dec x) { std::memcpy(static_cast<char*>(z) + 16 * i, &x.v, 16); }
};

// Loads the tolerance cells the residues read.
static void tolerance_load() {
  scalar_ct = sysvar_ct();
  sysvar_dct(&scalar_dct);
}

// A new array of the given shape; `shape` must not lie inside a pocket.
static Pocket* new_shaped(ElType t, uint32_t rank, const uint32_t* shape, uint32_t count) {
  Pocket* z = new_array(t, rank, count);
  if (rank) std::memcpy(shape_of(z), shape, 4 * size_t(rank));
  return z;
}

// Every element of a simple numeric array, converted to T.
template <class T> static std::vector<T> read_all(Pocket* p) {
  Cursor c;
  LocalRoot r(p);
  cursor_open(&c, &r);
  cursor_set_target(&c, Num<T>::type);
  std::vector<T> out(c.count);
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    out[i] = Num<T>::from_cursor(c);
  }
  return out;
}

// Every element of a boolean or small-integer array as a double (exact).
static std::vector<double> read_small_ints(Pocket* p) {
  uint32_t n = count_of(p);
  std::vector<double> out(n);
  const void* d = data_of(p);
  switch (eltype_of(p)) {
    case boolean: for (uint32_t i = 0; i < n; i++) out[i] = bit_get(d, i); break;
    case int8: for (uint32_t i = 0; i < n; i++) out[i] = static_cast<const int8_t*>(d)[i]; break;
    case int16: for (uint32_t i = 0; i < n; i++) out[i] = static_cast<const int16_t*>(d)[i]; break;
    default: for (uint32_t i = 0; i < n; i++) out[i] = static_cast<const int32_t*>(d)[i]; break;
  }
  return out;
}

// A new array of type T's element type and the given shape, from values
// (DOMAIN ERROR for a non-finite one), narrowed.
template <class T> static Pocket* result_of(const std::vector<T>& v, uint32_t rank, const uint32_t* shape) {
  if (Num<T>::type == decf_dpd && dec_flags) raise_error(DOMAIN_ERROR);
  for (const T& x : v)
    if (!Num<T>::finite(x)) raise_error(DOMAIN_ERROR);
  Pocket* z = new_shaped(Num<T>::type, rank, shape, static_cast<uint32_t>(v.size()));
  void* d = data_of(z);
  for (size_t i = 0; i < v.size(); i++) Num<T>::store(d, i, v[i]);
  narrow_in_place(z);
  return z;
}

// ================================================================ decode

// The layout of X⊥Y: `rows` rows of X's last axis (length nx), `cols`
// columns of Y's first axis (length ny), n digits after extension.
struct DecodeShape {
  uint32_t nx, ny, n, rows, cols;
  uint32_t rank;
  uint32_t shape[MAX_RANK];
};

// Horner's rule per row of radices and column of digits: the value after
// digit k is (value × r_k) + d_k, which is Σ d_k × w_k with w_k the product of
// the radices after k.
template <class T> static std::vector<T> decode_values(const std::vector<T>& x, const std::vector<T>& y,
                                                         const DecodeShape& s) {
  std::vector<T> z(size_t(s.rows) * s.cols, Num<T>::of_int(0));
  for (uint32_t i = 0; i < s.rows; i++) {
    T* acc = z.data() + size_t(i) * s.cols;
    for (uint32_t k = 0; k < s.n; k++) {
      T r = x[size_t(i) * s.nx + (s.nx == 1 ? 0 : k)];
      const T* d = y.data() + size_t(s.ny == 1 ? 0 : k) * s.cols;
      for (uint32_t j = 0; j < s.cols; j++) acc[j] = acc[j] * r + d[j];
    }
  }
  return z;
}

// The same in 64-bit integers; false when a value overflows.
static bool decode_ints(const std::vector<double>& x, const std::vector<double>& y, const DecodeShape& s,
                        std::vector<int64_t>* out) {
  out->assign(size_t(s.rows) * s.cols, 0);
  for (uint32_t i = 0; i < s.rows; i++) {
    int64_t* acc = out->data() + size_t(i) * s.cols;
    for (uint32_t k = 0; k < s.n; k++) {
      int64_t r = static_cast<int64_t>(x[size_t(i) * s.nx + (s.nx == 1 ? 0 : k)]);
      const double* d = y.data() + size_t(s.ny == 1 ? 0 : k) * s.cols;
      bool over = false;
      for (uint32_t j = 0; j < s.cols; j++) {
        int64_t m;
        over |= __builtin_mul_overflow(acc[j], r, &m);
        over |= __builtin_add_overflow(m, static_cast<int64_t>(d[j]), &acc[j]);
      }
      if (over) return false;
    }
  }
  return true;
}

// 2⊥B for a boolean B with fewer than 32 rows: each column read as a binary number.
static Pocket* decode_binary(Pocket* w, const DecodeShape& s) {
  LocalRoot rw(w);
  LocalRoot rz(new_shaped(int32, s.rank, s.shape, s.rows * s.cols), true);
  int32_t* z = static_cast<int32_t*>(data_of(rz.p()));
  const void* d = data_of(rw.p());
  for (uint32_t j = 0; j < s.cols; j++) {
    uint32_t v = 0;
    for (uint32_t k = 0; k < s.n; k++) v = (v << 1) | bit_get(d, (s.ny == 1 ? 0 : k) * s.cols + j);
    z[j] = static_cast<int32_t>(v);
  }
  narrow_in_place(rz.p());
  return rz.give();
}

// B⊥B with one boolean vector on both sides: the trailing 1s of B (a 0
// radix cuts off every digit before it, and a run of 1s weighs 1 each).
static Pocket* decode_self(Pocket* b) {
  uint32_t n = count_of(b), t = 0;
  while (t < n && bit_get(data_of(b), n - 1 - t)) t++;
  return make_int_scalar(t);
}

Pocket* decode_decode(Pocket* a, Pocket* w) {
  LocalRoot ra(a), rw(w);
  need_numeric(a);
  need_numeric(w);
  uint32_t rka = rank_of(a), rkw = rank_of(w);
  DecodeShape s;
  s.nx = rka ? shape_of(a)[rka - 1] : 1;
  s.ny = rkw ? shape_of(w)[0] : 1;
  if (s.nx != s.ny && s.nx != 1 && s.ny != 1) raise_error(LENGTH_ERROR);
  s.n = s.nx == 1 ? s.ny : s.nx;
  s.rank = (rka ? rka - 1 : 0) + (rkw ? rkw - 1 : 0);
  if (s.rank > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  s.rows = rka ? axes_product(a, 0, rka - 1) : 1;
  s.cols = rkw ? axes_product(w, 1, rkw) : 1;
  uint32_t at = 0;
  for (uint32_t i = 0; i + 1 < rka; i++) s.shape[at++] = shape_of(a)[i];
  for (uint32_t i = 1; i < rkw; i++) s.shape[at++] = shape_of(w)[i];
  element_count(s.rank, s.shape);   // LIMIT ERROR when the result cannot be counted

  if (eltype_of(w) == boolean && rka == 0 && eltype_of(a) == int8 && *static_cast<int8_t*>(data_of(a)) == 2 &&
      s.ny < 32)
    return decode_binary(w, s);
  if (a == w && rka == 1 && eltype_of(a) == boolean) return decode_self(a);

  tolerance_load();
  Domain d = domain_of(a, w);
  if (d == DOM_INT) {
    std::vector<int64_t> v;
    if (decode_ints(read_small_ints(ra.p()), read_small_ints(rw.p()), s, &v)) {
      bool fits = true;
      for (int64_t x : v) fits &= x >= INT32_MIN && x <= INT32_MAX;
      Pocket* z = new_shaped(fits ? int32 : float64, s.rank, s.shape, static_cast<uint32_t>(v.size()));
      for (size_t i = 0; i < v.size(); i++) {
        if (fits) static_cast<int32_t*>(data_of(z))[i] = static_cast<int32_t>(v[i]);
        else static_cast<double*>(data_of(z))[i] = double(v[i]);
      }
      narrow_in_place(z);
      return z;
    }
    d = sysvar_int(SV_FR) == 1287 ? DOM_DECF : DOM_FLOAT;
  }
  switch (d) {
    case DOM_CMPX: return result_of(decode_values(read_all<Cmpx>(ra.p()), read_all<Cmpx>(rw.p()), s), s.rank, s.shape);
    case DOM_DECF: {
      dec_flags = 0;
      return result_of(decode_values(read_all<Dec>(ra.p()), read_all<Dec>(rw.p()), s), s.rank, s.shape);
    }
    default: return result_of(decode_values(read_all<double>(ra.p()), read_all<double>(rw.p()), s), s.rank, s.shape);
  }
}

// ================================================================ encode

// The layout of X⊤Y: n radices down X's first axis in `cx` columns, each
// applied to the `ny` elements of Y. Result element (k, c, e) lies at
// (k × cx + c) × ny + e.
struct EncodeShape {
  uint32_t n, cx, ny;
};

// Digits from the last radix to the first: with r ≠ 0 the digit is r|y and
// y becomes (y − digit) ÷ r; with r = 0 the digit is y and those before it 0.
template <class T> static std::vector<T> encode_values(const std::vector<T>& x, const std::vector<T>& y,
                                                         const EncodeShape& s) {
  std::vector<T> z(size_t(s.n) * s.cx * s.ny, Num<T>::of_int(0));
  std::vector<T> cur(s.ny);
  T zero = Num<T>::of_int(0);
  for (uint32_t c = 0; c < s.cx; c++) {
    cur = y;
    for (uint32_t k = s.n; k-- > 0;) {
      T r = x[size_t(k) * s.cx + c];
      T* out = z.data() + (size_t(k) * s.cx + c) * s.ny;
      if (r == zero) {
        for (uint32_t e = 0; e < s.ny; e++) out[e] = cur[e];
        break;
      }
      for (uint32_t e = 0; e < s.ny; e++) {
        T dgt = Num<T>::residue(r, cur[e]);
        out[e] = dgt;
        cur[e] = (cur[e] - dgt) / r;
      }
    }
  }
  return z;
}

// Elements [from, from+n) of a boolean or small-integer array.
static void small_ints_block(Pocket* p, uint32_t from, uint32_t n, int64_t* out) {
  const void* d = data_of(p);
  switch (eltype_of(p)) {
    case boolean: for (uint32_t i = 0; i < n; i++) out[i] = bit_get(d, from + i); break;
    case int8: for (uint32_t i = 0; i < n; i++) out[i] = static_cast<const int8_t*>(d)[from + i]; break;
    case int16: for (uint32_t i = 0; i < n; i++) out[i] = static_cast<const int16_t*>(d)[from + i]; break;
    default: for (uint32_t i = 0; i < n; i++) out[i] = static_cast<const int32_t*>(d)[from + i]; break;
  }
}

// Integer radices and values, a block of Y at a time (the working values
// stay in cache through all the radices). The quotient is taken in double:
// for operands within 2*32 the rounded quotient never crosses an integer,
// so truncating it and stepping down when the remainder's sign differs from
// r's gives ⌊y÷r⌋, the next value, and y − r × that, the residue with the
// sign of r. False when a digit leaves int32 (a 0 radix after a radix of
// ¯1 can meet 2*31): the caller goes to float64.
static bool encode_ints(const std::vector<double>& x, Pocket* w, const EncodeShape& s, int32_t* z) {
  constexpr uint32_t BLOCK = 2048;
  int64_t cur[BLOCK];
  for (uint32_t c = 0; c < s.cx; c++) {
    for (uint32_t e0 = 0; e0 < s.ny; e0 += BLOCK) {
      uint32_t m = s.ny - e0 < BLOCK ? s.ny - e0 : BLOCK;
      small_ints_block(w, e0, m, cur);
      uint32_t k = s.n;
      while (k > 0) {
        k--;
        double r = x[size_t(k) * s.cx + c];
        int32_t* out = z + (size_t(k) * s.cx + c) * s.ny + e0;
        if (r == 0) {
          for (uint32_t e = 0; e < m; e++) {
            if (cur[e] < INT32_MIN || cur[e] > INT32_MAX) return false;
            out[e] = static_cast<int32_t>(cur[e]);
          }
          break;
        }
        int64_t ri = static_cast<int64_t>(r);
        for (uint32_t e = 0; e < m; e++) {
          int64_t q = static_cast<int64_t>(double(cur[e]) / r);
          int64_t dgt = cur[e] - q * ri;
          int64_t off = (dgt != 0) & ((dgt < 0) != (ri < 0));
          out[e] = static_cast<int32_t>(dgt + off * ri);
          cur[e] = q - off;
        }
      }
      // Radices before a 0 give 0s.
      while (k-- > 0) std::memset(z + (size_t(k) * s.cx + c) * s.ny + e0, 0, 4 * size_t(m));
    }
  }
  return true;
}

Pocket* decode_encode(Pocket* a, Pocket* w) {
  LocalRoot ra(a), rw(w);
  need_numeric(a);
  need_numeric(w);
  uint32_t rka = rank_of(a), rkw = rank_of(w);
  if (rka + rkw > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t shape[2 * MAX_RANK];
  std::memcpy(shape, shape_of(a), 4 * size_t(rka));
  std::memcpy(shape + rka, shape_of(w), 4 * size_t(rkw));
  uint32_t rank = rka + rkw;
  uint32_t count = element_count(rank, shape);
  EncodeShape s;
  s.n = rka ? shape_of(a)[0] : 1;
  s.cx = rka ? axes_product(a, 1, rka) : 1;
  s.ny = count_of(w);

  tolerance_load();
  Domain d = domain_of(a, w);
  if (d == DOM_INT) {
    std::vector<double> x = read_small_ints(ra.p());
    LocalRoot rz(new_shaped(int32, rank, shape, count), true);
    if (encode_ints(x, rw.p(), s, static_cast<int32_t*>(data_of(rz.p())))) {
      narrow_in_place(rz.p());
      return rz.give();
    }
    d = sysvar_int(SV_FR) == 1287 ? DOM_DECF : DOM_FLOAT;
  }
  switch (d) {
    case DOM_CMPX: return result_of(encode_values(read_all<Cmpx>(ra.p()), read_all<Cmpx>(rw.p()), s), rank, shape);
    case DOM_DECF: {
      dec_flags = 0;
      return result_of(encode_values(read_all<Dec>(ra.p()), read_all<Dec>(rw.p()), s), rank, shape);
    }
    default: return result_of(encode_values(read_all<double>(ra.p()), read_all<double>(rw.p()), s), rank, shape);
  }
}

// ================================================================ matrix division
//
// Householder QR of Y (m × n, m ≥ n), applied to the right-hand sides as it
// goes, then back substitution in R. Matrices are held by columns so that
// each reflection walks contiguous memory. Y is singular when a diagonal
// element of R is negligible beside Y's largest column.

static void interrupt_check() {
  if (interrupt_pending && interrupts_armed) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
}

// The pieces of the factorisation that ⌹ and the matrix services share.
// The tolerance below which a column counts as nothing new: a negligible
// part of Y's largest column (y is m × n by columns).
template <class T> static typename Num<T>::Real qr_tolerance(const std::vector<T>& y, uint32_t m, uint32_t n) {
  using N = Num<T>;
  using R = typename N::Real;
  R scale = N::mag(N::of_int(0));
  for (uint32_t j = 0; j < n; j++) {
    R s = N::mag(N::of_int(0));
    for (uint32_t i = 0; i < m; i++) s = s + N::abs2(y[size_t(j) * m + i]);
    s = N::root(s);
    if (scale < s) scale = s;
  }
  return N::tiny() * scale * N::mag(N::of_int(m > n ? m : n));
}

// The reflection of step k: v (rows k … m-1), its squared length and the
// diagonal element it leaves; false when the column's part from row k is
// within the tolerance.
template <class T> struct Reflection {
  std::vector<T> v;
  T vnorm2, diag;
};

template <class T>
static bool qr_reflection(const T* col, uint32_t k, uint32_t m, typename Num<T>::Real tolerance, Reflection<T>* h) {
  using N = Num<T>;
  using R = typename N::Real;
  R norm2 = N::mag(N::of_int(0));
  for (uint32_t i = k; i < m; i++) norm2 = norm2 + N::abs2(col[i]);
  R alpha = N::root(norm2);
  if (!(tolerance < alpha)) return false;
  R x0mag = N::mag(col[k]);
  // The reflection sends the column to −phase·alpha·e_k, phase the unit
  // in the direction of its first element, so that nothing cancels.
  T phase = x0mag == N::mag(N::of_int(0)) ? N::of_int(1) : col[k] / N::from_real(x0mag);
  h->v.resize(m);
  for (uint32_t i = k; i < m; i++) h->v[i] = col[i];
  h->v[k] = col[k] + phase * N::from_real(alpha);
  h->vnorm2 = N::from_real((alpha + x0mag) * alpha * N::mag(N::of_int(2)));
  h->diag = -(phase * N::from_real(alpha));
  return true;
}

// Applies the reflection of step k to the column c (rows k … m-1).
template <class T> static void qr_reflect(const Reflection<T>& h, uint32_t k, uint32_t m, T* c) {
  using N = Num<T>;
  T s = N::of_int(0);
  for (uint32_t i = k; i < m; i++) s = s + N::conj(h.v[i]) * c[i];
  T f = (s + s) / h.vnorm2;
  for (uint32_t i = k; i < m; i++) c[i] = c[i] - h.v[i] * f;
}

// Solves Y Z = B in the least-squares sense: y is m × n by columns, b m × p
// by columns (both overwritten); the result n × p by rows.
template <class T> static std::vector<T> least_squares(std::vector<T>& y, std::vector<T>& b, uint32_t m,
                                                         uint32_t n, uint32_t p) {
  auto tolerance = qr_tolerance(y, m, n);
  std::vector<T> diag(n);
  Reflection<T> h;
  for (uint32_t k = 0; k < n; k++) {
    interrupt_check();
    if (!qr_reflection(y.data() + size_t(k) * m, k, m, tolerance, &h)) raise_error(DOMAIN_ERROR);
    diag[k] = h.diag;
    for (uint32_t j = k + 1; j < n; j++) qr_reflect(h, k, m, y.data() + size_t(j) * m);
    for (uint32_t j = 0; j < p; j++) qr_reflect(h, k, m, b.data() + size_t(j) * m);
  }
  std::vector<T> z(size_t(n) * p);
  for (uint32_t c = 0; c < p; c++) {
    interrupt_check();
    const T* bc = b.data() + size_t(c) * m;
    for (uint32_t i = n; i-- > 0;) {
      T s = bc[i];
      for (uint32_t j = i + 1; j < n; j++) s = s - y[size_t(j) * m + i] * z[size_t(j) * p + c];
      z[size_t(i) * p + c] = s / diag[i];
    }
  }
  return z;
}

// Rows and columns of an array of rank 0, 1 or 2 read as a matrix.
static uint32_t rows_of(Pocket* p) { return rank_of(p) ? shape_of(p)[0] : 1; }
static uint32_t cols_of(Pocket* p) { return rank_of(p) == 2 ? shape_of(p)[1] : 1; }

template <class T> static Pocket* domino_in(LocalRoot* ra, LocalRoot* rw, uint32_t rank, const uint32_t* shape) {
  uint32_t m = rows_of(rw->p()), n = cols_of(rw->p());
  uint32_t p = ra->p() ? cols_of(ra->p()) : m;
  std::vector<T> by_rows = read_all<T>(rw->p());
  std::vector<T> y(by_rows.size());
  for (uint32_t i = 0; i < m; i++)
    for (uint32_t j = 0; j < n; j++) y[size_t(j) * m + i] = by_rows[size_t(i) * n + j];
  std::vector<T> b(size_t(m) * p, Num<T>::of_int(0));
  if (ra->p()) {
    by_rows = read_all<T>(ra->p());
    for (uint32_t i = 0; i < m; i++)
      for (uint32_t j = 0; j < p; j++) b[size_t(j) * m + i] = by_rows[size_t(i) * p + j];
  } else {
    for (uint32_t i = 0; i < m; i++) b[size_t(i) * m + i] = Num<T>::of_int(1);
  }
  return result_of(least_squares(y, b, m, n, p), rank, shape);
}

Pocket* decode_domino(Pocket* a, Pocket* w) {
  LocalRoot ra(a), rw(w);
  need_numeric(w);
  if (rank_of(w) > 2) raise_error(RANK_ERROR);
  if (a) {
    need_numeric(a);
    if (rank_of(a) > 2) raise_error(RANK_ERROR);
    if (rows_of(a) != rows_of(w)) raise_error(LENGTH_ERROR);
  }
  if (rows_of(w) < cols_of(w)) raise_error(LENGTH_ERROR);
  // (1↓⍴Y),1↓⍴X; the inverse takes the identity of Y's rows for X.
  uint32_t shape[4], rank = 0;
  if (rank_of(w) == 2) shape[rank++] = shape_of(w)[1];
  if (a && rank_of(a) == 2) shape[rank++] = shape_of(a)[1];
  if (!a && rank_of(w) >= 1) shape[rank++] = shape_of(w)[0];
  tolerance_load();
  Domain d = domain_of(a, w);
  if (d == DOM_INT) d = sysvar_int(SV_FR) == 1287 ? DOM_DECF : DOM_FLOAT;
  switch (d) {
    case DOM_CMPX: return domino_in<Cmpx>(&ra, &rw, rank, shape);
    case DOM_DECF: {
      dec_flags = 0;
      return domino_in<Dec>(&ra, &rw, rank, shape);
    }
    default: return domino_in<double>(&ra, &rw, rank, shape);
  }
}

static Pocket* domino_monadic(Pocket* w) { return decode_domino(nullptr, w); }


// ================================================================ matrix services (8410-8419)
//
// The factorisation behind ⌹, offered on its own:
//   8410 ⌹Y                       8415 the numerical rank of Y
//   8411 Q R, the thin factors    8416 the rank and the columns (⎕IO) that
//   8412 R                             make it, as a two-item vector
//   8413 the determinant          8417 Q whole (m×m)
//   8414 the determinant and      8418 Q thin (m×n)
//        the rank                 8419 the condition: largest ÷ smallest
//                                      magnitude on R's diagonal (float64)
// Y is a vector (one column) or a matrix with at least as many rows as
// columns; the determinant wants a square one. A column that leaves nothing
// beside the earlier ones gets a zero on R's diagonal and no reflection,
// rather than DOMAIN ERROR as in ⌹.

namespace {
template <class T> struct Factors {
  uint32_t m, n;
  std::vector<T> r;        // n × n by rows, upper triangular
  std::vector<T> q;        // m × m by columns, when asked for
  uint32_t reflections = 0;
  uint32_t rank = 0;
  std::vector<uint32_t> independent;
};
}  // namespace

template <class T> static Factors<T> qr_factor(Pocket* w, bool want_q) {
  using N = Num<T>;
  Factors<T> f;
  f.m = rows_of(w);
  f.n = cols_of(w);
  uint32_t m = f.m, n = f.n;
  if (m < n) raise_error(LENGTH_ERROR);
  std::vector<T> by_rows = read_all<T>(w);
  std::vector<T> y(size_t(m) * n);
  for (uint32_t i = 0; i < m; i++)
    for (uint32_t j = 0; j < n; j++) y[size_t(j) * m + i] = by_rows[size_t(i) * n + j];
  if (want_q) {
    f.q.assign(size_t(m) * m, N::of_int(0));
    for (uint32_t i = 0; i < m; i++) f.q[size_t(i) * m + i] = N::of_int(1);
  }
  auto tolerance = qr_tolerance(y, m, n);
  std::vector<T> diag(n, N::of_int(0));
  Reflection<T> h;
  for (uint32_t k = 0; k < n; k++) {
    interrupt_check();
    if (!qr_reflection(y.data() + size_t(k) * m, k, m, tolerance, &h)) continue;   // nothing new in this column
    f.rank++;
    f.independent.push_back(k);
    diag[k] = h.diag;
    f.reflections++;
    for (uint32_t j = k + 1; j < n; j++) qr_reflect(h, k, m, y.data() + size_t(j) * m);
    // Q = H0 H1 …: each reflection multiplies the product so far from the
    // right, row by row of Q.
    if (want_q)
      for (uint32_t i = 0; i < m; i++) {
        T s = N::of_int(0);
        for (uint32_t l = k; l < m; l++) s = s + f.q[size_t(l) * m + i] * h.v[l];
        T g = (s + s) / h.vnorm2;
        for (uint32_t l = k; l < m; l++) f.q[size_t(l) * m + i] = f.q[size_t(l) * m + i] - g * N::conj(h.v[l]);
      }
  }
  f.r.assign(size_t(n) * n, N::of_int(0));
  for (uint32_t i = 0; i < n; i++) {
    f.r[size_t(i) * n + i] = diag[i];
    for (uint32_t j = i + 1; j < n; j++) f.r[size_t(i) * n + j] = y[size_t(j) * m + i];
  }
  return f;
}

// The first `cols` columns of Q (m × m by columns) as an m × cols matrix by rows.
template <class T> static Pocket* q_columns(const Factors<T>& f, uint32_t cols) {
  std::vector<T> z(size_t(f.m) * cols);
  for (uint32_t i = 0; i < f.m; i++)
    for (uint32_t j = 0; j < cols; j++) z[size_t(i) * cols + j] = f.q[size_t(j) * f.m + i];
  uint32_t shape[2] = {f.m, cols};
  return result_of(z, 2, shape);
}

static Pocket* pair_of(Pocket* first, Pocket* second) {
  LocalRoot a(first, true), b(second, true);
  Pocket* z = new_vector(nested, 2);
  slots_of(z)[0] = addr_of(a.give());
  slots_of(z)[1] = addr_of(b.give());
  return z;
}

template <class T> static Pocket* matrix_service_in(int service, LocalRoot& rw) {
  using N = Num<T>;
  bool want_q = service == 8411 || service == 8417 || service == 8418;
  if (service == 8413 || service == 8414)
    if (rows_of(rw.p()) != cols_of(rw.p())) raise_error(LENGTH_ERROR);
  Factors<T> f = qr_factor<T>(rw.p(), want_q);
  uint32_t rshape[2] = {f.n, f.n};
  switch (service) {
    case 8411: {
      LocalRoot q(q_columns(f, f.n), true);
      Pocket* r = result_of(f.r, 2, rshape);
      return pair_of(q.give(), r);
    }
    case 8412: return result_of(f.r, 2, rshape);
    case 8413:
    case 8414: {
      // Each reflection has determinant ¯1.
      T det = N::of_int(f.reflections % 2 ? -1 : 1);
      for (uint32_t i = 0; i < f.n; i++) det = det * f.r[size_t(i) * f.n + i];
      if (f.rank < f.n) det = N::of_int(0);
      Pocket* d = result_of(std::vector<T>{det}, 0, nullptr);
      if (service == 8413) return d;
      return pair_of(d, make_int_scalar(f.rank));
    }
    case 8415:
    case 8416: {
      if (service == 8415) return make_int_scalar(f.rank);
      LocalRoot rank(make_int_scalar(f.rank), true);
      Pocket* cols = new_vector(int32, uint32_t(f.independent.size()));
      int64_t io = sysvar_int(SV_IO);
      for (size_t i = 0; i < f.independent.size(); i++)
        static_cast<int32_t*>(data_of(cols))[i] = int32_t(f.independent[i] + io);
      narrow_in_place(cols);
      return pair_of(rank.give(), cols);
    }
    case 8417: return q_columns(f, f.m);
    case 8418: return q_columns(f, f.n);
    default: {   // 8419
      double most = 0, least = INFINITY;
      for (uint32_t i = 0; i < f.n; i++) {
        T d = f.r[size_t(i) * f.n + i];
        double x;
        if constexpr (std::is_same_v<T, Dec>) x = std::fabs(decimal_to_double(d.v));
        else x = double(N::mag(d));
        most = std::max(most, x);
        least = std::min(least, x);
      }
      if (f.n == 0) return make_int_scalar(1);
      if (least == 0) raise_error(DOMAIN_ERROR);
      return make_float_scalar(most / least);
    }
  }
}

static Pocket* matrix_service(int service, Pocket* w) {
  LocalRoot rw(w);
  need_numeric(w);
  if (rank_of(w) < 1 || rank_of(w) > 2) raise_error(RANK_ERROR);
  if (service == 8410) return decode_domino(nullptr, rw.p());
  tolerance_load();
  Domain d = domain_of(nullptr, rw.p());
  if (d == DOM_INT) d = sysvar_int(SV_FR) == 1287 ? DOM_DECF : DOM_FLOAT;
  switch (d) {
    case DOM_CMPX: return matrix_service_in<Cmpx>(service, rw);
    case DOM_DECF:
      dec_flags = 0;
      return matrix_service_in<Dec>(service, rw);
    default: return matrix_service_in<double>(service, rw);
  }
}

template <int N> static Pocket* matrix_ibeam(Pocket*, Pocket* w) { return matrix_service(N, w); }

// ================================================================ registration

void decode_register() {
  dyadic_fn[TK_DECODE] = decode_decode;
  dyadic_fn[TK_ENCODE] = decode_encode;
  dyadic_fn[TK_DOMINO] = decode_domino;
  monadic_fn[TK_DOMINO] = domino_monadic;
  ibeam_set(8410, IBV_MONADIC, matrix_ibeam<8410>);
  ibeam_set(8411, IBV_MONADIC, matrix_ibeam<8411>);
  ibeam_set(8412, IBV_MONADIC, matrix_ibeam<8412>);
  ibeam_set(8413, IBV_MONADIC, matrix_ibeam<8413>);
  ibeam_set(8414, IBV_MONADIC, matrix_ibeam<8414>);
  ibeam_set(8415, IBV_MONADIC, matrix_ibeam<8415>);
  ibeam_set(8416, IBV_MONADIC, matrix_ibeam<8416>);
  ibeam_set(8417, IBV_MONADIC, matrix_ibeam<8417>);
  ibeam_set(8418, IBV_MONADIC, matrix_ibeam<8418>);
  ibeam_set(8419, IBV_MONADIC, matrix_ibeam<8419>);
}
