/*
 * Builds the scalar kernel records at static initialisation and hands them out. There are four
 * arrays: dyadic and monadic, each made once with float64 and once with decf_dpd as the floating
 * type F. The helper constructors below fill each ScalarKernel from an operation class. They set
 * its element and block loops, post code, operand and result types, identity, registration and
 * flags. The kernels of one function form a consecutive run whose first record carries a zero last
 * byte (FIRST). arith_su_dyadic and arith_su_monadic pick the array by fr and pair it with a
 * per-code table of which function codes have kernels.
 */
#include "arith_su.h"

#include <array>

#include "op_template.h"
#include "template.h"

// ================================================================ kernel records

constexpr bool FIRST = true;

// Kernels on plain numbers split their block loops across the worker
// threads on large arrays, where they are bound by memory.
template <class Op> constexpr uint8_t parallel_if_vector(uint8_t flags) {
  // Only operations for which op_is_vector<Op>() holds gain KF_PARALLEL_LARGE; for the rest the
  // flags pass through unchanged.
  return op_is_vector<Op>() ? uint8_t(flags | KF_PARALLEL_LARGE) : flags;
}

template <class Op>
constexpr ScalarKernel dyadic_kernel(uint8_t post, uint8_t identity, uint8_t registration, uint8_t flags,
                                     bool first = false) {
  // Field order: element loop, block loop, post code, operand type (Op::A), result type (Op::Z),
  // identity, registration, flags, then the first-of-function byte, which is 0 for the head of a
  // run and 1 for every later record.
  return {element_dyadic<Op>, block_dyadic<Op>, post, Op::A, Op::Z, identity, registration,
          parallel_if_vector<Op>(flags), uint8_t(first ? 0 : 1)};
}

// The same with a block loop of the kernel's own.
template <class Op>
constexpr ScalarKernel dyadic_kernel_block(BlockLoop block, uint8_t post, uint8_t identity, uint8_t flags,
                                           bool first = false) {
  // Registration is always REG_NORMAL here; only the block loop differs from the ordinary record.
  ScalarKernel k = dyadic_kernel<Op>(post, identity, REG_NORMAL, flags, first);
  k.block = block;
  return k;
}

// Chosen at compile time: float64 power gets the dedicated power_block<careful>, and every other F
// gets the generic block loop of Power<F, careful>.
template <ElType F, bool careful> constexpr BlockLoop power_block_of() {
  if constexpr (F == float64) return power_block<careful>;
  else return block_dyadic<Power<F, careful>>;
}

template <class Op>
constexpr ScalarKernel monadic_kernel(uint8_t post, uint8_t flags, bool first = false) {
  // A monadic operation names its operand type Op::B. The identity is always ID_NONE, since only
  // dyadic functions take one here.
  return {element_monadic<Op>, block_monadic<Op>, post, Op::B, Op::Z, ID_NONE, REG_NORMAL,
          parallel_if_vector<Op>(flags), uint8_t(first ? 0 : 1)};
}

// The generic kernel: operand type nested, a boolean result of all 0 or all
// 1, no block loop.
template <int V>
constexpr ScalarKernel generic_kernel(uint8_t identity, uint8_t registration, bool first = false) {
  // V is the fill value passed to element_fill; the null block loop and zero flags leave this
  // record with the element path only.
  return {element_fill<V>, nullptr, PC_NONE, nested, boolean, identity, registration, 0, uint8_t(first ? 0 : 1)};
}

// ================================================================ dyadic
// F is the floating type of the set: float64 (645) or decf_dpd (1287).

template <ElType F> constexpr uint8_t parallel_if_decimal() { return F == decf_dpd ? KF_PARALLEL : 0; }

// T: the operand type; the floating ones compare with the tolerance.
template <ElType T, Relation R> constexpr ScalarKernel compare_kernel(uint8_t identity) {
  // Integer and character comparisons get no KF_TOLERANCE; only float64, decf_dpd and cmpx compare
  // tolerantly.
  constexpr bool tolerant = T == float64 || T == decf_dpd || T == cmpx;
  return dyadic_kernel<Compare<T, R>>(PC_NONE, identity, REG_NORMAL, tolerant ? KF_TOLERANCE : 0);
}

