#include "random.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <sys/random.h>

#include "arith.h"
#include "decimal.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "sysvar.h"

// Message ids of the errors raised here.
enum RandomMessage {
  MSG_INVALID_SEED = 8,       // "Invalid seed value"
  MSG_ROLL_RIGHT = 17,        // "Roll right argument must consist of non-negative integer(s)"
  MSG_DEAL_LEFT = 18,         // "Deal left argument must be non-negative"
  MSG_DEAL_ORDER = 19,        // "Deal right argument must be greater than or equal to the left argument"
  MSG_RANGE = 20,             // "The selected random number generator does not produce a sufficient range of values"
  MSG_INVALID_GENERATOR = 21, // "Invalid random number generator selected"
  MSG_DEAL_RIGHT = 27,        // "Deal right argument must be non-negative"
};

// System error: the ⎕RL slot is empty.
constexpr int SYSERR_RANDOM_LINK = 6201;

// ================================================================ the working state
//
// The state of the generator in use while a primitive runs: loaded from the
// ⎕RL slot at its start, written back at its end. Plain data only.

constexpr int MT_WORDS = 312;
constexpr int MT_MIDDLE = 156;
constexpr int RL_STATE_LENGTH = 1 + 2 * MT_WORDS;   // ⎕RL's form of the twister's state
constexpr uint32_t LEHMER_MODULUS = 2147483647;       // 2³¹−1

struct RandomLink {
  int gen;          // 0, 1 or 2
  bool pair;        // ⎕RL shows (state, generator) rather than a single number
  uint32_t lehmer;  // generator 0: 1 .. 2³¹−2
  uint32_t mt_pos;  // generator 1: the next word to temper, 0 .. 312
  uint64_t mt[MT_WORDS];
};
static RandomLink working;

// ================================================================ generator 0: Lehmer

static uint64_t lehmer_next() {
  working.lehmer = static_cast<uint32_t>(uint64_t(working.lehmer) * 16807 % LEHMER_MODULUS);
  return working.lehmer;
}

static uint64_t lehmer_int(uint64_t n) { return lehmer_next() * n / LEHMER_MODULUS; }

static double lehmer_float() { return double(lehmer_next()) / double(LEHMER_MODULUS); }

// ================================================================ generator 1: 64-bit Mersenne Twister

static void mt_seed(RandomLink* to, uint64_t seed) {
  to->mt[0] = seed;
  for (int i = 1; i < MT_WORDS; i++)
    to->mt[i] = 6364136223846793005ULL * (to->mt[i - 1] ^ (to->mt[i - 1] >> 62)) + uint64_t(i);
  to->mt_pos = MT_WORDS;
}

static void mt_refill() {
  constexpr uint64_t MATRIX_A = 0xB5026F5AA96619E9ULL;
  constexpr uint64_t UPPER = 0xFFFFFFFF80000000ULL, LOWER = 0x7FFFFFFFULL;
  uint64_t* mt = working.mt;
  auto twist = [](uint64_t hi, uint64_t lo, uint64_t far) {
    uint64_t x = (hi & UPPER) | (lo & LOWER);
    return far ^ (x >> 1) ^ ((x & 1) ? MATRIX_A : 0);
  };
  int i = 0;
  for (; i < MT_WORDS - MT_MIDDLE; i++) mt[i] = twist(mt[i], mt[i + 1], mt[i + MT_MIDDLE]);
  for (; i < MT_WORDS - 1; i++) mt[i] = twist(mt[i], mt[i + 1], mt[i + MT_MIDDLE - MT_WORDS]);
  mt[MT_WORDS - 1] = twist(mt[MT_WORDS - 1], mt[0], mt[MT_MIDDLE - 1]);
  working.mt_pos = 0;
}

