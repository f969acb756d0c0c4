#include "ibeam.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <cmath>
#include <vector>

#include "arith.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "sysvar.h"

enum : int {
  MSG_SELECTION = 5,         // "Invalid I-Beam function selection"
  MSG_NEEDS_LEFT = 23,       // "The function requires a left argument"
  MSG_NO_LEFT = 24,          // "The function does not take a left argument"
  MSG_WITHDRAWN = 60,        // "I-Beam function %d has been withdrawn"
  MSG_UNSUPPORTED = 61,      // "I-Beam function %d is not supported by this interpreter"
  MSG_EDITION = 425,         // "Not supported on 32 bit or Classic Editions"
};

static Pocket* internal_block(int64_t number, Pocket* w);

// ================================================================ the table

namespace {
struct Entry {
  uint32_t number;
  IbeamValence valence;
  IbeamService fn;
};
}  // namespace

// Filled by the registration routines of many modules, in any order; kept
// sorted by number.
static std::vector<Entry>& table() {
  static std::vector<Entry> t;
  return t;
}

void ibeam_set(uint32_t number, IbeamValence valence, IbeamService fn) {
  auto& t = table();
  auto it = std::lower_bound(t.begin(), t.end(), number,
                             [](const Entry& e, uint32_t n) { return e.number < n; });
  if (it != t.end() && it->number == number) {
    it->valence = valence;
    it->fn = fn;
    return;
  }
  t.insert(it, Entry{number, valence, fn});
}

static const Entry* find(int64_t number) {
  if (number < 0 || number > UINT32_MAX) return nullptr;
  auto& t = table();
  auto it = std::lower_bound(t.begin(), t.end(), uint32_t(number),
                             [](const Entry& e, uint32_t n) { return e.number < n; });
  return it != t.end() && it->number == number ? &*it : nullptr;
}

// Numbers that once had a service and have none now.
static constexpr uint32_t withdrawn[] = {101,  155,  685,  701,  1060, 1100, 1113, 2040,
                                         3001, 3007, 3400, 3401, 3402, 3403, 5046};
// Numbers whose services belong to facilities this interpreter does not have.
static constexpr uint32_t unsupported[] = {4000, 4001, 4002, 4007, 4010, 4011, 4012, 4013, 39000};
// Numbers that only another edition serves.
static constexpr uint32_t other_edition[] = {8659, 8666};

template <size_t N>
static bool listed(const uint32_t (&list)[N], int64_t n) {
  return std::find(list, list + N, n) != list + N;
}

Pocket* ibeam_call(int64_t number, Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  if (const Entry* e = find(number)) {
    if (a.p() && e->valence == IBV_MONADIC) raise_error(SYNTAX_ERROR, MSG_NO_LEFT);
    if (!a.p() && e->valence == IBV_DYADIC) raise_error(SYNTAX_ERROR, MSG_NEEDS_LEFT);
    return e->fn(a.p(), w.p());
  }
  if (listed(withdrawn, number)) raise_error(DOMAIN_ERROR, MSG_WITHDRAWN, {ErrorArg(number)});
  if (listed(unsupported, number)) raise_error(DOMAIN_ERROR, MSG_UNSUPPORTED, {ErrorArg(number)});
  if (listed(other_edition, number)) raise_error(NONCE_ERROR, MSG_EDITION);
  // The block of internal services answers for itself (without a message).
  if (number >= 9000 && number <= 9999) return internal_block(number, w.p());
  raise_error(DOMAIN_ERROR, MSG_SELECTION);
}


// ================================================================ argument helpers

// The elements of a simple numeric array as doubles; DOMAIN ERROR (with the
// message given) for characters, nested arrays and objects.
static std::vector<double> numbers_of(Pocket* w_in, int msgid = 0) {
  if (!w_in || !is_array(w_in) || kind_of(w_in) != KIND_SIMPLE ||
      (eltype_desc[eltype_of(w_in)].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR, msgid);
  LocalRoot w(w_in);
  uint32_t n = count_of(w.p());
  std::vector<double> v(n);
  Cursor c;
  cursor_open(&c, &w);
  cursor_set_target(&c, float64);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    v[i] = c.as_double();
  }
  w.cursor = nullptr;
  return v;
}

