// Structural functions below the session: the bit-run routines against a
// bit-at-a-time model, the functions that move elements over every element
// type against an index model, how results are held, errors with their
// message ids, nesting a hundred thousand deep, and huge shapes. Every test
// leaves no counted pocket behind, so the driver's integrity check after it
// also checks the reference counts of the nested results.
#include "struct.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "struct_template.h"
#include "sysvar.h"
#include "unit_support.h"

namespace {

// Each TEST_F starts from a cleared workspace, so axis_of can count on ⎕IO being 1, as the note
// above it says.
struct Struct : testing::Test {
  void SetUp() override { clear_workspace(); }
};

// ================================================================ bit runs

std::vector<uint8_t> random_bytes(size_t n, std::mt19937& g) {
  // One mt19937 draw per byte, keeping its low 8 bits; with the fixed seeds used below, every run
  // sees the same bytes.
  std::vector<uint8_t> v(n);
  for (uint8_t& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// Bits are numbered from the most significant bit of each byte. Bit 9 is byte 9>>3 = 1, shifted
// right by 7-(9&7) = 6, so it is the 0x40 bit of byte 1.
bool model_bit(const std::vector<uint8_t>& v, uint64_t i) { return (v[i >> 3] >> (7 - (i & 7))) & 1; }
// Uses the same numbering as model_bit. For i = 10 the mask is 0x80>>2 = 0x20 in byte 1, and only
// that bit is set or cleared.
void model_set(std::vector<uint8_t>& v, uint64_t i, bool b) {
  uint8_t m = static_cast<uint8_t>(0x80 >> (i & 7));
  v[i >> 3] = b ? (v[i >> 3] | m) : (v[i >> 3] & ~m);
}

// Lengths around byte and word edges, at every pair of bit offsets within two
// bytes; the bits around the destination run stay as they were.
TEST(StructBits, CopyFillAndReverseMatchBitByBit) {
  std::mt19937 g(7);
  // These lengths sit on both sides of 8, 64, 72 and 128, plus two long runs. The widest case,
  // offset 15 plus 1001 bits, ends in byte 127 of 160. So trailing bytes are always left over to
  // show that nothing past the run was written.
  const uint64_t lengths[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 63, 64, 65, 71, 72, 73, 127, 128, 129, 200, 1001};
  for (uint64_t di = 0; di < 16; di++)
    for (uint64_t si = 0; si < 16; si++)
      for (uint64_t n : lengths) {
        // Source and destination are fresh random bytes for every case, so any bit a routine
        // wrongly touches is likely to differ from the model.
        std::vector<uint8_t> src = random_bytes(160, g), dst = random_bytes(160, g);
        // All three expected buffers start as dst, so every bit outside [di, di+n) must come out
        // unchanged.
        std::vector<uint8_t> want = dst, rev = dst, fill = dst;
        for (uint64_t j = 0; j < n; j++) {
          model_set(want, di + j, model_bit(src, si + j));
          // Reverse copy writes source bits last to first. With n = 3, destination bit di takes
          // source bit si+2.
          model_set(rev, di + j, model_bit(src, si + n - 1 - j));
          model_set(fill, di + j, true);
        }
        // Each routine starts from its own fresh copy of dst, so a failure in one cannot hide or
        // cause a failure in the next.
        std::vector<uint8_t> got = dst;
        bits_copy(got.data(), di, src.data(), si, n);
        ASSERT_EQ(got, want) << "copy di " << di << " si " << si << " n " << n;
        got = dst;
        bits_reverse_copy(got.data(), di, src.data(), si, n);
        ASSERT_EQ(got, rev) << "reverse di " << di << " si " << si << " n " << n;
        got = dst;
        bits_fill(got.data(), di, n, true);
        ASSERT_EQ(got, fill) << "fill di " << di << " n " << n;
      }
}

// Reshape doubles its data inside the result: copies from the start of a
// buffer to just after the part already written.
TEST(StructBits, CopyWithinOneBufferAfterItsSource) {
  std::mt19937 g(11);
  for (uint64_t k : {3, 13, 64, 77, 200}) {
    std::vector<uint8_t> v = random_bytes(80, g), want = v;
    // The model reads from v, which is still unchanged, while writing into want. Source [0,k) and
    // destination [k,2k) meet but do not overlap, so the routine must give the same result.
    for (uint64_t j = 0; j < k; j++) model_set(want, k + j, model_bit(v, j));
    // Source and destination are the same buffer, and the destination starts exactly where the
    // source ends. For k = 200 this uses 400 of the 640 bits.
    bits_copy(v.data(), k, v.data(), 0, k);
    EXPECT_EQ(v, want) << "period " << k;
  }
}

// ================================================================ the index model

// An element as a comparable value: integers (booleans among them) by value,
// so that a boolean held as int8 compares equal; other types by their bytes;
// nested items by address (the structural functions share items).
struct Key {
  // Types of 16-byte elements fill both words; every other type uses a alone and leaves b zero.
  uint64_t a = 0, b = 0;
  bool operator==(const Key&) const = default;
};

// Reads element i in row-major order and turns it into a key, choosing how by the element type.
Key key_at(Pocket* p, uint64_t i) {
  const char* d = static_cast<const char*>(data_of(p));
  Key k;
  switch (eltype_of(p)) {
    // A boolean gives 0 or 1, the same key as an int8 of that value, so a result stored as int8
    // still matches a boolean model.
    case boolean: k.a = bit_get(d, static_cast<uint32_t>(i)); break;
    // Signed integers are sign-extended, so -1 held as int8, int16 or int32 gives one and the same
    // key.
    case int8: k.a = uint64_t(int64_t(reinterpret_cast<const int8_t*>(d)[i])); break;
    case int16: k.a = uint64_t(int64_t(reinterpret_cast<const int16_t*>(d)[i])); break;
    case int32: k.a = uint64_t(int64_t(reinterpret_cast<const int32_t*>(d)[i])); break;
    // Character codes are zero-extended, so wchar8 and wchar16 keys agree for the same code point.
    case char8: case wchar8: k.a = reinterpret_cast<const uint8_t*>(d)[i]; break;
    case wchar16: k.a = reinterpret_cast<const uint16_t*>(d)[i]; break;
    // A nested slot is keyed by the address it holds. Items the function shares compare equal,
    // while new items with equal contents do not.
    case wchar32: case nested: k.a = reinterpret_cast<const uint32_t*>(d)[i]; break;
    // float64 and int64 are keyed by their raw 8 bytes.
    case float64: case int64: std::memcpy(&k.a, d + 8 * i, 8); break;
    // Every other type, which here means cmpx and decf_dpd, is keyed by 16 raw bytes spread over
    // both words.
    default: std::memcpy(&k, d + 16 * i, 16); break;
  }
  return k;
}

// The fill of a simple type as a key.
Key fill_key(ElType t) {
  // Numeric types other than decf_dpd keep the default key. char8 takes the value 4 as held, and
  // the other character types take the code of a space.
  Key k;
  if (t == char8) k.a = 4;
  else if (eltype_desc[t].flags & EF_CHAR) k.a = ' ';
  else if (t == decf_dpd) {
    // The decf_dpd fill is not assumed. It is obtained by converting the permanent empty numeric
    // through a cursor aimed at decf_dpd, then copying the 16 bytes it produces.
    LocalRoot r(perm_empty_num());
    Cursor c;
    cursor_open(&c, &r);
    cursor_set_target(&c, decf_dpd);   // an empty source yields the prototype: zero
    std::memcpy(&k, c.value, 16);
  }
  return k;
}

// An array as its shape plus all its keys in row-major order. Equality needs both the shape and
// every element to match.
struct Model {
  std::vector<uint32_t> shape;
  std::vector<Key> v;
  bool operator==(const Model&) const = default;
};

// The product of the axis lengths: an empty shape gives 1, as for a scalar, and any zero axis
// gives 0.
uint64_t count_of_shape(const std::vector<uint32_t>& s) {
  uint64_t n = 1;
  for (uint32_t x : s) n *= x;
  return n;
}

// Reads every element of a real pocket into a model, using shape_of and rank_of for the shape.
Model model_of(Pocket* p) {
  Model m;
  m.shape.assign(shape_of(p), shape_of(p) + rank_of(p));
  uint64_t n = count_of_shape(m.shape);
  for (uint64_t i = 0; i < n; i++) m.v.push_back(key_at(p, i));
  return m;
}

// Row-major position of an index: in shape 3 5 7, index 1 2 3 gives (1×5+2)×7+3 = 52.
uint64_t ravel_index(const std::vector<uint32_t>& shape, const std::vector<int64_t>& idx) {
  uint64_t r = 0;
  for (size_t i = 0; i < shape.size(); i++) r = r * shape[i] + idx[i];
  return r;
}

// Builds a model of the given shape, asking `at` for each element by index.
Model build(const std::vector<uint32_t>& shape, const std::function<Key(const std::vector<int64_t>&)>& at) {
  Model m{shape, {}};
  std::vector<int64_t> idx(shape.size(), 0);
  for (uint64_t i = 0, n = count_of_shape(shape); i < n; i++) {
    m.v.push_back(at(idx));
    // The last axis advances first and carries leftwards. In shape 2 3, the index after 0 2 is 1
    // 0.
    for (size_t a = shape.size(); a-- > 0;)
      if (++idx[a] < shape[a]) break;
      else idx[a] = 0;
  }
  return m;
}

Key element(const Model& m, const std::vector<int64_t>& idx) { return m.v[ravel_index(m.shape, idx)]; }

// Result index i along axis k reads argument index n-1-i on that axis; all other axes are left as
// they are.
Model model_reverse(const Model& m, uint32_t k) {
  return build(m.shape, [&](const std::vector<int64_t>& idx) {
    std::vector<int64_t> s = idx;
    s[k] = m.shape[k] - 1 - idx[k];
    return element(m, s);
  });
}

// `amounts` holds either one amount for every row or one amount per position of the other axes,
// indexed row-major over those axes in their original order.
Model model_rotate(const Model& m, uint32_t k, const std::vector<int64_t>& amounts) {
  int64_t n = m.shape[k];
  return build(m.shape, [&](const std::vector<int64_t>& idx) {
    std::vector<uint32_t> other;
    std::vector<int64_t> oidx;
    for (size_t a = 0; a < idx.size(); a++)
      if (a != k) other.push_back(m.shape[a]), oidx.push_back(idx[a]);
    int64_t amt = amounts.size() == 1 ? amounts[0] : amounts[ravel_index(other, oidx)];
    std::vector<int64_t> s = idx;
    // The double modulo keeps negative amounts in range. With n = 5, index 0 and amount -9: -9%5 =
    // -4, plus 5 is 1, mod 5 is 1, so element 1 is read, the same as a rotate by 1.
    s[k] = ((idx[k] + amt) % n + n) % n;
    return element(m, s);
  });
}

// x[i] is the result axis for argument axis i, and the result rank is the largest x[i] plus one.
// Argument axes sent to one result axis give a diagonal.
Model model_transpose(const Model& m, const std::vector<uint32_t>& x) {
  uint32_t rz = 0;
  for (uint32_t j : x) rz = std::max(rz, j + 1);
  std::vector<uint32_t> zs(rz, UINT32_MAX);
  // A shared result axis takes the shortest of its argument lengths. Shape 3 5 7 with x = 0 0 1
  // gives 3 7, and result (i,j) reads argument (i,i,j).
  for (size_t i = 0; i < x.size(); i++) zs[x[i]] = std::min(zs[x[i]], m.shape[i]);
  return build(zs, [&](const std::vector<int64_t>& idx) {
    std::vector<int64_t> s(x.size());
    for (size_t i = 0; i < x.size(); i++) s[i] = idx[x[i]];
    return element(m, s);
  });
}

// Take (drop false) or drop with one amount per axis.
Model model_take_drop(const Model& m, const std::vector<int64_t>& amt, bool drop, Key fill) {
  std::vector<uint32_t> zs;
  std::vector<int64_t> start;
  for (size_t a = 0; a < amt.size(); a++) {
    int64_t n = m.shape[a], x = amt[a], mag = std::abs(x);
    // Drop cannot go below zero: dropping 9 from a length of 5 leaves length 0.
    int64_t len = drop ? std::max<int64_t>(0, n - mag) : mag;
    zs.push_back(static_cast<uint32_t>(len));
    // A negative take starts at n-mag, which is below zero when taking more than n. With n = 5 and
    // x = -7 the start is -2, so result positions 0 and 1 become fill. A positive drop starts at
    // min(mag, n) and a negative drop starts at 0.
    start.push_back(drop ? (x >= 0 ? std::min(mag, n) : 0) : (x >= 0 ? 0 : n - mag));
  }
  return build(zs, [&](const std::vector<int64_t>& idx) {
    std::vector<int64_t> s(idx.size());
    for (size_t a = 0; a < idx.size(); a++) {
      s[a] = idx[a] + start[a];
      // Any axis out of range means fill. Drop's start and length always stay in range, which is
      // why the drop model is given an empty key.
      if (s[a] < 0 || s[a] >= m.shape[a]) return fill;
    }
    return element(m, s);
  });
}

// The two models must agree on every axis but k. The result length along k is the sum of the two.
Model model_catenate(const Model& x, const Model& y, uint32_t k) {
  std::vector<uint32_t> zs = x.shape;
  zs[k] += y.shape[k];
  return build(zs, [&](const std::vector<int64_t>& idx) {
    // Positions below x's length along k come from x; the rest come from y, moved back by that
    // length.
    if (idx[k] < x.shape[k]) return element(x, idx);
    std::vector<int64_t> s = idx;
    s[k] -= x.shape[k];
    return element(y, s);
  });
}

// ================================================================ test arrays

const ElType every_type[] = {boolean, int8,  int16,   int32,   int64,   float64, cmpx,
                             decf_dpd, char8, wchar8, wchar16, wchar32, nested};

// An array of random elements. Nested items are two-element vectors, so
// that no result is ever held simple.
Pocket* random_array(ElType t, const std::vector<uint32_t>& shape, std::mt19937& g) {
  // The element count is held in 32 bits, which is ample for the small shapes used here.
  uint32_t n = static_cast<uint32_t>(count_of_shape(shape));
  // The new array is held while it is filled, and z.give() hands it to the caller.
  LocalRoot z(new_array(t, static_cast<uint32_t>(shape.size()), n), true);
  // Shape entries are copied as 4-byte values, which matches the uint32_t lengths.
  std::memcpy(shape_of(z.p()), shape.data(), shape.size() * 4);
  if (t != nested) {
    // Booleans are packed eight to a byte, rounded up, so 37 elements take 5 bytes.
    uint32_t bytes = t == boolean ? (n + 7) / 8 : n * eltype_desc[t].bytes;
    uint8_t* d = static_cast<uint8_t*>(data_of(z.p()));
    for (uint32_t i = 0; i < bytes; i++) d[i] = static_cast<uint8_t>(g());
    return z.give();
  }
  for (uint32_t i = 0; i < n; i++) {
    // Each item is a new int8 vector of two, of which only the first element is set here. Its slot
    // holds its address, and the key model compares those addresses.
    Pocket* item = new_vector(int8, 2);
    static_cast<int8_t*>(data_of(item))[0] = static_cast<int8_t>(g());
    slots_of(z.p())[i] = addr_of(item);
  }
  return z.give();
}

Pocket* int_vector(const std::vector<int64_t>& v) {
  // Values are narrowed to int32; every caller passes small amounts, axes or lengths.
  Pocket* p = new_vector(int32, static_cast<uint32_t>(v.size()));
  for (size_t i = 0; i < v.size(); i++) static_cast<int32_t*>(data_of(p))[i] = static_cast<int32_t>(v[i]);
  return p;
}

// An axis as written (⎕IO is 1 in a clear workspace).
Pocket* axis_of(uint32_t k) { return make_int_scalar(k + 1); }

// Applies f to a result it owns and compares with the model.
void expect_model(Pocket* result, const Model& want, const std::string& what) {
  // The result is released when r goes out of scope, so after each check no reference is left
  // behind for the driver's count check.
  LocalRoot r(result, true);
  EXPECT_EQ(model_of(r.p()), want) << what;
}

// ================================================================ every element type

TEST_F(Struct, ElementMovesOverEveryElementTypeMatchTheIndexModel) {
  std::mt19937 g(2024);
  for (ElType t : every_type) {
    // Odd lengths put booleans across byte edges; 2 16 8 keeps them on bytes.
    for (const std::vector<uint32_t>& shape :
         {std::vector<uint32_t>{3, 5, 7}, std::vector<uint32_t>{2, 16, 8}, std::vector<uint32_t>{37}}) {
      // The type name and rank go into every failure message, so a failing case can be found among
      // all the loops.
      std::string name = std::string(eltype_names[t]) + " rank " + std::to_string(shape.size());
      LocalRoot w(random_array(t, shape, g), true);
      Model m = model_of(w.p());
      uint32_t r = static_cast<uint32_t>(shape.size());
      Key fill = fill_key(t);
      for (uint32_t k = 0; k < r; k++) {
        LocalRoot ax(axis_of(k), true);
        // A null left argument to struct_rotate asks for a reverse along the axis.
        expect_model(struct_rotate(nullptr, w.p(), ax.p(), false), model_reverse(m, k),
                     name + " reverse along " + std::to_string(k));
        // An amount of -9 is longer than most of these axes, so it wraps past a whole turn.
        for (int64_t amt : {2, -9}) {
          LocalRoot x(make_int_scalar(amt), true);
          expect_model(struct_rotate(x.p(), w.p(), ax.p(), false), model_rotate(m, k, {amt}),
                       name + " rotate " + std::to_string(amt) + " along " + std::to_string(k));
        }
        std::vector<int64_t> amounts;
        std::vector<uint32_t> other;
        for (uint32_t a = 0; a < r; a++)
          if (a != k) other.push_back(shape[a]);
        // Amounts from -10 to 10, one for each position of the axes other than k.
        for (uint64_t i = 0; i < count_of_shape(other); i++) amounts.push_back(int64_t(g() % 21) - 10);
        // A rank-1 argument has no other axes, which gives a single amount, and that case is
        // already covered by the scalar rotates.
        if (amounts.size() > 1) {
          LocalRoot x(int_vector(amounts), true);
          uint32_t xshape[MAX_RANK];
          std::copy(other.begin(), other.end(), xshape);
          // The amounts are reshaped to the argument's shape with axis k removed, the shape a
          // rotate by an array is given.
          LocalRoot xr(struct_reshape_to(x.p(), static_cast<uint32_t>(other.size()), xshape), true);
          expect_model(struct_rotate(xr.p(), w.p(), ax.p(), false), model_rotate(m, k, amounts),
                       name + " rotate by an array along " + std::to_string(k));
        }
        // A second random array of the same shape, so catenating along any axis agrees on the
        // other axes.
        LocalRoot y(random_array(t, shape, g), true);
        expect_model(struct_catenate(w.p(), y.p(), ax.p(), false), model_catenate(m, model_of(y.p()), k),
                     name + " catenate along " + std::to_string(k));
      }
      if (r == 3) {
        // Besides true permutations, this list repeats axes to take diagonals; 0 0 0 gives the
        // main diagonal as a vector.
        const std::vector<uint32_t> perms[] = {{0, 2, 1}, {1, 0, 2}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1},
                                               {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0}};
        for (const std::vector<uint32_t>& x : perms) {
          // Axes are written one-based, matching ⎕IO 1.
          LocalRoot xa(int_vector({x[0] + 1, x[1] + 1, x[2] + 1}), true);
          expect_model(struct_transpose(xa.p(), w.p()), model_transpose(m, x),
                       name + " transpose " + std::to_string(x[0]) + std::to_string(x[1]) + std::to_string(x[2]));
        }
        // Monadic transpose reverses the order of the axes.
        expect_model(struct_transpose(nullptr, w.p()), model_transpose(m, {2, 1, 0}), name + " monadic transpose");
      }
      // Takes that pad need the fill; nested fills are new items, tested apart.
      const std::vector<int64_t> takes[] = {{2, -4, 6}, {-3, 5, -7}, {1, 1, 1}, {0, 2, 3}, {5, -6, 9}, {-4, 8, -1}};
      for (const std::vector<int64_t>& x : takes) {
        // Rank 3 uses all three amounts and rank 2 uses the first two.
        std::vector<int64_t> a(x.begin(), x.begin() + r);
        // The rank-1 vector has length 37, so these amounts include both overtakes (54 and -42)
        // and plain takes.
        if (r == 1) a[0] = x[2] * 6;   // 36, -42, 6, 18, 54, -6 of 37
        bool pads = false;
        for (uint32_t i = 0; i < r; i++) pads |= std::abs(a[i]) > shape[i];
        // The model cannot predict the address of a nested fill item, so nested takes that pad are
        // skipped.
        if (t == nested && pads) continue;
        LocalRoot xa(int_vector(a), true);
        expect_model(struct_take(xa.p(), w.p(), nullptr), model_take_drop(m, a, false, fill), name + " take");
        expect_model(struct_drop(xa.p(), w.p(), nullptr), model_take_drop(m, a, true, {}), name + " drop");
      }
      // Laminate: a new axis of two between the first two.
      LocalRoot y(random_array(t, shape, g), true);
      // With ⎕IO 1, an axis of 1.5 places the new axis between the first two axes.
      LocalRoot half(make_float_scalar(1.5), true);
      std::vector<uint32_t> s1 = shape;
      // Both models get an axis of length one at position 1, so catenating them there gives the
      // laminate. Shape 3 5 7 becomes 3 1 5 7, and the result is 3 2 5 7.
      s1.insert(s1.begin() + 1, 1);
      Model mx = m, my = model_of(y.p());
      mx.shape = s1, my.shape = s1;
      expect_model(struct_catenate(w.p(), y.p(), half.p(), false), model_catenate(mx, my, 1), name + " laminate");
    }
  }
}

// Boolean transposes and rotates by column on shapes that span several 8 x 8
// blocks and several 64-column blocks, with rows that start at odd bits.
TEST_F(Struct, BooleanTransposesAndColumnRotatesAcrossBlocks) {
  std::mt19937 g(11);
  // Rows of 13 bits begin at odd bit offsets. The lengths 9 and 67 cross both 8 × 8 blocks and
  // 64-column blocks without filling them.
  LocalRoot w(random_array(boolean, {9, 67, 13}, g), true);
  Model m = model_of(w.p());
  // Both full permutations and diagonals, as in the test over every type.
  const std::vector<uint32_t> perms[] = {{1, 2, 0}, {2, 0, 1}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  for (const std::vector<uint32_t>& x : perms) {
    LocalRoot xa(int_vector({x[0] + 1, x[1] + 1, x[2] + 1}), true);
    expect_model(struct_transpose(xa.p(), w.p()), model_transpose(m, x),
                 "transpose " + std::to_string(x[0]) + std::to_string(x[1]) + std::to_string(x[2]));
  }
  for (const std::vector<uint32_t>& shape : {std::vector<uint32_t>{70, 130}, std::vector<uint32_t>{3, 21, 200}}) {
    LocalRoot v(random_array(boolean, shape, g), true);
    Model mv = model_of(v.p());
    uint32_t r = static_cast<uint32_t>(shape.size());
    // Axis k never reaches the last axis, so every rotate here moves whole rows, with one amount
    // per column.
    for (uint32_t k = 0; k + 1 < r; k++) {
      std::vector<uint32_t> other;
      for (uint32_t a = 0; a < r; a++)
        if (a != k) other.push_back(shape[a]);
      std::vector<int64_t> amounts;
      // Amounts from -150 to 150, beyond some of these axis lengths, so many of them wrap more
      // than a whole turn.
      for (uint64_t i = 0; i < count_of_shape(other); i++) amounts.push_back(int64_t(g() % 301) - 150);
      LocalRoot x(int_vector(amounts), true);
      uint32_t xshape[MAX_RANK];
      std::copy(other.begin(), other.end(), xshape);
      LocalRoot xr(struct_reshape_to(x.p(), static_cast<uint32_t>(other.size()), xshape), true);
      LocalRoot ax(axis_of(k), true);
      expect_model(struct_rotate(xr.p(), v.p(), ax.p(), false), model_rotate(mv, k, amounts),
                   "rotate rank " + std::to_string(r) + " along " + std::to_string(k));
    }
  }
}

// ================================================================ how results are held

TEST_F(Struct, ResultsEqualToAnArgumentAreThatArgument) {
  std::mt19937 g(5);
  LocalRoot w(random_array(int32, {4, 6}, g), true);
  LocalRoot shape(struct_shape(w.p()), true);
  LocalRoot zero(make_int_scalar(0), true), six(make_int_scalar(6), true);
  LocalRoot v(random_array(boolean, {40}, g), true);
  // same refers to the LocalRoot whose pocket the call should hand back.
  struct Case {
    const char* what;
    std::function<Pocket*()> call;
    LocalRoot& same;
  };
  const Case cases[] = {
      {"(⍴M)⍴M", [&] { return struct_reshape(shape.p(), w.p()); }, w},
      {"0⌽M", [&] { return struct_rotate(zero.p(), w.p(), nullptr, false); }, w},
      {"6⌽M, a whole turn", [&] { return struct_rotate(six.p(), w.p(), nullptr, false); }, w},
      {"0↓M", [&] { return struct_drop(zero.p(), w.p(), nullptr); }, w},
      {"(⍴M)↑M", [&] { return struct_take(shape.p(), w.p(), nullptr); }, w},
      {",V", [&] { return struct_ravel(v.p(), nullptr); }, v},
      {"⍉V", [&] { return struct_transpose(nullptr, v.p()); }, v},
      {"↑V", [&] { return struct_mix(v.p(), nullptr); }, v},
      {"∊V", [&] { return struct_enlist(v.p()); }, v},
      {"⊃0", [&] { return struct_first(zero.p()); }, zero},
      {"⊂0", [&] { return struct_enclose(zero.p(), nullptr); }, zero},
  };
  for (const Case& c : cases) {
    // The result must be the argument pocket itself, shown by equal addresses and exactly one more
    // reference, not a copy.
    uint32_t before = c.same.p()->refc;
    LocalRoot z(c.call(), true);
    EXPECT_EQ(z.p(), c.same.p()) << c.what;
    EXPECT_EQ(c.same.p()->refc, before + 1) << c.what;
  }
}

TEST_F(Struct, BooleansOfOneElementAreInt8AndScalarsOfOneFamilyAreSimple) {
  std::mt19937 g(9);
  LocalRoot b(random_array(boolean, {20}, g), true);
  LocalRoot one(make_int_scalar(1), true), two(make_int_scalar(2), true), five(make_int_scalar(5), true);
  // Holds 1, 2 and the character 'a' as three nested items, so the drop case below still mixes
  // numbers with a character.
  LocalRoot mixed(new_vector(nested, 3), true);   // 1 2 'a' held nested
  for (int i = 0; i < 3; i++) {
    Pocket* item = i == 2 ? new_scalar(wchar8) : make_int_scalar(i + 1);
    if (i == 2) *static_cast<uint8_t*>(data_of(item)) = 'a';
    slots_of(mixed.p())[i] = addr_of(item);
  }
  struct Case {
    const char* what;
    std::function<Pocket*()> call;
    ElType want;
  };
  // The expected types say that a one-element boolean result is int8, while longer results stay
  // boolean. Results whose items are all simple numbers are held simple, but a number next to a
  // character stays nested.
  const Case cases[] = {
      {"1↑boolean", [&] { return struct_take(one.p(), b.p(), nullptr); }, int8},
      {"5↓boolean", [&] { return struct_drop(five.p(), b.p(), nullptr); }, boolean},
      {"first of boolean", [&] { return struct_first(b.p()); }, int8},
      {"5⍴1", [&] { return struct_reshape(five.p(), one.p()); }, boolean},
      {"1⍴1", [&] { return struct_reshape(one.p(), one.p()); }, int8},
      {"2↑1 2 'a'", [&] { return struct_take(two.p(), mixed.p(), nullptr); }, int8},
      {"1↓1 2 'a' keeps the mix", [&] { return struct_drop(one.p(), mixed.p(), nullptr); }, nested},
      {"1 ⍴ of the mix", [&] { return struct_reshape(one.p(), mixed.p()); }, int8},
      {"boolean,1", [&] { return struct_catenate(b.p(), one.p(), nullptr, false); }, boolean},
      {"boolean,2", [&] { return struct_catenate(b.p(), two.p(), nullptr, false); }, int8},
  };
  for (const Case& c : cases) {
    LocalRoot z(c.call(), true);
    EXPECT_EQ(eltype_of(z.p()), c.want) << c.what;
  }
  LocalRoot f(struct_first(b.p()), true);
  // The first of a boolean is compared by address against the two permanent scalars.
  EXPECT_TRUE(f.p() == perm_zero() || f.p() == perm_one()) << "a boolean scalar is a permanent scalar";
}

// ================================================================ classic characters beside Unicode

// A character array of type t, shape `shape`, elements `v` (code points, or
// ⎕AV positions for char8).
Pocket* char_array(ElType t, const std::vector<uint32_t>& shape, const std::vector<uint32_t>& v) {
  // Element width comes from eltype_desc. A scalar passes an empty shape, so no shape is copied.
  Pocket* z = new_array(t, static_cast<uint32_t>(shape.size()), static_cast<uint32_t>(v.size()));
  if (!shape.empty()) std::memcpy(shape_of(z), shape.data(), shape.size() * 4);
  for (size_t i = 0; i < v.size(); i++) {
    switch (eltype_desc[t].bytes) {
      case 1: static_cast<uint8_t*>(data_of(z))[i] = static_cast<uint8_t>(v[i]); break;
      case 2: static_cast<uint16_t*>(data_of(z))[i] = static_cast<uint16_t>(v[i]); break;
      default: static_cast<uint32_t*>(data_of(z))[i] = v[i]; break;
    }
  }
  return z;
}

// Reads every element back zero-extended to 32 bits, whatever the width of the character type.
std::vector<uint32_t> elements_of(Pocket* z) {
  std::vector<uint32_t> v;
  uint32_t n = count_of(z);
  for (uint32_t i = 0; i < n; i++) {
    switch (eltype_desc[eltype_of(z)].bytes) {
      case 1: v.push_back(static_cast<uint8_t*>(data_of(z))[i]); break;
      case 2: v.push_back(static_cast<uint16_t*>(data_of(z))[i]); break;
      default: v.push_back(static_cast<uint32_t*>(data_of(z))[i]); break;
    }
  }
  return v;
}

// Classic characters (char8: positions in ⎕AV) joined with Unicode text in
// any form of catenate and laminate become the code points that ⎕AVU gives
// them; the result is held in the narrowest character type. Classic beside
// classic, or beside text that adds nothing, stays classic.
TEST_F(Struct, ClassicCharactersJoinUnicodeTextThroughAvu) {
  // An index of 0 is treated as not found, so position 0 is never picked. low is the first
  // position whose default ⎕AVU code is an uppercase ASCII letter; high is the first whose code is
  // above 255.
  uint32_t low = 0, high = 0;   // positions that ⎕AVU maps below 256 and above 255
  for (uint32_t i = 0; i < 256; i++) {
    if (!low && avu_default[i] >= 'A' && avu_default[i] <= 'Z') low = i;
    if (!high && avu_default[i] > 255) high = i;
  }
  ASSERT_TRUE(low && high);
  // L and H are what those positions become. λ needs 16 bits and the smiley needs 32, so these set
  // the widths expected below.
  const uint32_t L = avu_default[low], H = avu_default[high], LAMBDA = 0x3BB, SMILE = 0x1F600;
  LocalRoot classic_v(char_array(char8, {2}, {low, high}), true);
  LocalRoot classic_low(char_array(char8, {1}, {low}), true);
  LocalRoot classic_m(char_array(char8, {2, 2}, {low, high, high, low}), true);
  LocalRoot classic_s(char_array(char8, {}, {high}), true);
  LocalRoot lambda(char_array(wchar16, {1}, {LAMBDA}), true);
  LocalRoot x8(char_array(wchar8, {1}, {'x'}), true);
  LocalRoot smile_row(char_array(wchar32, {1, 2}, {SMILE, 'y'}), true);
  LocalRoot pair16(char_array(wchar16, {2}, {LAMBDA, 'z'}), true);
  LocalRoot m16(char_array(wchar16, {2, 2}, {LAMBDA, 'a', 'b', LAMBDA}), true);
  LocalRoot s16(char_array(wchar16, {}, {LAMBDA}), true);
  LocalRoot empty16(char_array(wchar16, {0}, {}), true);
  LocalRoot half(make_float_scalar(0.5), true);
  struct Case {
    const char* what;
    std::function<Pocket*()> call;
    ElType type;
    std::vector<uint32_t> shape, elements;
  };
  // Each expected type is the narrowest character type that holds the largest code point. In the
  // case of a classic scalar beside a wchar16 matrix, the scalar is repeated in front of each row,
  // so the result has shape 2 3.
  const Case cases[] = {
      {"classic,λ", [&] { return struct_catenate(classic_v.p(), lambda.p(), nullptr, false); }, wchar16, {3},
       {L, H, LAMBDA}},
      {"x,classic letter narrows", [&] { return struct_catenate(x8.p(), classic_low.p(), nullptr, false); },
       wchar8, {2}, {'x', L}},
      {"classic matrix⍪wchar32 row", [&] { return struct_catenate(classic_m.p(), smile_row.p(), nullptr, true); },
       wchar32, {3, 2}, {L, H, H, L, SMILE, 'y'}},
      {"classic,[0.5]wchar16", [&] { return struct_catenate(classic_v.p(), pair16.p(), half.p(), false); },
       wchar16, {2, 2}, {L, H, LAMBDA, 'z'}},
      {"classic scalar,wchar16 matrix", [&] { return struct_catenate(classic_s.p(), m16.p(), nullptr, false); },
       wchar16, {2, 3}, {H, LAMBDA, 'a', H, 'b', LAMBDA}},
      {"wchar16 scalar⍪classic matrix", [&] { return struct_catenate(s16.p(), classic_m.p(), nullptr, true); },
       wchar16, {3, 2}, {LAMBDA, LAMBDA, L, H, H, L}},
      {"classic,classic", [&] { return struct_catenate(classic_v.p(), classic_low.p(), nullptr, false); }, char8,
       {3}, {low, high, low}},
      {"classic,empty text", [&] { return struct_catenate(classic_v.p(), empty16.p(), nullptr, false); }, char8,
       {2}, {low, high}},
  };
  for (const Case& c : cases) {
    LocalRoot z(c.call(), true);
    EXPECT_EQ(eltype_of(z.p()), c.type) << c.what;
    EXPECT_EQ(std::vector<uint32_t>(shape_of(z.p()), shape_of(z.p()) + rank_of(z.p())), c.shape) << c.what;
    EXPECT_EQ(elements_of(z.p()), c.elements) << c.what;
  }
  // The translation is the ⎕AVU in force: rotated by one, position p gives
  // what p+1 gave.
  LocalRoot avu(new_vector(int32, 256), true);
  // The new ⎕AVU is the default shifted by one position, so position p now maps to what p+1 mapped
  // to before.
  for (uint32_t i = 0; i < 256; i++) static_cast<int32_t*>(data_of(avu.p()))[i] = avu_default[(i + 1) % 256];
  sysvar_set(SV_AVU, avu.p());
  // The same classic letter now comes out as avu_default[low+1], which shows that the translation
  // reads the ⎕AVU in force at the time.
  LocalRoot z(struct_catenate(classic_low.p(), lambda.p(), nullptr, false), true);
  EXPECT_EQ(elements_of(z.p()), (std::vector<uint32_t>{avu_default[low + 1], LAMBDA}));
}

// ================================================================ errors

struct Raised {
  // Both fields stay zero when the call raises nothing.
  int en = 0, msgid = 0;
};
// A result that comes back normally is released, so a case that fails to raise does not leave a
// reference behind.
Raised raised_by(const std::function<Pocket*()>& f) {
  try {
    Pocket* z = f();
    release(z);
  } catch (const AplError& e) {
    return {e.en, e.msgid};
  }
  return {};
}

TEST_F(Struct, ErrorsCarryTheirMessageIds) {
  std::mt19937 g(3);
  LocalRoot m(random_array(int8, {2, 3}, g), true);
  // Rank 15 is built without error, and every LIMIT_ERROR case below would need rank 16: a shape
  // of sixteen ones, a laminate of rank 15, or a mix of rank-15 items.
  LocalRoot sixteen(int_vector(std::vector<int64_t>(16, 1)), true);
  LocalRoot one(make_int_scalar(1), true), pair(int_vector({1, 1}), true), big_axis(make_int_scalar(3), true);
  LocalRoot two_axes(int_vector({1, 2}), true), falling(int_vector({2, 1}), true);
  LocalRoot deep(random_array(int8, std::vector<uint32_t>(15, 1), g), true);
  struct Case {
    const char* what;
    std::function<Pocket*()> call;
    int en, msgid;
  };
  const Case cases[] = {
      {"(16⍴1)⍴1", [&] { return struct_reshape(sixteen.p(), one.p()); }, LIMIT_ERROR, 46},
      {"(16⍴1)↑1", [&] { return struct_take(sixteen.p(), one.p(), nullptr); }, LIMIT_ERROR, 46},
      {"deep,[0.5]deep", [&] {
         LocalRoot h(make_float_scalar(0.5), true);
         return struct_catenate(deep.p(), deep.p(), h.p(), false);
       }, LIMIT_ERROR, 46},
      {"↑ of an item of rank 15", [&] {
         // Two enclosures of the rank-15 array make a vector, and mixing it would add one more
         // axis.
         LocalRoot e(struct_enclose(deep.p(), nullptr), true);
         LocalRoot v(struct_catenate(e.p(), e.p(), nullptr, false), true);
         return struct_mix(v.p(), nullptr);
       }, LIMIT_ERROR, 46},
      {"2↑[1 1]M", [&] { return struct_take(one.p(), m.p(), pair.p()); }, INDEX_ERROR, 39},
      {"1 1↑[1 2 ... ] length", [&] { return struct_take(one.p(), m.p(), two_axes.p()); }, LENGTH_ERROR, 0},
      {"M,[3]M", [&] { return struct_catenate(m.p(), m.p(), big_axis.p(), false); }, INDEX_ERROR, 43},
      {"M,[1 2]M", [&] { return struct_catenate(m.p(), m.p(), two_axes.p(), false); }, LENGTH_ERROR, 43},
      {"M,[M]M", [&] { return struct_catenate(m.p(), m.p(), m.p(), false); }, RANK_ERROR, 43},
      {",[2 1]M", [&] { return struct_ravel(m.p(), falling.p()); }, INDEX_ERROR, 43},
      {"⌽[3]M", [&] { return struct_rotate(nullptr, m.p(), big_axis.p(), false); }, INDEX_ERROR, 43},
      {"↓[3]M", [&] { return struct_split(m.p(), big_axis.p()); }, INDEX_ERROR, 43},
  };
  for (const Case& c : cases) {
    Raised r = raised_by(c.call);
    EXPECT_EQ(r.en, c.en) << c.what;
    EXPECT_EQ(r.msgid, c.msgid) << c.what;
  }
}

// Shapes too big to count are LIMIT ERROR before anything is allocated;
// shapes that count but do not fit the workspace are WS FULL.
TEST_F(Struct, HugeShapesAreLimitErrorOrWsFull) {
  // Pausing stress mode means each WS FULL case costs just one compaction.
  StressPause pause;   // WS FULL compacts: keep it to one compaction
  LocalRoot one(make_int_scalar(1), true), half(make_float_scalar(0.5), true);
  // 100000 × 100000 = 10^10 elements, a count too large for 32 bits.
  LocalRoot counts_overflow(int_vector({100000, 100000}), true);
  // 2^32 is one past the largest 32-bit count.
  LocalRoot too_long(make_float_scalar(4294967296.0), true);
  LocalRoot big_float(make_int_scalar(300000000), true);   // 2.4 GB of float64
  // 2000000000 float64 elements need 16×10^9 bytes, which gives LIMIT_ERROR. The same count of
  // booleans needs 250000000 bytes and gives WS_FULL.
  LocalRoot bigger(make_int_scalar(2000000000), true);
  struct Case {
    const char* what;
    std::function<Pocket*()> call;
    int en;
  };
  const Case cases[] = {
      {"100000 100000⍴1", [&] { return struct_reshape(counts_overflow.p(), one.p()); }, LIMIT_ERROR},
      {"(2*32)⍴1: no 32-bit count", [&] { return struct_reshape(too_long.p(), one.p()); }, DOMAIN_ERROR},
      {"(2*32)↑1: no 32-bit count", [&] { return struct_take(too_long.p(), one.p(), nullptr); }, DOMAIN_ERROR},
      {"100000 100000↑1", [&] { return struct_take(counts_overflow.p(), one.p(), nullptr); }, LIMIT_ERROR},
      {"300000000⍴0.5", [&] { return struct_reshape(big_float.p(), half.p()); }, WS_FULL},
      {"2000000000⍴0.5 (data size)", [&] { return struct_reshape(bigger.p(), half.p()); }, LIMIT_ERROR},
      {"2000000000↑1 (booleans)", [&] { return struct_take(bigger.p(), one.p(), nullptr); }, WS_FULL},
  };
  for (const Case& c : cases) EXPECT_EQ(raised_by(c.call).en, c.en) << c.what;
}

// ================================================================ deep nesting

// ⊂⊂⊂ … 1 2 a hundred thousand deep: depth, prototype, enlist and the fill
// element walk it without native recursion.
TEST_F(Struct, NestingAHundredThousandDeep) {
  // Stress mode is paused because one compaction per level would make this test take quadratic
  // time.
  StressPause pause;   // a compaction per level would make it quadratic
  constexpr uint32_t DEPTH = 100000;
  LocalRoot w(new_vector(int8, 2), true);
  static_cast<int8_t*>(data_of(w.p()))[0] = 7;
  static_cast<int8_t*>(data_of(w.p()))[1] = 9;
  // Each pass encloses the previous result, and set replaces the held pocket with the new one.
  for (uint32_t i = 0; i < DEPTH; i++) {
    Pocket* e = struct_enclose(w.p(), nullptr);
    w.set(e);
  }
  {
    LocalRoot d(struct_depth(w.p()), true);
    // The simple vector has depth 1 and each enclose adds one, so the depth is DEPTH+1.
    EXPECT_EQ(*static_cast<int32_t*>(data_of(d.p())), int32_t(DEPTH + 1));
  }
  {
    // Enlist goes through every level down to the vector 7 9.
    LocalRoot e(struct_enlist(w.p()), true);
    ASSERT_EQ(count_of(e.p()), 2u);
    EXPECT_EQ(static_cast<int8_t*>(data_of(e.p()))[1], 9);
  }
  {
    // The prototype keeps every level of nesting but zeroes the leaves, so its enlist gives two
    // zero elements.
    LocalRoot p(prototype(w.p()), true);
    LocalRoot d(struct_depth(p.p()), true);
    EXPECT_EQ(*static_cast<int32_t*>(data_of(d.p())), int32_t(DEPTH + 1));
    LocalRoot e(struct_enlist(p.p()), true);
    EXPECT_EQ(model_of(e.p()), (Model{{2}, {Key{}, Key{}}}));
  }
  {
    // The fill element's depth is one less than the argument's, DEPTH rather than DEPTH+1.
    LocalRoot f(fill_element(w.p()), true);
    LocalRoot d(struct_depth(f.p()), true);
    EXPECT_EQ(*static_cast<int32_t*>(data_of(d.p())), int32_t(DEPTH));
  }
}

}  // namespace