// The four ordering functions: boolean, int8, int16, int32, floating.
template <ElType F, Relation R, class Bits>
constexpr std::array<ScalarKernel, 5> ordering_kernels(uint8_t identity) {
  // Five records in promotion order. The Bits kernel for boolean operands heads the run, followed
  // by int8, int16, int32 and F. For example, < with F = float64 gives BitLess, then Compare on
  // int8, int16, int32 and float64, all with identity ID_ZERO.
  return {dyadic_kernel<Bits>(PC_NONE, identity, REG_NORMAL, 0, FIRST), compare_kernel<int8, R>(identity),
          compare_kernel<int16, R>(identity), compare_kernel<int32, R>(identity), compare_kernel<F, R>(identity)};
}

// = and ≠: the character kernels (reached through the pre-selector only),
// the generic kernel that closes registration, then the numbers.
template <ElType F, Relation R, class Bits, int GENERIC>
constexpr std::array<ScalarKernel, 10> equality_kernels(uint8_t identity) {
  // Ten records. The wchar8 comparison heads the run and is followed by wchar16 and wchar32. The
  // generic kernel, fourth with REG_CLOSE, separates the characters from the numeric kernels.
  // GENERIC is its fill value, 0 for = and 1 for ≠ as called below.
  return {dyadic_kernel<Compare<wchar8, R>>(PC_NONE, identity, REG_NORMAL, 0, FIRST),
          compare_kernel<wchar16, R>(identity),
          compare_kernel<wchar32, R>(identity),
          generic_kernel<GENERIC>(identity, REG_CLOSE),
          dyadic_kernel<Bits>(PC_NONE, identity, REG_NORMAL, 0),
          compare_kernel<int8, R>(identity),
          compare_kernel<int16, R>(identity),
          compare_kernel<int32, R>(identity),
          compare_kernel<F, R>(identity),
          compare_kernel<cmpx, R>(identity)};
}

