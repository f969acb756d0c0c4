#include "ibeam.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <ctime>
#include <cmath>
#include <vector>

#include "aplfun.h"
#include "arith.h"
#include "config.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "random.h"
#include "scan.h"
#include "sesloop.h"
#include "space.h"
#include "stack.h"
#include "startup.h"
#include "symbol.h"
#include "sysvar.h"
#include "textcodec.h"
#include "wscheck.h"

enum : int {
  MSG_LEFT = 41,             // "Invalid left argument"
  MSG_SELECTION = 5,         // "Invalid I-Beam function selection"
  MSG_NEEDS_LEFT = 23,       // "The function requires a left argument"
  MSG_NO_LEFT = 24,          // "The function does not take a left argument"
  MSG_WITHDRAWN = 60,        // "I-Beam function %d has been withdrawn"
  MSG_UNSUPPORTED = 61,      // "I-Beam function %d is not supported by this interpreter"
  MSG_EDITION = 425,         // "Not supported on 32 bit or Classic Editions"
};

static Pocket* internal_block(int64_t number, Pocket* a, Pocket* w);
static Pocket* inverted_index_of(Pocket* a, Pocket* w);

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
    if (!e->fn) raise_error(DOMAIN_ERROR, MSG_UNSUPPORTED, {ErrorArg(number)});
    return e->fn(a.p(), w.p());
  }
  if (listed(withdrawn, number)) raise_error(DOMAIN_ERROR, MSG_WITHDRAWN, {ErrorArg(number)});
  if (listed(unsupported, number)) raise_error(DOMAIN_ERROR, MSG_UNSUPPORTED, {ErrorArg(number)});
  if (listed(other_edition, number)) raise_error(NONCE_ERROR, MSG_EDITION);
  // The block of internal services answers for itself (without a message).
  if (number >= 9000 && number <= 9999) return internal_block(number, a.p(), w.p());
  raise_error(DOMAIN_ERROR, MSG_SELECTION);
}


// ================================================================ argument helpers

static bool is_integral(double d) { return d == std::nearbyint(d) && std::fabs(d) <= 9e15; }