static bool is_integral(double d) { return d == std::nearbyint(d) && std::fabs(d) <= 9e15; }

// One integer: LENGTH ERROR for more or fewer elements, DOMAIN ERROR for a
// non-integer (both with the message given).
static int64_t single_integer(Pocket* w, int msgid = 0) {
  std::vector<double> v = numbers_of(w, msgid);
  if (v.size() != 1) raise_error(LENGTH_ERROR, msgid);
  if (!is_integral(v[0])) raise_error(DOMAIN_ERROR, msgid);
  return static_cast<int64_t>(v[0]);
}

static Pocket* number_result(double d) {
  if (is_integral(d) && std::fabs(d) < 2147483648.0) return make_int_scalar(static_cast<int64_t>(d));
  return make_float_scalar(d);
}


// ================================================================ small services

// 102: the reference count of the argument, the call's own references included.
static Pocket* reference_count(Pocket*, Pocket* w) {
  return number_result(static_cast<double>(w->refc));
}

// 210, 211: the high-resolution counter and its frequency.
static Pocket* counter_value(Pocket*, Pocket*) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return make_float_scalar(double(ts.tv_sec) * 1e9 + double(ts.tv_nsec));
}
static Pocket* counter_frequency(Pocket*, Pocket*) { return make_int_scalar(1000000000); }

// 1111: the number of threads of the parallel engine; ⍬ asks for the number
// of processors, changing nothing.
static Pocket* parallel_threads(Pocket*, Pocket* w) {
  if (is_array(w) && count_of(w) == 0 && kind_of(w) == KIND_SIMPLE) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return make_int_scalar(cpus < 1 ? 1 : cpus);
  }
  int64_t n = single_integer(w);
  if (n < 1) raise_error(DOMAIN_ERROR);
  int before = scalar_parallel_threads();
  scalar_parallel_set(static_cast<int>(std::min<int64_t>(n, 1 << 20)), scalar_parallel_min());
  return make_int_scalar(before);
}

// 1112: the smallest element count that runs in parallel.
static Pocket* parallel_minimum(Pocket*, Pocket* w) {
  int64_t n = single_integer(w);
  if (n < 1) raise_error(DOMAIN_ERROR);
  int64_t before = scalar_parallel_min();
  scalar_parallel_set(scalar_parallel_threads(), n);
  return number_result(double(before));
}

// 2033: a boolean switch (0 or 1 sets it, any other integer leaves it);
// 2328: an integer setting. Both return the value they had.
static int64_t switch_2033 = 0;
static int64_t setting_2328 = 0;
static Pocket* boolean_switch(Pocket*, Pocket* w) {
  int64_t n = single_integer(w);
  int64_t before = switch_2033;
  if (n == 0 || n == 1) switch_2033 = n;
  return make_int_scalar(before);
}
static Pocket* integer_setting(Pocket*, Pocket* w) {
  int64_t n = single_integer(w);
  int64_t before = setting_2328;
  setting_2328 = n;
  return number_result(double(before));
}

// 10: an internal numeric setting kept within 2 … 34 (¯1 kept as it is).
static int64_t setting_10 = 16;
static Pocket* bounded_setting(Pocket*, Pocket* w) {
  int64_t n = single_integer(w);
  int64_t before = setting_10;
  setting_10 = n == -1 ? -1 : n < 2 ? 2 : n > 33 ? 34 : n;
  return make_int_scalar(before);
}

// 3322: nothing, and no result.
static Pocket* nothing(Pocket*, Pocket*) { return nullptr; }

// 7357: the argument unchanged, or with a left argument their catenation.
static Pocket* identity_or_catenate(Pocket* a, Pocket* w) {
  if (a) return dyadic_fn[TK_COMMA](a, w);
  take_ref(w);
  return w;
}