static uint64_t mt_next() {
  if (working.mt_pos >= MT_WORDS) mt_refill();
  uint64_t x = working.mt[working.mt_pos++];
  x ^= (x >> 29) & 0x5555555555555555ULL;
  x ^= (x << 17) & 0x71D67FFFEDA60000ULL;
  x ^= (x << 37) & 0xFFF7EEE000000000ULL;
  x ^= x >> 43;
  return x;
}

// ================================================================ generator 2: the operating system's source

// Bytes are fetched a buffer at a time; each draw takes 8 of them.
static uint64_t os_buffer[64];
static int os_left = 0;

static bool os_fill() {
  size_t got = 0;
  char* p = reinterpret_cast<char*>(os_buffer);
  while (got < sizeof os_buffer) {
    ssize_t r = getrandom(p + got, sizeof os_buffer - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  os_left = 64;
  return true;
}

static uint64_t os_next() {
  if (os_left == 0 && !os_fill()) raise_error(DOMAIN_ERROR, MSG_INVALID_GENERATOR);
  return os_buffer[--os_left];
}

// ================================================================ the generator table

// Generators 1 and 2 draw an integer by rejection: candidates are masked to
// the smallest 2ᵏ−1 that is at least n−1 and taken when below n.
template <uint64_t (*NEXT)()> static uint64_t masked_int(uint64_t n) {
  uint64_t m = n <= 1 ? 0 : ~uint64_t(0) >> __builtin_clzll(n - 1);
  for (;;) {
    uint64_t v = NEXT() & m;
    if (v < n) return v;
  }
}

// ((v >> 12) + 0.5) × 2⁻⁵²: never 0 nor 1.
template <uint64_t (*NEXT)()> static double bits_float() { return (double(NEXT() >> 12) + 0.5) * 0x1p-52; }

struct Generator {
  uint64_t (*raw)();                // one raw output (roll's path for 2s takes its lowest bit)
  uint64_t (*draw_int)(uint64_t n); // 0 ≤ r < n
  double (*draw_float)();           // 0 < f < 1
  uint64_t largest;                 // the largest n it serves
};

static const Generator generators[3] = {
    {lehmer_next, lehmer_int, lehmer_float, 2147483647},
    {mt_next, masked_int<mt_next>, bits_float<mt_next>, 9223372036854775807ULL},
    {os_next, masked_int<os_next>, bits_float<os_next>, 9223372036854775807ULL},
};

static const Generator& current() { return generators[working.gen]; }

// ================================================================ reading numbers

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }
static bool is_small_int(ElType t) { return t == boolean || t == int8 || t == int16 || t == int32; }

// x as an integer when it lies within a relative 1e-14 of one (and within
// 64 bits); false otherwise.
static bool integral(double x, int64_t* out) {
  if (!(std::fabs(x) < 9.2e18)) return false;
  double r = std::nearbyint(x);
  if (x != r && std::fabs(x - r) > 1e-14 * std::fabs(x)) {
    if (std::fabs(x) >= 1e-14) return false;
    r = 0;
  }
  *out = static_cast<int64_t>(r);
  return true;
}

// Opens a cursor that reads a simple numeric array as integers: int32 for
// the integer types, int64 for int64, float64 for the rest (then tested
// with integral). msgid goes with every DOMAIN ERROR, characters included.
static void integer_cursor(Cursor* c, LocalRoot* r, int msgid) {
  Pocket* p = r->p();
  if (!is_array(p) || kind_of(p) != KIND_SIMPLE || is_char_type(eltype_of(p))) raise_error(DOMAIN_ERROR, msgid);
  cursor_open(c, r, msgid);
  ElType s = eltype_of(p);
  cursor_set_target(c, is_small_int(s) ? int32 : s == int64 ? int64 : float64);
}

static int64_t integer_next(Cursor* c, int msgid) {
  cursor_next(c);
  if (c->target == int32) return c->as_int();
  if (c->target == int64) return c->as_int64();
  int64_t v;
  if (!integral(c->as_double(), &v)) raise_error(DOMAIN_ERROR, msgid);
  return v;
}

// The one element of a simple numeric array (LENGTH ERROR when it has
// another number of elements) as an integer.
static int64_t single_integer(Pocket* p, int msgid) {
  if (is_array(p) && count_of(p) != 1) raise_error(LENGTH_ERROR);
  Cursor c;
  LocalRoot r(p);
  integer_cursor(&c, &r, msgid);
  return integer_next(&c, msgid);
}

// ================================================================ ⎕RL: values and the slot

[[noreturn]] static void old_random_link() {
  AplError e{NONCE_ERROR, 0};
  e.flags = ERR_MESSAGE;
  e.message = u"16.0 workspace - reset ⎕RL";
  raise_event(e);
}

// A fresh generator-0 seed from the operating system, 1 .. 2³¹−2.
static uint32_t lehmer_fresh_seed() {
  for (;;) {
    uint64_t v = os_next() & 0x7FFFFFFF;
    if (v >= 1 && v <= LEHMER_MODULUS - 1) return static_cast<uint32_t>(v);
  }
}

static void seed_lehmer(Pocket* s, RandomLink* to) {
  if (!is_array(s) || kind_of(s) != KIND_SIMPLE || is_char_type(eltype_of(s))) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
  if (rank_of(s) > 1) raise_error(RANK_ERROR, MSG_INVALID_SEED);
  uint32_t n = count_of(s);
  if (n == 0) {
    to->lehmer = lehmer_fresh_seed();
    return;
  }
  if (n != 1) raise_error(LENGTH_ERROR, MSG_INVALID_SEED);
  int64_t v = single_integer(s, MSG_INVALID_SEED);
  // 0 would stay 0 for ever, and the modulus is 0 again.
  if (v < 1 || v > int64_t(LEHMER_MODULUS) - 1) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
  to->lehmer = static_cast<uint32_t>(v);
}

// A single integer goes through the twister's own seeding; 625 integers are a
// whole state: the position, then each word as (high half, low half).
static void seed_twister(Pocket* s, RandomLink* to) {
  if (!is_array(s) || kind_of(s) != KIND_SIMPLE || is_char_type(eltype_of(s))) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
  if (rank_of(s) > 1) raise_error(RANK_ERROR, MSG_INVALID_SEED);
  uint32_t n = count_of(s);
  if (n == 1) {
    mt_seed(to, static_cast<uint64_t>(single_integer(s, MSG_INVALID_SEED)));
    return;
  }
  if (n != RL_STATE_LENGTH) raise_error(LENGTH_ERROR, MSG_INVALID_SEED);
  if (eltype_of(s) == int32) {
    // The form ⎕RL itself keeps: read as it lies.
    const int32_t* d = static_cast<const int32_t*>(data_of(s));
    if (d[0] < 0 || d[0] > MT_WORDS) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
    for (int i = 0; i < MT_WORDS; i++)
      to->mt[i] = uint64_t(uint32_t(d[1 + 2 * i])) << 32 | uint32_t(d[2 + 2 * i]);
    to->mt_pos = static_cast<uint32_t>(d[0]);
    return;
  }
  Cursor c;
  LocalRoot r(s);
  integer_cursor(&c, &r, MSG_INVALID_SEED);
  int64_t pos = integer_next(&c, MSG_INVALID_SEED);
  if (pos < 0 || pos > MT_WORDS) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
  uint64_t words[MT_WORDS];
  for (int i = 0; i < 2 * MT_WORDS; i++) {
    int64_t v = integer_next(&c, MSG_INVALID_SEED);
    if (v < INT32_MIN || v > int64_t(UINT32_MAX)) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
    uint64_t half = static_cast<uint32_t>(v);
    words[i / 2] = i % 2 ? words[i / 2] | half : half << 32;
  }
  std::memcpy(to->mt, words, sizeof words);
  to->mt_pos = static_cast<uint32_t>(pos);
}

static void seed_os(Pocket* s, RandomLink*) {
  if (!is_array(s) || kind_of(s) != KIND_SIMPLE || is_char_type(eltype_of(s)) || rank_of(s) != 1 || count_of(s) != 0)
    raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
  if (os_left == 0 && !os_fill()) raise_error(DOMAIN_ERROR, MSG_INVALID_GENERATOR);
}

using SeedFn = void (*)(Pocket* s, RandomLink* to);
static const SeedFn seed_fns[3] = {seed_lehmer, seed_twister, seed_os};

// Item i of a two-item value as a new reference.
static Pocket* pair_item(Pocket* v, uint32_t i) {
  if (eltype_of(v) == nested) {
    Addr a = slots_of(v)[i];
    Pocket* p = is_pocket_ref(a) ? pk(a) : perm_zero();
    take_ref(p);
    return p;
  }
  if (eltype_of(v) == boolean) {
    Pocket* p = bit_get(data_of(v), i) ? perm_one() : perm_zero();
    take_ref(p);
    return p;
  }
  ElType t = eltype_of(v);
  LocalRoot rv(v);
  Pocket* p = new_scalar(t);
  size_t size = eltype_desc[t].bytes;
  std::memcpy(data_of(p), static_cast<const char*>(data_of(rv.p())) + size * i, size);
  return p;
}

// Reads a ⎕RL value: a single number seeds generator 0; (seed, generator)
// selects a generator and seeds it. Everything is checked before `to` is
// written.
static void link_parse(Pocket* v, RandomLink* to) {
  if (!is_array(v) || is_char_type(eltype_of(v))) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
  if (rank_of(v) > 1) raise_error(RANK_ERROR, MSG_INVALID_SEED);
  uint32_t n = count_of(v);
  if (n == 3) old_random_link();
  RandomLink next = working;
  if (n != 2) {
    if (eltype_of(v) == nested) raise_error(DOMAIN_ERROR, MSG_INVALID_SEED);
    seed_lehmer(v, &next);
    next.gen = 0;
    next.pair = false;
  } else {
    LocalRoot rv(v);
    LocalRoot gen_item(pair_item(v, 1), true);
    Pocket* g = gen_item.p();
    if (!is_array(g) || kind_of(g) != KIND_SIMPLE || is_char_type(eltype_of(g)) || count_of(g) != 1)
      raise_error(DOMAIN_ERROR, MSG_INVALID_GENERATOR);
    int64_t gen;
    {
      Cursor c;
      LocalRoot r(g);
      integer_cursor(&c, &r, MSG_INVALID_GENERATOR);
      gen = integer_next(&c, MSG_INVALID_GENERATOR);
    }
    if (gen < 0 || gen > 2) raise_error(DOMAIN_ERROR, MSG_INVALID_GENERATOR);
    LocalRoot seed_item(pair_item(rv.p(), 0), true);
    seed_fns[gen](seed_item.p(), &next);
    next.gen = static_cast<int>(gen);
    next.pair = true;
  }
  *to = next;
}

static Pocket* fixed(Pocket* p) {
  p->type |= TW_FIXED_TYPE;
  return p;
}

static Pocket* fixed_int32_scalar(int32_t v) {
  Pocket* p = new_scalar(int32);
  std::memcpy(data_of(p), &v, 4);
  return fixed(p);
}

// The twister's state as ⎕RL shows it, into 625 int32s.
static void twister_words(int32_t* out) {
  out[0] = static_cast<int32_t>(working.mt_pos);
  for (int i = 0; i < MT_WORDS; i++) {
    out[1 + 2 * i] = static_cast<int32_t>(static_cast<uint32_t>(working.mt[i] >> 32));
    out[2 + 2 * i] = static_cast<int32_t>(static_cast<uint32_t>(working.mt[i]));
  }
}

// A new ⎕RL value for the working state.
static Pocket* link_value() {
  if (working.gen == 0 && !working.pair) return fixed_int32_scalar(static_cast<int32_t>(working.lehmer));
  if (working.gen == 0) {
    Pocket* p = new_vector(int32, 2);
    int32_t d[2] = {static_cast<int32_t>(working.lehmer), 0};
    std::memcpy(data_of(p), d, 8);
    return fixed(p);
  }
  LocalRoot z(new_vector(nested, 2), true);
  Pocket* state;
  if (working.gen == 1) {
    state = new_vector(int32, RL_STATE_LENGTH);
    twister_words(static_cast<int32_t*>(data_of(state)));
    fixed(state);
  } else {
    state = perm_empty_num();
    take_ref(state);
  }
  slots_of(z.p())[0] = addr_of(state);
  Pocket* g = make_int_scalar(working.gen);
  slots_of(z.p())[1] = addr_of(g);
  return z.give();
}

static void link_load() {
  Pocket* v = sysvar_slot(SV_RL);
  if (!v) system_error(SYSERR_RANDOM_LINK);
  link_parse(v, &working);
}

// Whether the current namespace block is the current namespace's alone:
// the namespace lets go of its reference for the test and takes it back
// (neither allocates), as sysvar does before it changes a variable.
static bool block_private() {
  if (sysvar_detach_block) sysvar_detach_block();
  Pocket* block = root_pocket(RS_SV_NAMESPACE);
  bool alone = block && block->refc == 1;
  if (sysvar_attach_block) sysvar_attach_block();
  return alone;
}

// Writes the working state back: into the slot's own value when nothing
// else holds it (nor the block), otherwise as a new value through sysvar,
// which gives the namespace a block of its own first.
static void link_store() {
  if (working.gen == 2) return;   // no state
  Pocket* v = sysvar_slot(SV_RL);
  if (v && v->refc == 1 && is_array(v) && block_private()) {
    ElType t = eltype_of(v);
    uint32_t n = count_of(v);
    if (working.gen == 0 && t == int32 && n == (working.pair ? 2u : 1u) && rank_of(v) == (working.pair ? 1u : 0u)) {
      int32_t x = static_cast<int32_t>(working.lehmer);
      std::memcpy(data_of(v), &x, 4);
      return;
    }
    if (working.gen == 1 && t == nested && n == 2 && is_pocket_ref(slots_of(v)[0])) {
      Pocket* s = pk(slots_of(v)[0]);
      if (s->refc == 1 && kind_of(s) == KIND_SIMPLE && eltype_of(s) == int32 && count_of(s) == RL_STATE_LENGTH) {
        twister_words(static_cast<int32_t*>(data_of(s)));
        return;
      }
    }
  }
  sysvar_restore(SV_RL, link_value());
}

// Selects generator gen (0-2) with a fresh seed from the operating system;
// the generator in use before. Choosing the one in use changes nothing.
int random_select_generator(int gen) {
  link_load();
  int before = working.gen;
  if (gen == before) return before;
  RandomLink next = working;
  if (gen == 0) next.lehmer = lehmer_fresh_seed();
  if (gen == 1) mt_seed(&next, os_next());
  if (gen == 2 && os_left == 0 && !os_fill()) raise_error(DOMAIN_ERROR, MSG_INVALID_GENERATOR);
  next.gen = gen;
  next.pair = true;
  working = next;
  sysvar_restore(SV_RL, link_value());
  return before;
}

static Pocket* rl_reference() {
  Pocket* v = sysvar_slot(SV_RL);
  if (!v) raise_error(VALUE_ERROR);
  take_ref(v);
  return v;
}

static void rl_assign(Pocket* v) {
  LocalRoot rv(v);
  link_parse(v, &working);
  sysvar_restore(SV_RL, link_value());
}

// ================================================================ roll

// What roll needs to know of its argument before it draws anything.
struct RollScan {
  uint64_t max = 0;
  bool zero = false;
  bool all_two = false;   // int8, every element 2
};

template <class T> static void roll_scan_ints(const void* data, uint32_t n, RollScan* s) {
  const T* d = static_cast<const T*>(data);
  T lo = d[0], hi = d[0];
  for (uint32_t i = 1; i < n; i++) {
    lo = d[i] < lo ? d[i] : lo;
    hi = d[i] > hi ? d[i] : hi;
  }
  if (lo < 0) raise_error(DOMAIN_ERROR, MSG_ROLL_RIGHT);
  s->max = static_cast<uint64_t>(hi);
  s->zero = lo == 0;
  s->all_two = sizeof(T) == 1 && lo == 2 && hi == 2;
}

// Checks every element (non-negative integers the generator can serve)
// before anything is drawn.
static RollScan roll_scan(LocalRoot* rw) {
  Pocket* w = rw->p();
  ElType t = eltype_of(w);
  uint32_t n = count_of(w);
  RollScan s;
  if (n == 0) return s;
  switch (t) {
    case boolean: s.max = 1; s.zero = true; break;   // booleans take the float path whatever they hold
    case int8: roll_scan_ints<int8_t>(data_of(w), n, &s); break;
    case int16: roll_scan_ints<int16_t>(data_of(w), n, &s); break;
    case int32: roll_scan_ints<int32_t>(data_of(w), n, &s); break;
    default: {
      Cursor c;
      LocalRoot r(w);
      integer_cursor(&c, &r, MSG_ROLL_RIGHT);
      for (uint32_t i = 0; i < n; i++) {
        int64_t v = integer_next(&c, MSG_ROLL_RIGHT);
        if (v < 0) raise_error(DOMAIN_ERROR, MSG_ROLL_RIGHT);
        if (uint64_t(v) > s.max) s.max = uint64_t(v);
        if (v == 0) s.zero = true;
      }
    }
  }
  if (s.max > current().largest) raise_error(DOMAIN_ERROR, MSG_RANGE);
  return s;
}

// Integer arguments with an integer result: ⎕IO + a draw below each y.
using RollLoop = void (*)(const void* y, void* z, uint32_t n, int64_t io);

template <class S, class Z> static void roll_ints(const void* y, void* z, uint32_t n, int64_t io) {
  const S* ys = static_cast<const S*>(y);
  Z* zs = static_cast<Z*>(z);
  uint64_t (*draw)(uint64_t) = current().draw_int;
  for (uint32_t i = 0; i < n; i++) zs[i] = static_cast<Z>(io + int64_t(draw(uint64_t(ys[i]))));
}

// By (argument type, result type), int8 .. int32 each.
static const RollLoop roll_loops[3][3] = {
    {roll_ints<int8_t, int8_t>, roll_ints<int8_t, int16_t>, roll_ints<int8_t, int32_t>},
    {roll_ints<int16_t, int8_t>, roll_ints<int16_t, int16_t>, roll_ints<int16_t, int32_t>},
    {roll_ints<int32_t, int8_t>, roll_ints<int32_t, int16_t>, roll_ints<int32_t, int32_t>},
};

// Every element 2: one raw output per element, its lowest bit.
static void roll_bits(void* z, uint32_t n, int64_t io) {
  int8_t* zs = static_cast<int8_t*>(z);
  uint64_t (*raw)() = current().raw;
  for (uint32_t i = 0; i < n; i++) zs[i] = static_cast<int8_t>(io + int64_t(raw() & 1));
}

// The float path (a 0 among the elements, a boolean argument, or results
// beyond int32): 0 gives a float draw, y > 0 ⎕IO + an integer draw (a
// boolean 1 gives ⎕IO without drawing). The result is float64, or decf_dpd.
static void roll_wide(LocalRoot* rw, void* z, ElType zt, int64_t io) {
  Pocket* w = rw->p();
  uint32_t n = count_of(w);
  const Generator& g = current();
  bool bits = eltype_of(w) == boolean;
  Cursor c;
  LocalRoot r(w);
  integer_cursor(&c, &r, MSG_ROLL_RIGHT);
  for (uint32_t i = 0; i < n; i++) {
    int64_t y = integer_next(&c, MSG_ROLL_RIGHT);
    bool is_float = y == 0;
    double f = 0;
    int64_t k = 0;
    if (is_float) f = g.draw_float();
    else k = io + (bits ? 0 : int64_t(g.draw_int(uint64_t(y))));
    if (zt == float64) {
      static_cast<double*>(z)[i] = is_float ? f : double(k);
    } else {
      Decf d = is_float ? decimal_from_double(f) : decimal_from_int(k);
      std::memcpy(static_cast<char*>(z) + 16 * size_t(i), &d, 16);
    }
  }
}

static int small_int_index(ElType t) { return t == int8 ? 0 : t == int16 ? 1 : 2; }

// ?Y for a simple Y.
static Pocket* roll_simple(LocalRoot* rw) {
  Pocket* w = rw->p();
  if (is_char_type(eltype_of(w))) raise_error(DOMAIN_ERROR, MSG_ROLL_RIGHT);
  link_load();
  RollScan s = roll_scan(rw);
  w = rw->p();
  ElType t = eltype_of(w);
  int64_t io = sysvar_int(SV_IO);
  ElType wide = sysvar_int(SV_FR) == 1287 ? decf_dpd : float64;
  ElType zt;
  if (count_of(w) == 0) zt = int8;
  else if (s.all_two) zt = int8;
  else if (t == boolean || s.zero) zt = wide;
  else {
    uint64_t top = uint64_t(io) + s.max - 1;
    zt = top < 128 ? int8 : top < 32768 ? int16 : top <= uint64_t(INT32_MAX) ? int32 : wide;
  }
  uint32_t n = count_of(w);
  LocalRoot rz(new_array(zt, rank_of(w), n), true);
  w = rw->p();
  std::memcpy(shape_of(rz.p()), shape_of(w), 4 * size_t(rank_of(w)));
  if (n == 0) return rz.give();
  void* z = data_of(rz.p());
  if (s.all_two) roll_bits(z, n, io);
  else if (zt == float64 || zt == decf_dpd || !is_small_int(t)) {
    if (zt != float64 && zt != decf_dpd) {
      // Integer results from a float64 or decimal argument holding integers.
      Cursor c;
      LocalRoot r(w);
      integer_cursor(&c, &r, MSG_ROLL_RIGHT);
      uint64_t (*draw)(uint64_t) = current().draw_int;
      for (uint32_t i = 0; i < n; i++) {
        int64_t k = io + int64_t(draw(uint64_t(integer_next(&c, MSG_ROLL_RIGHT))));
        if (zt == int8) static_cast<int8_t*>(z)[i] = static_cast<int8_t>(k);
        else if (zt == int16) static_cast<int16_t*>(z)[i] = static_cast<int16_t>(k);
        else static_cast<int32_t*>(z)[i] = static_cast<int32_t>(k);
      }
    } else {
      roll_wide(rw, z, zt, io);
    }
  } else {
    roll_loops[small_int_index(t)][small_int_index(zt)](data_of(w), z, n, io);
  }
  link_store();
  narrow_in_place(rz.p());
  return rz.give();
}

// The scalar framework's routine for simple arguments.
static int roll_whole(ScalarCall* c) {
  Pocket* w = c->w->p();
  if (!is_array(w) || eltype_of(w) == nested) return 0;
  c->result = roll_simple(c->w);
  return 1;
}

Pocket* random_roll(Pocket* w) { return scalar_monadic(SF_ROLL, w); }

// ================================================================ deal

// Deal's results: ⎕IO + r as int32, float64 or decf_dpd.
static void deal_put(void* z, ElType zt, uint32_t i, uint64_t v) {
  switch (zt) {
    case int32: static_cast<int32_t*>(z)[i] = static_cast<int32_t>(v); break;
    case float64: static_cast<double*>(z)[i] = double(v); break;
    default: {
      Decf d = decimal_from_int(static_cast<int64_t>(v));
      std::memcpy(static_cast<char*>(z) + 16 * size_t(i), &d, 16);
    }
  }
}

// Y?Y: a Fisher–Yates shuffle of ⎕IO … ⎕IO+Y−1, from the last place down.
static void deal_shuffle(int32_t* z, uint32_t n, int64_t io) {
  for (uint32_t i = 0; i < n; i++) z[i] = static_cast<int32_t>(i);
  uint64_t (*draw)(uint64_t) = current().draw_int;
  for (uint32_t i = n; i-- > 1;) std::swap(z[i], z[draw(uint64_t(i) + 1)]);
  for (uint32_t i = 0; i < n; i++) z[i] = static_cast<int32_t>(z[i] + io);
}

// X?Y with X < Y: draws below Y, each kept the first time it comes. The
// values already drawn are kept, plus one, in an open-addressed table of
// 2ᵏ slots at least twice X (linear probing; 0 is an empty slot).
static void deal_draw(LocalRoot* rz, ElType zt, uint32_t x, uint64_t y, int64_t io) {
  uint64_t slots = 16;
  int bits = 4;
  while (slots < 2 * uint64_t(x)) {
    slots *= 2;
    bits++;
  }
  if (slots >= (uint64_t(1) << 32)) raise_error(LIMIT_ERROR);
  LocalRoot table(new_vector(float64, static_cast<uint32_t>(slots)), true);
  uint64_t* seen = static_cast<uint64_t*>(data_of(table.p()));
  std::memset(seen, 0, 8 * slots);
  void* z = data_of(rz->p());
  uint64_t (*draw)(uint64_t) = current().draw_int;
  uint64_t mask = slots - 1;
  for (uint32_t i = 0; i < x;) {
    uint64_t v = draw(y);
    uint64_t h = (v * 0x9E3779B97F4A7C15ULL) >> (64 - bits);
    while (seen[h] && seen[h] != v + 1) h = (h + 1) & mask;
    if (seen[h]) continue;
    seen[h] = v + 1;
    deal_put(z, zt, i++, uint64_t(io) + v);
  }
}

Pocket* random_deal(Pocket* a, Pocket* w) {
  LocalRoot ra(a), rw(w);
  for (Pocket* p : {a, w})
    if (is_array(p) && count_of(p) != 1) raise_error(LENGTH_ERROR);
  int64_t x = single_integer(ra.p(), MSG_DEAL_LEFT);
  if (x < 0) raise_error(DOMAIN_ERROR, MSG_DEAL_LEFT);
  int64_t y = single_integer(rw.p(), MSG_DEAL_RIGHT);
  if (y < 0) raise_error(DOMAIN_ERROR, MSG_DEAL_RIGHT);
  if (x > y) raise_error(DOMAIN_ERROR, MSG_DEAL_ORDER);
  link_load();
  if (uint64_t(y) > current().largest) raise_error(DOMAIN_ERROR, MSG_RANGE);
  int64_t io = sysvar_int(SV_IO);
  ElType zt = io + y - 1 <= INT32_MAX ? int32 : y <= (int64_t(1) << 53) ? float64 : decf_dpd;
  if (x > int64_t(UINT32_MAX)) raise_error(LIMIT_ERROR);
  uint32_t n = static_cast<uint32_t>(x);
  LocalRoot rz(new_vector(zt, n), true);
  if (n == 0) return rz.give();
  if (x == y && zt == int32) deal_shuffle(static_cast<int32_t*>(data_of(rz.p())), n, io);
  else deal_draw(&rz, zt, n, uint64_t(y), io);
  link_store();
  narrow_in_place(rz.p());
  return rz.give();
}

// ================================================================ registration

void random_register() {
  monadic_fn[TK_QUERY] = random_roll;
  dyadic_fn[TK_QUERY] = random_deal;
  scalar_install_whole(SF_ROLL, roll_whole);
  sysvar_set_hooks(SV_RL, rl_reference, rl_assign);
}