// One integer: LENGTH ERROR for more or fewer elements, DOMAIN ERROR for a
// non-integer (both with the message given).
static int64_t single_integer(Pocket* w, int msgid = 0) {
  std::vector<double> v = pocket_numbers(w, msgid);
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
  double x = pocket_numbers(w)[0];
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
// 9400 sets a switch from the shared scalar 0 or 1, 9079 is not built;
// 9200-9202, 9210-9212, 9220-9222 and 9230-9232 are the engine of 8 (its
// two mode parameters select nothing different here); 9180-9185 the search
// and sort engine of ⍋ ⍒ ⍳ ∊ ∪ ∩.
static int internal_switch_9400 = 0;
static Pocket* internal_block(int64_t number, Pocket* a, Pocket* w) {
  if (number == 9055 || (number >= 9302 && number <= 9314)) return nullptr;
  if (number >= 9180 && number <= 9185) {
    // The search and sort engine under the primitives that use it, monadic
    // or dyadic as they are called: ⍋ ⍒ ⍳ ∊ ∪ ∩.
    static const uint8_t primitive[] = {TK_GRADE_UP, TK_GRADE_DOWN, TK_IOTA, TK_EPSILON, TK_UNION, TK_INTERSECTION};
    uint8_t t = primitive[number - 9180];
    if (a) {
      if (!dyadic_fn[t]) raise_error(SYNTAX_ERROR, MSG_NO_LEFT);
      return dyadic_fn[t](a, w);
    }
    if (!monadic_fn[t]) raise_error(SYNTAX_ERROR, MSG_NEEDS_LEFT);
    return monadic_fn[t](w);
  }
  if (number >= 9200 && number <= 9232 && number % 10 <= 2) {
    if (!a) raise_error(SYNTAX_ERROR, MSG_NEEDS_LEFT);
    return inverted_index_of(a, w);
  }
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

// ================================================================ services written in APL

// 667: the prime factors of n, in ascending order with repeats.
static const char32_t* const PRIME_FACTORS =
    U"{⎕IO←1 ⋄ n←⍵ ⋄ n<2:⍬ ⋄ r←⌊n*÷2 ⋄ c←(c≤r)/c←2,1+2×⍳⌊r÷2 ⋄ d←(0=c|n)/c ⋄ p←(1=+⌿0=d∘.|d)/d"
    U" ⋄ f←{0≠⍵|⍺:⍬ ⋄ ⍵,(⍺÷⍵)∇⍵} ⋄ q←n÷×/z←∊n∘f¨p ⋄ z,(q>1)/q}";

// 666: a defined function as program text, one quoted line of code each
// with its comment after "//", inside MAGIC( … ); a left argument other than
// 0 names a new file that receives the text in UTF-8.
static const char32_t* const PROGRAM_TEXT =
    U"{⎕IO←1 ⋄ ⎕ML←1 ⋄ 3≠⌊⎕NC ⍵:⎕SIGNAL 11 ⋄ t←{(-+/∧\\⌽⍵=' ')↓⍵} ⋄ c←t¨↓⎕CR ⍵"
    U" ⋄ k←{((~≠\\⍵='''')∧⍵='⍝')⍳1}¨c ⋄ n←k↓¨c ⋄ c←t¨(k-1)↑¨c ⋄ d←'{'=⊃(⊃c)~' '"
    U" ⋄ c←c,¨(d∧(⍳≢c)<≢c)/¨⊂,'⋄' ⋄ e←{∊{⍵∊'\"\\':'\\',⍵ ⋄ ,⍵}¨⍵}¨c"
    U" ⋄ l←{'    \"',(⊃⍵),'\"',{0=≢⍵:'' ⋄ ' //',⍵}⊃⌽⍵}¨↓⍉↑e n"
    U" ⋄ z←⊃{⍺,(⎕UCS 10),⍵}/(⊂'MAGIC('),l,⊂');' ⋄ 0≡⍺:z"
    U" ⋄ ⎕NEXISTS ⍺:'File Exists'⎕SIGNAL 22 ⋄ b←'UTF-8'⎕UCS z ⋄ h←⍺ ⎕NCREATE 0"
    U" ⋄ x←b ⎕NAPPEND h 83 ⋄ x←⎕NUNTIE h ⋄ (⍕≢b),' bytes written'}";

// 180 with the name of a monadic function: the function applied to the name
// of every object of the workspace, the results collected; 180⌶ of anything
// else gives those names.
constexpr int64_t OBJECT_WALK = 180;
static const char32_t* const OBJECT_WALK_TEXT = U"{(⍎⍵)¨(180⌶)⍬}";

// The number of an operand without raising: -1 when it is not one.
static int64_t quiet_number(Addr operand) {
  if (!is_pocket_ref(operand) || !is_array(pk(operand))) return -1;
  Pocket* n = pk(operand);
  if (kind_of(n) != KIND_SIMPLE || count_of(n) != 1) return -1;
  switch (eltype_of(n)) {
    case int8: return *static_cast<int8_t*>(data_of(n));
    case int16: return *static_cast<int16_t*>(data_of(n));
    case int32: return *static_cast<int32_t*>(data_of(n));
    default: return -1;
  }
}

bool ibeam_runs_apl(Addr operand) {
  int64_t n = quiet_number(operand);
  return n == 85 || n == 666 || n == 667 || n == OBJECT_WALK;
}

static Pocket* text_vector(const std::u32string& t) {
  Pocket* z = new_vector(wchar32, uint32_t(t.size()));
  std::copy(t.begin(), t.end(), static_cast<char32_t*>(data_of(z)));
  narrow_in_place(z);
  return z;
}

// A vector of character vectors; ⍬ when there are none.
static Pocket* text_list(const std::vector<std::u32string>& texts) {
  if (texts.empty()) {
    Pocket* z = perm_empty_num();
    take_ref(z);
    return z;
  }
  LocalRoot z(new_vector(nested, uint32_t(texts.size())), true);
  for (size_t i = 0; i < texts.size(); i++) slots_of(z.p())[i] = addr_of(text_vector(texts[i]));
  return z.give();
}

// A simple character vector (or scalar) as text; DOMAIN ERROR otherwise.
static std::u32string text_of(Pocket* w_in) {
  if (!w_in || !is_array(w_in) || kind_of(w_in) != KIND_SIMPLE || rank_of(w_in) > 1 ||
      !(eltype_desc[eltype_of(w_in)].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR);
  LocalRoot w(w_in);
  std::u32string t;
  Cursor c;
  cursor_open(&c, &w);
  for (uint32_t k = 0; k < count_of(w.p()); k++) {
    cursor_next(&c);
    t.push_back(c.as_char());
  }
  w.cursor = nullptr;
  return t;
}

static std::u32string quoted(const std::u32string& t) {
  std::u32string q = U"'";
  for (char32_t c : t) {
    q.push_back(c);
    if (c == U'\'') q.push_back(c);
  }
  return q + U"'";
}

Pocket* ibeam_apl_text(Addr operand, Pocket* a_in, Pocket* w_in, bool* need_value) {
  LocalRoot a(a_in), w(w_in);
  int64_t number = service_number(operand);
  *need_value = false;
  switch (number) {
    case 85: {
      if (!a.p()) raise_error(SYNTAX_ERROR, MSG_NEEDS_LEFT);
      int64_t b = single_integer(a.p());
      if (b != 0 && b != 1) raise_error(DOMAIN_ERROR);
      *need_value = b == 0;
      take_ref(w.p());
      return w.p();
    }
    case 667: {
      if (a.p()) raise_error(SYNTAX_ERROR, MSG_NO_LEFT);
      int64_t n = single_integer(w.p());
      if (n < 0 || n > (int64_t(1) << 53)) raise_error(DOMAIN_ERROR);
      std::string digits = std::to_string(n);
      *need_value = true;
      return text_vector(PRIME_FACTORS + std::u32string(U" ") + std::u32string(digits.begin(), digits.end()));
    }
    case 666: {
      std::u32string left = a.p() ? quoted(text_of(a.p())) : U"0";
      std::u32string name = quoted(text_of(w.p()));
      *need_value = true;
      return text_vector(left + U" " + PROGRAM_TEXT + U" " + name);
    }
    case OBJECT_WALK: {
      if (a.p()) raise_error(SYNTAX_ERROR, MSG_NO_LEFT);
      Pocket* f = w.p();
      bool named = is_array(f) && kind_of(f) == KIND_SIMPLE && rank_of(f) <= 1 && count_of(f) &&
                   (eltype_desc[eltype_of(f)].flags & EF_CHAR);
      if (!named) return nullptr;
      *need_value = true;
      return text_vector(OBJECT_WALK_TEXT + std::u32string(U" ") + quoted(text_of(f)));
    }
    default:
      return nullptr;
  }
}

Pocket* ibeam_apply_operand(Addr operand, Pocket* a, Pocket* w) {
  LocalRoot ra(a), rw(w);
  int64_t number = service_number(operand);
  return ibeam_call(number, ra.p(), rw.p());
}

// The APL services reached without the executor (from native code).
static Pocket* needs_executor(Pocket*, Pocket*) { raise_error(NONCE_ERROR); }

// ================================================================ generators, build facts

// 16807: selects random number generator 0, 1 or 2; the one in use before.
static Pocket* select_generator(Pocket*, Pocket* w) {
  constexpr int MSG_GENERATOR = 21;   // "Invalid random number generator selected"
  std::vector<double> v = pocket_numbers(w, MSG_GENERATOR);
  if (v.size() != 1) raise_error(LENGTH_ERROR, MSG_GENERATOR);
  if (!is_integral(v[0]) || v[0] < 0 || v[0] > 2) raise_error(DOMAIN_ERROR, MSG_GENERATOR);
  return make_int_scalar(random_select_generator(int(v[0])));
}

// Assigns value (consumed) to name in the namespace body.
static void put_value(Pocket* body_in, const std::u32string& name, Pocket* value, uint32_t cls) {
  LocalRoot v(value, true), body(body_in);
  Pocket* s = sym_find_in(body.p(), name.data(), uint32_t(name.size()), wchar32, sym_create_standard);
  sym_assign(s, addr_of(v.give()), cls);
}

static void put_text(Pocket* body, const std::u32string& name, const std::string& text) {
  put_value(body, name, text_vector(std::u32string(text.begin(), text.end())), NC_VARIABLE);
}

// A new child namespace of body named name; its body.
static Pocket* put_child(Pocket* body_in, const std::u32string& name) {
  LocalRoot body(body_in);
  LocalRoot s(sym_find_in(body.p(), name.data(), uint32_t(name.size()), wchar32, sym_create_standard));
  LocalRoot r(ns_new(body.p(), s.p()), true);
  take_ref(r.p());
  sym_assign(s.p(), r.a, NC_NAMESPACE);
  return ns_body(r.a);
}

// 4074: the build and the running process, as a new namespace; the bits of
// the argument choose BuildFor (1) and RunningOn (2).
static Pocket* build_description(Pocket*, Pocket* w) {
  constexpr int MSG_SINGLE = 32, MSG_POSITIVE = 33;
  std::vector<double> v = pocket_numbers(w, MSG_SINGLE);
  if (v.size() != 1) raise_error(LENGTH_ERROR, MSG_SINGLE);
  if (v[0] < 0) raise_error(DOMAIN_ERROR, MSG_POSITIVE);
  if (!is_integral(v[0])) raise_error(DOMAIN_ERROR);
  int64_t bits = int64_t(v[0]);
  LocalRoot z(ns_new(sym_current_ns(), nullptr), true);
  if (bits & 1) {
    LocalRoot b(put_child(ns_body(z.a), U"BuildFor"));
    put_value(b.p(), U"Bits", make_int_scalar(int(sizeof(void*) * 8)), NC_VARIABLE);
    put_text(b.p(), U"Genre", "Linux");
    put_text(b.p(), U"Generic", "Unix");
    put_text(b.p(), U"CharSet", "Unicode");
    LocalRoot f(put_child(b.p(), U"Features"));
    put_value(f.p(), U"OLE", make_int_scalar(0), NC_VARIABLE);
    {
      LocalRoot item(text_vector(U"HAS_OUTLINING"), true);
      Pocket* list = new_vector(nested, 1);
      slots_of(list)[0] = addr_of(item.give());
      put_value(b.p(), U"Fstrings", list, NC_VARIABLE);
    }
    LocalRoot h(put_child(b.p(), U"Hardware"));
    utsname u{};
    uname(&u);
    put_text(h.p(), U"Genre", u.machine);
    put_text(h.p(), U"Specific", "non-specific");
    uint16_t probe = 1;
    put_text(b.p(), U"Endian", *reinterpret_cast<uint8_t*>(&probe) ? "Little" : "Big");
  }
  if (bits & 2) {
    LocalRoot r(put_child(ns_body(z.a), U"RunningOn"));
    put_text(r.p(), U"Pid", std::to_string(getpid()));
    put_text(r.p(), U"PPid", std::to_string(getppid()));
    put_text(r.p(), U"Uid", std::to_string(getuid()));
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    put_text(r.p(), U"Executable", n > 0 ? std::string(exe, size_t(n)) : std::string());
    put_text(r.p(), U"Null", "/dev/null");
  }
  return z.give();
}

// 700: a flag of a namespace, returned, and set from a left argument of 0
// or 1; 900: an interpreter mode flag.
static int mode_flag_900 = 0;
static Pocket* namespace_flag(Pocket* a, Pocket* w) {
  Pocket* body = ns_body(is_array(w) && eltype_of(w) == nested && rank_of(w) == 0 ? slots_of(w)[0] : addr_of(w));
  if (!body) raise_error(DOMAIN_ERROR);
  uint32_t* flags = &frame_plain(body)[NSP_FLAGS];
  constexpr uint32_t NSF_MARKED = 1u << 16;
  bool before = *flags & NSF_MARKED;
  if (a) {
    int64_t b = single_integer(a);
    if (b != 0 && b != 1) raise_error(DOMAIN_ERROR);
    *flags = b ? *flags | NSF_MARKED : *flags & ~NSF_MARKED;
  }
  return make_int_scalar(before);
}
static Pocket* mode_flag(Pocket* a, Pocket*) {
  int before = mode_flag_900;
  if (a) {
    int64_t b = single_integer(a);
    if (b != 0 && b != 1) raise_error(DOMAIN_ERROR);
    mode_flag_900 = int(b);
  }
  return make_int_scalar(before);
}

// ================================================================ memory statistics

// 2000: one number per code about the workspace: 0 compactions, 1 pockets
// reclaimed by the allocator's scan, 2 bytes in use, 3 free bytes below the
// top, 4 bytes reserved, 9 free blocks, 10 pockets in use, 12 bytes in use,
// 13 bytes between the base and the top, 14 bytes committed, 15 bytes
// reserved, 16 free bytes above the top; the other codes ¯1. No setting can
// be changed: a left argument of the right length is NONCE ERROR.
static Pocket* memory_statistics(Pocket* a, Pocket* w) {
  if (!is_array(w)) raise_error(DOMAIN_ERROR);
  if (rank_of(w) > 1) raise_error(RANK_ERROR);
  std::vector<double> codes = pocket_numbers(w);
  for (double c : codes)
    if (!is_integral(c) || c < 0) raise_error(DOMAIN_ERROR);
  if (a) {
    if (!is_array(a)) raise_error(DOMAIN_ERROR);
    uint32_t n = count_of(a);
    if (n != 1 && n != codes.size()) raise_error(LENGTH_ERROR);
    raise_error(NONCE_ERROR);
  }
  const Heap* h = &heaps[HEAP_MAIN];
  uint64_t pockets = 0, used = 0, free_blocks = 0, free_words = 0;
  for (Addr p = h->base; p < h->top;) {
    int32_t l = static_cast<int32_t>(words(pk(p))[0]);
    if (l < 0) {
      pockets++;
      used += uint32_t(-l);
    } else {
      free_blocks++;
      free_words += uint32_t(l);
    }
    p += 4 * uint32_t(l < 0 ? -l : l);
  }
  auto value = [&](int64_t code) -> double {
    switch (code) {
      case 0: return double(heap_stats.compactions);
      case 1: return double(heap_stats.reclaimed);
      case 2: case 12: return 4.0 * double(used);
      case 3: return 4.0 * double(free_words);
      case 4: case 15: return double(h->limit - h->base);
      case 9: return double(free_blocks);
      case 10: return double(pockets);
      case 13: return double(h->top - h->base);
      case 14: return double(h->committed - h->base);
      case 16: return double(h->limit - h->top);
      default: return -1;
    }
  };
  uint32_t r = rank_of(w);
  Pocket* z = r ? new_vector(float64, uint32_t(codes.size())) : new_scalar(float64);
  double* d = static_cast<double*>(data_of(z));
  for (size_t k = 0; k < codes.size(); k++) d[k] = value(int64_t(codes[k]));
  return z;
}

// ================================================================ services of this interpreter's own choosing

// 8: index-of between inverted tables (a table held as a vector of columns,
// each column one item per row). Each row of the right table is looked for
// among the rows of the left: the result has one index per right row, 1+
// the left row count (in ⎕IO) where there is none. Columns compare as ⍳
// compares them: each column's items are first turned into the index of
// their first match in the left column, and rows then compare as vectors of
// those indices.
static Pocket* inverted_index_of(Pocket* a, Pocket* w) {
  auto columns = [](Pocket* t) {
    if (!is_array(t) || eltype_of(t) != nested || rank_of(t) != 1) raise_error(DOMAIN_ERROR);
    uint32_t k = count_of(t);
    if (k == 0) raise_error(LENGTH_ERROR);
    uint32_t rows = 0;
    for (uint32_t c = 0; c < k; c++) {
      Pocket* col = pk(slots_of(t)[c]);
      if (!is_array(col)) raise_error(DOMAIN_ERROR);
      if (rank_of(col) == 0) raise_error(RANK_ERROR);
      if (c == 0) rows = shape_of(col)[0];
      else if (shape_of(col)[0] != rows) raise_error(LENGTH_ERROR);
    }
    return rows;
  };
  LocalRoot ra(a), rw(w);
  uint32_t na = columns(a), nw = columns(w);
  uint32_t k = count_of(a);
  if (count_of(w) != k) raise_error(LENGTH_ERROR);
  int64_t io = sysvar_int(SV_IO);
  // ids[c][i]: the first left row of column c whose item matches item i.
  auto positions = [&](uint32_t c, Pocket* of, uint32_t n) {
    LocalRoot col(pk(slots_of(ra.p())[c]));
    LocalRoot z(dyadic_fn[TK_IOTA](col.p(), pk(slots_of(of)[c])), true);
    std::vector<double> v = pocket_numbers(z.p());
    std::vector<uint32_t> r(n);
    for (uint32_t i = 0; i < n; i++) r[i] = uint32_t(v[i] - double(io));
    return r;
  };
  std::vector<std::vector<uint32_t>> left(k), right(k);
  for (uint32_t c = 0; c < k; c++) {
    left[c] = positions(c, ra.p(), na);
    right[c] = positions(c, rw.p(), nw);
  }
  auto row_hash = [&](const std::vector<std::vector<uint32_t>>& ids, uint32_t i) {
    uint64_t h = 0x9E3779B97F4A7C15ull;
    for (uint32_t c = 0; c < k; c++) h = (h ^ ids[c][i]) * 0x100000001B3ull;
    return h;
  };
  std::unordered_multimap<uint64_t, uint32_t> rows;
  rows.reserve(na);
  for (uint32_t i = 0; i < na; i++) rows.emplace(row_hash(left, i), i);
  Pocket* z = new_vector(float64, nw);
  double* d = static_cast<double*>(data_of(z));
  for (uint32_t j = 0; j < nw; j++) {
    uint32_t best = na;
    auto [from, to] = rows.equal_range(row_hash(right, j));
    for (auto it = from; it != to; ++it) {
      uint32_t i = it->second;
      bool same = i < best;
      for (uint32_t c = 0; c < k && same; c++) same = left[c][i] == right[c][j];
      if (same) best = i;
    }
    d[j] = double(best) + double(io);
  }
  narrow_in_place(z);
  return z;
}

// 16: the internal form of an array in hexadecimal: one row per pocket word
// (length word, reference count, type word, shape, data); a left argument
// gives the words per row (1 to 16, default 1).
static Pocket* hex_view(Pocket* a, Pocket* w) {
  int64_t per = a ? single_integer(a, MSG_LEFT) : 1;
  if (per < 1 || per > 16) raise_error(DOMAIN_ERROR, MSG_LEFT);
  LocalRoot rw(w);
  uint32_t n = size_of(rw.p());
  uint32_t rows = uint32_t((n + uint32_t(per) - 1) / uint32_t(per));
  uint32_t cols = uint32_t(per) * 9 - 1;
  LocalRoot z(new_matrix(wchar8, rows, cols), true);
  uint8_t* out = static_cast<uint8_t*>(data_of(z.p()));
  std::memset(out, ' ', size_t(rows) * cols);
  const uint32_t* src = words(rw.p());
  for (uint32_t i = 0; i < n; i++) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", src[i]);
    std::memcpy(out + size_t(i / uint32_t(per)) * cols + (i % uint32_t(per)) * 9, buf, 8);
  }
  return z.give();
}

// 2034: the internal form as numbers: the pocket's words as integers.
static Pocket* internal_words(Pocket*, Pocket* w) {
  LocalRoot rw(w);
  uint32_t n = size_of(rw.p());
  Pocket* z = new_vector(float64, n);
  const uint32_t* src = words(rw.p());
  double* d = static_cast<double*>(data_of(z));
  for (uint32_t i = 0; i < n; i++) d[i] = double(src[i]);
  d[0] = double(int32_t(src[0]));   // the length word is negative while in use
  narrow_in_place(z);
  return z;
}

// 4070: the folder of this user's own files (where velmor.ini lives), with a
// trailing "/"; empty when the user has no home.
static Pocket* user_folder(Pocket* a, Pocket*) {
  if (a) raise_error(DOMAIN_ERROR, MSG_LEFT);
  std::string path = config_store_default_path(param_getenv("XDG_CONFIG_HOME"), param_getenv("HOME"));
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::u32string t;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(dir.data());
  const uint8_t* end = p + dir.size();
  while (p < end) t.push_back(char32_t(text_utf8_next(p, end)));
  return text_vector(t);
}

// Settings that keep a number and give back the one they had: 2400 any
// integer, 2401 0 or 1, 5977 any integer, 8835 any integer; 2041 a pair,
// whose item 1 or 2 the right argument chooses (a left argument sets it).
namespace {
struct Setting {
  int64_t value;
  bool boolean;
};
}  // namespace
static Setting setting_2400{0, false}, setting_2401{0, true}, setting_5977{0, false}, setting_8835{0, false};
static int64_t pair_2041[2] = {0, 0};

static Pocket* swap_setting(Setting& s, Pocket* w) {
  int64_t n = single_integer(w);
  if (s.boolean && n != 0 && n != 1) raise_error(DOMAIN_ERROR);
  int64_t before = s.value;
  s.value = n;
  return number_result(double(before));
}
static Pocket* setting_2400_fn(Pocket*, Pocket* w) { return swap_setting(setting_2400, w); }
static Pocket* setting_2401_fn(Pocket*, Pocket* w) { return swap_setting(setting_2401, w); }
static Pocket* setting_5977_fn(Pocket*, Pocket* w) { return swap_setting(setting_5977, w); }
static Pocket* setting_8835_fn(Pocket* a, Pocket* w) {
  if (!a) return number_result(double(setting_8835.value));
  int64_t before = setting_8835.value;
  setting_8835.value = single_integer(a, MSG_LEFT);
  single_integer(w);
  return number_result(double(before));
}
static Pocket* pair_2041_fn(Pocket* a, Pocket* w) {
  int64_t k = single_integer(w);
  if (k != 1 && k != 2) raise_error(DOMAIN_ERROR);
  int64_t before = pair_2041[k - 1];
  if (a) pair_2041[k - 1] = single_integer(a, MSG_LEFT);
  return number_result(double(before));
}

// 2002: checks the workspace's integrity (a damaged workspace stops the
// session with the system error and its dump); 1 when it is sound.
static Pocket* check_workspace(Pocket*, Pocket*) {
  ws_verify(0);
  return make_int_scalar(1);
}


// ================================================================ workspace walks and reports

namespace {
// Pockets and bytes of the main heap by kind (16 rows) and, for arrays, by
// element type.
struct Census {
  uint64_t kind_count[16] = {}, kind_bytes[16] = {};
  uint64_t type_count[ELTYPE_COUNT] = {}, type_bytes[ELTYPE_COUNT] = {};
  uint64_t free_blocks = 0, free_bytes = 0;
};
}  // namespace

static Census take_census() {
  Census c;
  const Heap* h = &heaps[HEAP_MAIN];
  for (Addr a = h->base; a < h->top;) {
    Pocket* p = pk(a);
    int32_t l = static_cast<int32_t>(words(p)[0]);
    uint64_t bytes = 4ull * uint32_t(l < 0 ? -l : l);
    if (l < 0) {
      uint32_t k = kind_of(p);
      c.kind_count[k]++;
      c.kind_bytes[k] += bytes;
      if (is_array(p)) {
        c.type_count[eltype_of(p)]++;
        c.type_bytes[eltype_of(p)] += bytes;
      }
    } else {
      c.free_blocks++;
      c.free_bytes += bytes;
    }
    a += Addr(bytes);
  }
  return c;
}

// An n×3 matrix of (code, pockets, bytes), one row per code.
static Pocket* census_matrix(const uint64_t* count, const uint64_t* bytes, uint32_t n) {
  Pocket* z = new_matrix(float64, n, 3);
  double* d = static_cast<double*>(data_of(z));
  for (uint32_t i = 0; i < n; i++) {
    d[3 * i] = i;
    d[3 * i + 1] = double(count[i]);
    d[3 * i + 2] = double(bytes[i]);
  }
  narrow_in_place(z);
  return z;
}

// 127: the pockets of the workspace by kind; 1400: its arrays by element type.
static Pocket* kind_census(Pocket*, Pocket*) {
  Census c = take_census();
  return census_matrix(c.kind_count, c.kind_bytes, 16);
}
static Pocket* type_census(Pocket*, Pocket*) {
  Census c = take_census();
  return census_matrix(c.type_count, c.type_bytes, ELTYPE_COUNT);
}

// 10000: one of the interpreter's permanent arrays by number (0 the
// alphabet, 1 the digits, 2 the blank).
static Pocket* permanent_array(Pocket*, Pocket* w) {
  int64_t i = single_integer(w);
  if (i < 0 || i >= CONST_COUNT) raise_error(DOMAIN_ERROR);
  Pocket* z = perm_constant(int(i));
  take_ref(z);
  return z;
}

// 200: what an array is made of: the number of pockets and their bytes, an
// item held several times counted once.
static Pocket* collection_size(Pocket*, Pocket* w) {
  std::vector<Addr> todo{addr_of(w)};
  std::unordered_map<Addr, bool> seen{{addr_of(w), true}};
  uint64_t pockets = 0, bytes = 0;
  while (!todo.empty()) {
    Pocket* p = pk(todo.back());
    todo.pop_back();
    pockets++;
    bytes += 4ull * size_of(p);
    if (!is_array(p) || eltype_of(p) != nested) continue;
    uint32_t n = std::max<uint32_t>(count_of(p), 1);
    for (uint32_t i = 0; i < n; i++) {
      Addr x = slots_of(p)[i];
      if (is_pocket_ref(x) && seen.emplace(x, true).second) todo.push_back(x);
    }
  }
  Pocket* z = new_vector(float64, 2);
  static_cast<double*>(data_of(z))[0] = double(pockets);
  static_cast<double*>(data_of(z))[1] = double(bytes);
  narrow_in_place(z);
  return z;
}

// 180 (native part): the full names of the workspace's objects, namespace by
// namespace from the root, each namespace entered once however many names
// refer to it. The walk allocates nothing until the names are collected.
static Pocket* object_names(Pocket*, Pocket*) {
  std::vector<std::u32string> names;
  std::vector<std::pair<Pocket*, std::u32string>> spaces{{sym_root_ns(), U"#"}};
  std::unordered_map<Addr, bool> entered{{addr_of(sym_root_ns()), true}};
  for (size_t k = 0; k < spaces.size(); k++) {
    Pocket* body = spaces[k].first;
    std::u32string prefix = spaces[k].second + U".";
    for (Pocket* sym = sym_first(body); sym; sym = sym_next(sym)) {
      uint32_t cls = sym_class(sym);
      if (cls < NC_VARIABLE || sym_is_constant(sym)) continue;
      std::u32string name = sym_text(sym);
      if (name.empty() || name[0] == U'⎕') continue;
      names.push_back(prefix + name);
      if (cls != NC_NAMESPACE) continue;
      Pocket* child = ns_body(sym_value(sym));
      if (child && entered.emplace(addr_of(child), true).second) spaces.push_back({child, names.back()});
    }
  }
  return text_list(names);
}

// 20: the names a defined function refers to, sorted, each once; a left
// argument keeps those of the name classes it lists.
static Pocket* cross_reference(Pocket* a, Pocket* w) {
  std::vector<double> classes;
  if (a) {
    if (is_array(a) && rank_of(a) > 1) raise_error(RANK_ERROR, MSG_LEFT);
    classes = pocket_numbers(a, MSG_LEFT);
  }
  std::u32string name = text_of(w);
  while (!name.empty() && name.back() == U' ') name.pop_back();
  Pocket* s = sym_find(name.data(), uint32_t(name.size()), wchar32, sym_create_none);
  if (!s) raise_error(VALUE_ERROR);
  Addr v = sym_value(s);
  if (!is_pocket_ref(v) || !aplfun_is(pk(v))) raise_error(DOMAIN_ERROR);
  Pocket* list = aplfun_names(pk(v));
  std::vector<std::u32string> found;
  for (uint32_t i = 0, n = namelist_count(list); i < n; i++) {
    Pocket* e = namelist_entry(list, i);
    if (kind_of(e) != KIND_SYMBOL || sym_is_constant(e)) continue;
    if (!classes.empty() && std::find(classes.begin(), classes.end(), double(sym_class(e))) == classes.end())
      continue;
    found.push_back(sym_text(e));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return text_list(found);
}

// 60: the tokeniser on one line of text: the token string's bytes and the
// text of each name-list entry (names, and constants as written).
static Pocket* tokenise_service(Pocket*, Pocket* w) {
  std::u32string line = text_of(w);
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult r = tokenise_line(line.data(), line.size(), names, tokens);
  if (r.status == SCAN_NAMES_FULL) raise_error(LIMIT_ERROR);
  uint32_t n = tokens.p() ? tokstr_length(tokens.p()) : 0;
  LocalRoot codes(new_vector(int16, n), true);
  if (n) {
    const uint8_t* t = tokstr_tokens(tokens.p());
    int16_t* d = static_cast<int16_t*>(data_of(codes.p()));
    for (uint32_t i = 0; i < n; i++) d[i] = t[i];
  }
  narrow_in_place(codes.p());
  uint32_t k = names.p() ? namelist_count(names.p()) : 0;
  std::vector<std::u32string> texts;
  for (uint32_t i = 0; i < k; i++) texts.push_back(sym_text(namelist_entry(names.p(), i)));
  LocalRoot list(text_list(texts), true);
  Pocket* z = new_vector(nested, 2);
  slots_of(z)[0] = addr_of(codes.give());
  slots_of(z)[1] = addr_of(list.give());
  return z;
}

// 2031: eight diagnostic reports, each a numeric vector or matrix:
// 0 the main heap (bytes in use, free bytes below the top, bytes up to the
// top, committed, reserved); 1 pockets by kind; 2 arrays by element type;
// 3 the state indicator's depth; 4 the names of the root namespace; 5 the
// compactions and the pockets reclaimed; 6 the interned constants; 7 the
// integrity check (1 when sound: a damaged workspace stops the session).
static Pocket* diagnostic_report(Pocket*, Pocket* w) {
  int64_t k = single_integer(w);
  if (k < 0 || k > 7) raise_error(DOMAIN_ERROR);
  auto vector_of = [](std::initializer_list<double> v) {
    Pocket* z = new_vector(float64, uint32_t(v.size()));
    std::copy(v.begin(), v.end(), static_cast<double*>(data_of(z)));
    narrow_in_place(z);
    return z;
  };
  const Heap* h = &heaps[HEAP_MAIN];
  switch (k) {
    case 0: {
      Census c = take_census();
      uint64_t used = 0;
      for (uint64_t b : c.kind_bytes) used += b;
      return vector_of({double(used), double(c.free_bytes), double(h->top - h->base),
                        double(h->committed - h->base), double(h->limit - h->base)});
    }
    case 1: return kind_census(nullptr, nullptr);
    case 2: return type_census(nullptr, nullptr);
    case 3: return make_int_scalar(si_depth());
    case 4: {
      uint64_t n = 0;
      for (Pocket* sym = sym_first(sym_root_ns()); sym; sym = sym_next(sym)) n += sym_class(sym) >= NC_VARIABLE;
      return number_result(double(n));
    }
    case 5: return vector_of({double(heap_stats.compactions), double(heap_stats.reclaimed)});
    case 6: return number_result(double(sym_constant_count()));
    default:
      ws_verify(0);
      return make_int_scalar(1);
  }
}

// 2001: the memory statistics of 2000 after compacting the workspace.
static Pocket* compacted_statistics(Pocket* a, Pocket* w) {
  LocalRoot ra(a), rw(w);
  compact(0);
  return memory_statistics(ra.p(), rw.p());
}

// ================================================================ the session's input, captions, threads

// 2020: 1 when standard input holds bytes not yet read, else 0; 2350: how
// many (as far as the system tells).
static Pocket* input_waiting(Pocket*, Pocket*) {
  pollfd p{0, POLLIN, 0};
  return make_int_scalar(poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP)) ? 1 : 0);
}
static Pocket* input_bytes(Pocket*, Pocket*) {
  int n = 0;
  if (ioctl(0, FIONREAD, &n) != 0) n = 0;
  return make_int_scalar(n);
}

// 2021, 2022: the templates of the session's two captions ("{WSID}",
// "{SNSID}", "{PRODUCT}" fields), kept as text: a character vector sets one
// and the one it replaces is returned; anything else only returns it.
static std::u32string caption_template[2] = {U"{WSID}", U"{PRODUCT}"};
static Pocket* caption(int which, Pocket* w) {
  std::u32string before = caption_template[which];
  if (is_array(w) && kind_of(w) == KIND_SIMPLE && rank_of(w) <= 1 && (eltype_desc[eltype_of(w)].flags & EF_CHAR))
    caption_template[which] = text_of(w);
  return text_vector(before);
}
static Pocket* caption_session(Pocket*, Pocket* w) { return caption(0, w); }
static Pocket* caption_status(Pocket*, Pocket* w) { return caption(1, w); }

// 2035: the pixel type, an integer setting.
static Setting setting_2035{0, false};
static Pocket* pixel_type(Pocket*, Pocket* w) { return swap_setting(setting_2035, w); }

// 2500-2503, 2505: the thread table. This interpreter runs one APL thread,
// thread 0, the session's; its flags word has the session bit.
constexpr uint32_t THREAD_SESSION = 2, THREAD_STATE_RUNNING = 15;
static uint32_t thread0_flags = THREAD_SESSION;
static Pocket* thread_table(Pocket*, Pocket*) {
  Pocket* z = new_matrix(int32, 1, 3);
  int32_t* d = static_cast<int32_t*>(data_of(z));
  d[0] = 0;
  d[1] = int32_t(THREAD_STATE_RUNNING);
  d[2] = int32_t(thread0_flags);
  narrow_in_place(z);
  return z;
}
static Pocket* thread_mark(Pocket*, Pocket* w) {
  int64_t b = single_integer(w);
  if (b != 0 && b != 1) raise_error(DOMAIN_ERROR);
  raise_error(DOMAIN_ERROR);   // the running thread is thread 0
}
static Pocket* threads_released(Pocket*, Pocket*) { return make_int_scalar(0); }   // none awaits a request
static Pocket* thread_priority(Pocket*, Pocket* w) {
  int64_t n = single_integer(w);
  uint32_t before = (thread0_flags >> 6) & 3;
  thread0_flags = (thread0_flags & ~(3u << 6)) | uint32_t(((n % 4) + 4) % 4) << 6;
  return make_int_scalar(before);
}
static Pocket* thread_description(Pocket*, Pocket*) { return text_vector(U"Tid:0"); }


// ================================================================ internal reports, system commands

// 50100: the frames of the state indicator, the most recent first: one row
// each of (class, subtype, pointer slots).
static Pocket* si_frames(Pocket*, Pocket*) {
  std::vector<std::array<int32_t, 3>> rows;
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    uint32_t tag = frame_tag_of(f);
    rows.push_back({int32_t(tag >> 12), int32_t((tag >> 4) & 0xFF), int32_t(frame_slot_count(f))});
  }
  Pocket* z = new_matrix(int32, uint32_t(rows.size()), 3);
  std::memcpy(data_of(z), rows.data(), 12 * rows.size());
  narrow_in_place(z);
  return z;
}