// 1215: a scalar as (numerator, denominator), approximated within ⎕CT.
static Pocket* fraction(Pocket*, Pocket* w) {
  if (!is_array(w)) raise_error(DOMAIN_ERROR);
  if (rank_of(w) != 0) raise_error(RANK_ERROR);
  double x = numbers_of(w)[0];
  if (!std::isfinite(x)) raise_error(DOMAIN_ERROR);
  double num = x, den = 1;
  if (!is_integral(x)) {
    double ct = sysvar_ct();
    // Continued fraction convergents until the quotient is tolerantly equal.
    double h0 = 1, h1 = 0, k0 = 0, k1 = 1, r = x;
    for (int i = 0; i < 64; i++) {
      double a = std::floor(r);
      double h = a * h0 + h1, k = a * k0 + k1;
      h1 = h0, h0 = h, k1 = k0, k0 = k;
      if (std::fabs(h / k - x) <= ct * std::fabs(x) || r == a) break;
      r = 1 / (r - a);
      if (!std::isfinite(r)) break;
    }
    num = h0, den = k0;
    if (den < 0) num = -num, den = -den;
  }
  Pocket* z = new_vector(float64, 2);
  double d[2] = {num, den};
  std::memcpy(data_of(z), d, 16);
  return z;
}

// The block of internal services 9000-9999: 9055 and 9302-9314 do nothing,
// 9400 sets a switch from the shared scalar 0 or 1, 9079 is not built.
static int internal_switch_9400 = 0;
static Pocket* internal_block(int64_t number, Pocket* w) {
  if (number == 9055 || (number >= 9302 && number <= 9314)) return nullptr;
  if (number == 9079) raise_error(NONCE_ERROR);
  if (number == 9400) {
    if (w == perm_zero()) internal_switch_9400 = 0;
    else if (w == perm_one()) internal_switch_9400 = 1;
    else raise_error(DOMAIN_ERROR);
    return nullptr;
  }
  raise_error(DOMAIN_ERROR);
}

// ================================================================ the operator

// The service number of N⌶: an array operand of one simple numeric element
// holding an integer, checked in that order.
static int64_t service_number(Addr operand) {
  if (!is_pocket_ref(operand) || !is_array(pk(operand))) raise_error(SYNTAX_ERROR, MSG_SELECTION);
  LocalRoot n(pk(operand));
  if (count_of(n.p()) != 1) raise_error(LENGTH_ERROR, MSG_SELECTION);
  ElType t = eltype_of(n.p());
  if (kind_of(n.p()) != KIND_SIMPLE || (eltype_desc[t].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR, MSG_SELECTION);
  Cursor c;
  cursor_open(&c, &n);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  double d = c.as_double();
  n.cursor = nullptr;
  if (!(d == std::nearbyint(d)) || std::fabs(d) > 9e15) raise_error(DOMAIN_ERROR, MSG_SELECTION);
  return static_cast<int64_t>(d);
}

static Pocket* ibeam_operator(Pocket* d, Pocket* a, Pocket* w) {
  Addr operand = words(d)[3];   // the derived function's left operand
  if (operand == 0) raise_error(SYNTAX_ERROR, MSG_SELECTION);
  LocalRoot ra(a), rw(w);
  int64_t number = service_number(operand);
  return ibeam_call(number, ra.p(), rw.p());
}

// ================================================================ registration

void ibeam_register() {
  operator_fn[TK_IBEAM] = ibeam_operator;
  ibeam_set(10, IBV_AMBIVALENT, bounded_setting);
  ibeam_set(102, IBV_MONADIC, reference_count);
  ibeam_set(210, IBV_MONADIC, counter_value);
  ibeam_set(211, IBV_MONADIC, counter_frequency);
  ibeam_set(1111, IBV_MONADIC, parallel_threads);
  ibeam_set(1112, IBV_MONADIC, parallel_minimum);
  ibeam_set(1215, IBV_MONADIC, fraction);
  ibeam_set(2033, IBV_AMBIVALENT, boolean_switch);
  ibeam_set(2328, IBV_AMBIVALENT, integer_setting);
  ibeam_set(3322, IBV_MONADIC, nothing);
  ibeam_set(7357, IBV_AMBIVALENT, identity_or_catenate);
}