// + and −: int8 → int16 and int16 → int32 never overflow; int32 → int32
// escapes to int32 → F.
template <ElType F, template <ElType, ElType> class Op>
constexpr std::array<ScalarKernel, 6> additive_kernels() {
  // Only int32 → int32 is preferred and carries KF_RETRY. Its fallback is the next record, int32 →
  // F with PC_PLAIN, which the test sees as an int32 sum escaping to float64. F → F runs in
  // parallel only in the decimal set, cmpx in both.
  return {dyadic_kernel<Op<int8, int16>>(PC_NONE, ID_ZERO, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Op<int16, int32>>(PC_NONE, ID_ZERO, REG_NORMAL, 0),
          dyadic_kernel<Op<int32, int32>>(PC_NONE, ID_ZERO, REG_PREFERRED, KF_RETRY),
          dyadic_kernel<Op<int32, F>>(PC_PLAIN, ID_ZERO, REG_NORMAL, 0),
          dyadic_kernel<Op<F, F>>(PC_PLAIN, ID_ZERO, REG_NORMAL, parallel_if_decimal<F>()),
          dyadic_kernel<Op<cmpx, cmpx>>(PC_PLAIN, ID_ZERO, REG_NORMAL, KF_PARALLEL)};
}

// Joins any number of kernel arrays into one whose length is the sum of theirs.
template <class T, size_t... N>
constexpr auto concat(const std::array<T, N>&... parts) {
  // Value-initialised so that the whole join can run in a constant expression.
  std::array<T, (N + ...)> out{};
  // Running offset. For parts of lengths 1, 6 and 6 the copies land at 0, 1 and 7, giving 13
  // records.
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}

// Packs single records into an array so that they can be joined like the runs the other helpers
// return.
template <class... K> constexpr std::array<ScalarKernel, sizeof...(K)> run(K... k) { return {k...}; }

template <ElType F> constexpr auto make_dyadic_kernels() {
  // The identity of ⌊ is the largest value and that of ⌈ the smallest; their encodings differ
  // between the two sets.
  constexpr uint8_t MAX_ID = F == decf_dpd ? ID_MAX_DECF : ID_MAX_FLOAT;
  constexpr uint8_t MIN_ID = F == decf_dpd ? ID_MIN_DECF : ID_MIN_FLOAT;
  // Parts follow the function codes given in the comments. Codes 1, 13 and 14 have no run,
  // matching the zeros in dyadic_has. × prefers int32 → F over int32 → int32. ÷ starts with the
  // integer divide, which may retry, then the fast and careful floating divides.
  return concat(
      // 0: the prototype function
      run(generic_kernel<0>(ID_NONE, REG_NORMAL, FIRST)),
      // 2 +, 3 −
      additive_kernels<F, Plus>(), additive_kernels<F, Minus>(),
      // 4 ×
      run(dyadic_kernel<BitAnd>(PC_NONE, ID_ONE, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Times<int8, int16>>(PC_NONE, ID_ONE, REG_NORMAL, 0),
          dyadic_kernel<Times<int16, int32>>(PC_NONE, ID_ONE, REG_NORMAL, 0),
          dyadic_kernel<Times<int32, int32>>(PC_NONE, ID_ONE, REG_NORMAL, KF_RETRY),
          dyadic_kernel<Times<int32, F>>(PC_PLAIN, ID_ONE, REG_PREFERRED, 0),
          dyadic_kernel<Times<F, F>>(PC_PLAIN, ID_ONE, REG_NORMAL, parallel_if_decimal<F>()),
          dyadic_kernel<Times<cmpx, cmpx>>(PC_PLAIN, ID_ONE, REG_NORMAL, KF_PARALLEL)),
      // 5 ÷
      run(dyadic_kernel<DivideInt>(PC_NONE, ID_ONE, REG_NORMAL, KF_RETRY | KF_DIVISION, FIRST),
          dyadic_kernel<DivideFast<F>>(PC_RETRY, ID_ONE, REG_PREFERRED, KF_RETRY | KF_PARALLEL | KF_DIVISION),
          dyadic_kernel<DivideCareful<F>>(PC_DIVISION, ID_ONE, REG_PREFERRED, KF_DIVISION),
          dyadic_kernel<DivideCareful<cmpx>>(PC_DIVISION, ID_ONE, REG_NORMAL, KF_DIVISION)),
      // 6 ⌈, 7 ⌊
      run(dyadic_kernel<BitOr>(PC_NONE, MIN_ID, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Max<int8>>(PC_NONE, MIN_ID, REG_NORMAL, 0),
          dyadic_kernel<Max<int16>>(PC_NONE, MIN_ID, REG_NORMAL, 0),
          dyadic_kernel<Max<int32>>(PC_NONE, MIN_ID, REG_NORMAL, 0),
          dyadic_kernel<Max<F>>(PC_NONE, MIN_ID, REG_NORMAL, 0)),
      run(dyadic_kernel<BitAnd>(PC_NONE, MAX_ID, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Min<int8>>(PC_NONE, MAX_ID, REG_NORMAL, 0),
          dyadic_kernel<Min<int16>>(PC_NONE, MAX_ID, REG_NORMAL, 0),
          dyadic_kernel<Min<int32>>(PC_NONE, MAX_ID, REG_NORMAL, 0),
          dyadic_kernel<Min<F>>(PC_NONE, MAX_ID, REG_NORMAL, 0)),
      // 8 *
      run(dyadic_kernel_block<Power<F, false>>(power_block_of<F, false>(), PC_RETRY, ID_ONE, KF_RETRY, FIRST),
          dyadic_kernel_block<Power<F, true>>(power_block_of<F, true>(), PC_PLAIN, ID_ONE, KF_RETRY | KF_PARALLEL),
          dyadic_kernel<PowerCmpx>(PC_PLAIN, ID_ONE, REG_NORMAL, 0)),
      // 9 ⍟
      run(dyadic_kernel<Log<F>>(PC_PLAIN, ID_NONE, REG_NORMAL, KF_RETRY, FIRST),
          dyadic_kernel<Log<cmpx>>(PC_PLAIN, ID_NONE, REG_NORMAL, 0)),
      // 10 |
      run(dyadic_kernel<BitResidue>(PC_NONE, ID_ZERO, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Residue<int8>>(PC_NONE, ID_ZERO, REG_NORMAL, 0),
          dyadic_kernel<Residue<int16>>(PC_NONE, ID_ZERO, REG_NORMAL, 0),
          dyadic_kernel<Residue<int32>>(PC_NONE, ID_ZERO, REG_NORMAL, 0),
          dyadic_kernel<Residue<F>>(PC_PLAIN, ID_ZERO, REG_NORMAL, KF_TOLERANCE),
          dyadic_kernel<Residue<cmpx>>(PC_PLAIN, ID_ZERO, REG_NORMAL, KF_TOLERANCE)),
      // 11 !
      run(dyadic_kernel<Binomial<F>>(PC_PLAIN, ID_ONE, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Binomial<cmpx>>(PC_PLAIN, ID_ONE, REG_NORMAL, 0)),
      // 12 ○
      run(dyadic_kernel<Circle<F>>(PC_PLAIN, ID_NONE, REG_NORMAL, KF_RETRY, FIRST),
          dyadic_kernel<Circle<cmpx>>(PC_PLAIN, ID_NONE, REG_NORMAL, 0)),
      // 15 ∨
      run(dyadic_kernel<BitOr>(PC_NONE, ID_ZERO, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Gcd<int32>>(PC_NONE, ID_ZERO, REG_NORMAL, KF_RETRY),
          dyadic_kernel<Gcd<F>>(PC_PLAIN, ID_ZERO, REG_NORMAL, KF_TOLERANCE),
          dyadic_kernel<Gcd<cmpx>>(PC_PLAIN, ID_ZERO, REG_NORMAL, KF_TOLERANCE)),
      // 16 ∧ (its int32 → float64 fallback stays float64 in both sets)
      run(dyadic_kernel<BitAnd>(PC_NONE, ID_ONE, REG_NORMAL, 0, FIRST),
          dyadic_kernel<Lcm<int32, int32>>(PC_NONE, ID_ONE, REG_NORMAL, KF_RETRY),
          dyadic_kernel<Lcm<int32, float64>>(PC_PLAIN, ID_ONE, REG_NORMAL, 0),
          dyadic_kernel<Lcm<F, F>>(PC_PLAIN, ID_ONE, REG_NORMAL, KF_TOLERANCE),
          dyadic_kernel<Lcm<cmpx, cmpx>>(PC_PLAIN, ID_ONE, REG_NORMAL, KF_TOLERANCE)),
      // 17 ⍱, 18 ⍲
      run(dyadic_kernel<BitNor>(PC_NONE, ID_NONE, REG_NORMAL, 0, FIRST)),
      run(dyadic_kernel<BitNand>(PC_NONE, ID_NONE, REG_NORMAL, 0, FIRST)),
      // 19 < 20 ≤ 21 = 22 ≥ 23 > 24 ≠
      ordering_kernels<F, REL_LESS, BitLess>(ID_ZERO),
      ordering_kernels<F, REL_LESS_EQUAL, BitLessEqual>(ID_ONE),
      equality_kernels<F, REL_EQUAL, BitEqual, 0>(ID_ONE),
      ordering_kernels<F, REL_GREATER_EQUAL, BitGreaterEqual>(ID_ONE),
      ordering_kernels<F, REL_GREATER, BitGreater>(ID_ZERO),
      equality_kernels<F, REL_NOT_EQUAL, BitNotEqual, 1>(ID_ZERO));
}

//                                       0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24
static const uint8_t dyadic_has[25] = {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// ================================================================ monadic

template <ElType F, RoundKind K> constexpr std::array<ScalarKernel, 3> rounding_kernels() {
  // The int32 result kernel heads the run and may retry into the F → F kernel; all three carry
  // KF_OWN_CT.
  return {monadic_kernel<Round<F, K, int32>>(PC_NONE, KF_RETRY | KF_OWN_CT, FIRST),
          monadic_kernel<Round<F, K, F>>(PC_NONE, KF_OWN_CT),
          monadic_kernel<Round<cmpx, K, cmpx>>(PC_NONE, KF_OWN_CT)};
}

// Same layout as the dyadic maker. Codes 1 and 13 are skipped, matching the zeros in monadic_has.
template <ElType F> constexpr auto make_monadic_kernels() {
  // Negate and Magnitude on int8, int16 and int32 each retry into the next wider kernel. The test
  // follows − on int8 through int16 and int32 to float64.
  return concat(
      // 0: the prototype function
      run(generic_kernel<0>(ID_NONE, REG_NORMAL, FIRST)),
      // 2 + (conjugate)
      run(monadic_kernel<Conjugate>(PC_NONE, 0, FIRST)),
      // 3 −
      run(monadic_kernel<Negate<int8>>(PC_NONE, KF_RETRY, FIRST), monadic_kernel<Negate<int16>>(PC_NONE, KF_RETRY),
          monadic_kernel<Negate<int32>>(PC_NONE, KF_RETRY), monadic_kernel<Negate<F>>(PC_NONE, 0),
          monadic_kernel<Negate<cmpx>>(PC_NONE, 0)),
      // 4 × (signum)
      run(monadic_kernel<Signum<int32>>(PC_NONE, 0, FIRST), monadic_kernel<Signum<F>>(PC_NONE, 0),
          monadic_kernel<Signum<cmpx>>(PC_NONE, 0)),
      // 5 ÷ (reciprocal)
      run(monadic_kernel<Reciprocal<F>>(PC_PLAIN, KF_DIVISION, FIRST),
          monadic_kernel<Reciprocal<cmpx>>(PC_PLAIN, KF_DIVISION)),
      // 6 ⌈, 7 ⌊
      rounding_kernels<F, RK_CEILING>(), rounding_kernels<F, RK_FLOOR>(),
      // 8 *
      run(monadic_kernel<Exp<F>>(PC_PLAIN, 0, FIRST), monadic_kernel<Exp<cmpx>>(PC_PLAIN, 0)),
      // 9 ⍟
      run(monadic_kernel<Ln<F>>(PC_PLAIN, KF_RETRY, FIRST), monadic_kernel<Ln<cmpx>>(PC_PLAIN, 0)),
      // 10 | (magnitude)
      run(monadic_kernel<Magnitude<int8>>(PC_NONE, KF_RETRY, FIRST),
          monadic_kernel<Magnitude<int16>>(PC_NONE, KF_RETRY), monadic_kernel<Magnitude<int32>>(PC_NONE, KF_RETRY),
          monadic_kernel<Magnitude<F>>(PC_NONE, 0), monadic_kernel<Magnitude<cmpx>>(PC_NONE, 0)),
      // 11 !
      run(monadic_kernel<Factorial<F>>(PC_PLAIN, 0, FIRST), monadic_kernel<Factorial<cmpx>>(PC_PLAIN, 0)),
      // 12 ○
      run(monadic_kernel<PiTimes<F>>(PC_PLAIN, 0, FIRST), monadic_kernel<PiTimes<cmpx>>(PC_PLAIN, 0)),
      // 14 ~
      run(monadic_kernel<BitNot>(PC_NONE, 0, FIRST)),
      // 15 round to nearest
      rounding_kernels<F, RK_ROUND>());
}

//                                        0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15
static const uint8_t monadic_has[16] = {1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1};

// ================================================================ the arrays
// Not const: registration writes each kernel's first-of-function byte.

static auto dyadic_645 = make_dyadic_kernels<float64>();
// The decimal set has the same runs in the same order as the float64 set; only F differs.
static auto dyadic_1287 = make_dyadic_kernels<decf_dpd>();
static auto monadic_645 = make_monadic_kernels<float64>();
static auto monadic_1287 = make_monadic_kernels<decf_dpd>();
// Both sets build identical runs, so their lengths agree, and this check keeps it so whenever a
// run changes.
static_assert(dyadic_645.size() == dyadic_1287.size() && monadic_645.size() == monadic_1287.size());
// Only the dyadic length is checked against the byte range.
static_assert(dyadic_645.size() < 256, "kernel indices are bytes in the per-type slots");

// Only fr == 1287 selects the decimal array; every other value, 645 or not, gets the float64
// array.
ScalarKernelSet arith_su_dyadic(int fr) {
  auto& k = fr == 1287 ? dyadic_1287 : dyadic_645;
  // The count is narrowed to uint16_t. dyadic_has is shared by both sets, since their runs cover
  // the same codes.
  return {k.data(), static_cast<uint16_t>(k.size()), dyadic_has};
}

ScalarKernelSet arith_su_monadic(int fr) {
  // Same selection rule as the dyadic set: anything but 1287 falls back to the float64 monadic
  // array.
  auto& k = fr == 1287 ? monadic_1287 : monadic_645;
  // monadic_has serves both sets, for the same reason as dyadic_has.
  return {k.data(), static_cast<uint16_t>(k.size()), monadic_has};
}