// 25600: the root record's slots in use; 49374: the depth of the current
// namespace's name tree.
static Pocket* root_slots_used(Pocket*, Pocket*) {
  int n = 0;
  for (int i = 0; i < RS_COUNT; i++) n += root_slot(i) != 0;
  return make_int_scalar(n);
}
static Pocket* name_tree_depth(Pocket*, Pocket*) { return make_int_scalar(sym_tree_depth(sym_current_ns())); }

// 8984: a system command carried out from APL ("⍝" comments and all, as
// typed); the lines it prints come back as a vector of character vectors
// instead of reaching the session. A command that ends the work of the
// moment ()LOAD, )CLEAR) unwinds as it does when typed.
static std::string* command_output = nullptr;
static void capture_output(const char* s, size_t n) { command_output->append(s, n); }
static Pocket* system_command(Pocket*, Pocket* w) {
  std::u32string line = text_of(w);
  size_t at = line.find_first_not_of(U' ');
  if (at == std::u32string::npos || line[at] != U')') raise_error(DOMAIN_ERROR);
  std::string out;
  session_end_line();
  session_flush();
  struct Restore {
    SessionWriteFn write;
    std::string* output;
    ~Restore() {
      session_write = write;
      command_output = output;
    }
  } restore{session_write, command_output};
  command_output = &out;
  session_write = capture_output;
  session_command_run(w);
  session_end_line();
  std::vector<std::u32string> lines;
  size_t from = 0;
  while (from < out.size()) {
    size_t nl = out.find('\n', from);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(session_utf8_decode(std::string_view(out).substr(from, nl - from)));
    from = nl + 1;
  }
  return text_list(lines);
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
  ibeam_set(85, IBV_DYADIC, needs_executor);
  ibeam_set(700, IBV_AMBIVALENT, namespace_flag);
  ibeam_set(900, IBV_AMBIVALENT, mode_flag);
  ibeam_set(2000, IBV_AMBIVALENT, memory_statistics);
  ibeam_set(4074, IBV_MONADIC, build_description);
  ibeam_set(16807, IBV_MONADIC, select_generator);
  ibeam_set(666, IBV_AMBIVALENT, needs_executor);
  ibeam_set(667, IBV_MONADIC, needs_executor);
  ibeam_set(8, IBV_DYADIC, inverted_index_of);
  ibeam_set(16, IBV_AMBIVALENT, hex_view);
  ibeam_set(2034, IBV_MONADIC, internal_words);
  ibeam_set(4070, IBV_AMBIVALENT, user_folder);
  ibeam_set(2400, IBV_MONADIC, setting_2400_fn);
  ibeam_set(2401, IBV_MONADIC, setting_2401_fn);
  ibeam_set(5977, IBV_MONADIC, setting_5977_fn);
  ibeam_set(8835, IBV_AMBIVALENT, setting_8835_fn);
  ibeam_set(2041, IBV_AMBIVALENT, pair_2041_fn);
  ibeam_set(2002, IBV_MONADIC, check_workspace);
  ibeam_set(20, IBV_AMBIVALENT, cross_reference);
  ibeam_set(60, IBV_MONADIC, tokenise_service);
  ibeam_set(127, IBV_MONADIC, kind_census);
  ibeam_set(1400, IBV_MONADIC, type_census);
  ibeam_set(10000, IBV_MONADIC, permanent_array);
  ibeam_set(OBJECT_WALK, IBV_MONADIC, object_names);
  ibeam_set(200, IBV_MONADIC, collection_size);
  ibeam_set(2001, IBV_AMBIVALENT, compacted_statistics);
  ibeam_set(2031, IBV_AMBIVALENT, diagnostic_report);
  ibeam_set(2020, IBV_AMBIVALENT, input_waiting);
  ibeam_set(2350, IBV_AMBIVALENT, input_bytes);
  ibeam_set(2021, IBV_AMBIVALENT, caption_session);
  ibeam_set(2022, IBV_AMBIVALENT, caption_status);
  ibeam_set(2035, IBV_AMBIVALENT, pixel_type);
  ibeam_set(2500, IBV_AMBIVALENT, thread_table);
  ibeam_set(2501, IBV_AMBIVALENT, thread_mark);
  ibeam_set(2502, IBV_AMBIVALENT, threads_released);
  ibeam_set(2503, IBV_AMBIVALENT, thread_priority);
  ibeam_set(2505, IBV_AMBIVALENT, thread_description);
  ibeam_set(50100, IBV_MONADIC, si_frames);
  ibeam_set(25600, IBV_MONADIC, root_slots_used);
  ibeam_set(49374, IBV_MONADIC, name_tree_depth);
  ibeam_set(8984, IBV_MONADIC, system_command);
  // Services of facilities this interpreter does not have (the bytecode
  // compiler and the search-and-replace engine as I-beams, futures, help,
  // start-up actions, external functions, .NET, data binding, GUI objects,
  // weak references, other threads, the remote environment, the editor's
  // window, source files of scripted objects, dialogues):
  // the valence is checked as for any service, then "not supported". A
  // module that builds one replaces its entry.
  static const struct {
    uint32_t from, to;
    IbeamValence valence;
  } unavailable[] = {
      {400, 400, IBV_AMBIVALENT},    {702, 702, IBV_AMBIVALENT},    {819, 819, IBV_AMBIVALENT},
      {800, 800, IBV_AMBIVALENT},    {911, 911, IBV_AMBIVALENT},    {950, 950, IBV_AMBIVALENT},
      {1159, 1159, IBV_DYADIC},      {2005, 2005, IBV_AMBIVALENT},  {2010, 2011, IBV_AMBIVALENT},
      {2012, 2012, IBV_MONADIC},     {2014, 2014, IBV_MONADIC},     {2015, 2015, IBV_AMBIVALENT},
      {2016, 2016, IBV_MONADIC},     {2017, 2019, IBV_AMBIVALENT},  {2023, 2023, IBV_AMBIVALENT},
      {2030, 2030, IBV_AMBIVALENT},  {2032, 2032, IBV_AMBIVALENT},  {2100, 2102, IBV_MONADIC},
      {2450, 2455, IBV_AMBIVALENT},  {2504, 2504, IBV_AMBIVALENT},  {2510, 2510, IBV_AMBIVALENT},
      {2520, 2520, IBV_AMBIVALENT},  {3500, 3501, IBV_AMBIVALENT},  {3502, 3503, IBV_MONADIC},
      {3504, 3504, IBV_DYADIC},      {3505, 3505, IBV_AMBIVALENT},  {3600, 3600, IBV_MONADIC},
      {5175, 5177, IBV_MONADIC},     {5179, 5179, IBV_MONADIC},     {10001, 10001, IBV_AMBIVALENT},
  };
  for (const auto& u : unavailable)
    for (uint32_t n = u.from; n <= u.to; n++)
      if (!find(n)) ibeam_set(n, u.valence, nullptr);
}
