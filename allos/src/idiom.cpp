#include "idiom.h"

#include "bits.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "sysname.h"
#include "sysvar.h"
#include "pockutil.h"
#include "replicate.h"
#include "scan.h"
#include "search.h"
#include "struct.h"

// The shape idioms apply monadically to any array: they read the rank and
// the lengths and allocate only their small result.
static bool monadic_array(Pocket* operand, Pocket* right) {
  Pocket* w = operand ? operand : right;
  return w && is_array(w);
}

static Pocket* rank_vector(Pocket* a, Pocket* w) {   // ⍴⍴
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  Pocket* z = new_vector(int8, 1);
  *static_cast<int8_t*>(data_of(z)) = static_cast<int8_t>(rank_of(w));
  return z;
}

static Pocket* rank_scalar(Pocket* a, Pocket* w) {   // ≢⍴
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  return make_int_scalar(rank_of(w));
}

static Pocket* is_scalar(Pocket* a, Pocket* w) {   // 0=⍴⍴
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  Pocket* z = new_vector(int8, 1);
  *static_cast<int8_t*>(data_of(z)) = rank_of(w) == 0;
  return z;
}

static bool any_empty_axis(Pocket* w) {
  for (uint32_t k = 0; k < rank_of(w); k++)
    if (shape_of(w)[k] == 0) return true;
  return false;
}

static Pocket* empty(Pocket* a, Pocket* w) {   // 0∊⍴
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  return make_int_scalar(any_empty_axis(w));
}

static Pocket* not_empty(Pocket* a, Pocket* w) {   // ~0∊⍴
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  return make_int_scalar(!any_empty_axis(w));
}

// 0=⊃⍴ and 0≠⊃⍴: the first axis (the first of an empty shape is 0).
static Pocket* first_axis_empty(Pocket* a, Pocket* w) {
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  return make_int_scalar(rank_of(w) == 0 || shape_of(w)[0] == 0);
}
static Pocket* first_axis_not_empty(Pocket* a, Pocket* w) {
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  return make_int_scalar(!(rank_of(w) == 0 || shape_of(w)[0] == 0));
}

// ---------------------------------------------------------------- search idioms

static bool simple_of_rank(Pocket* w, uint32_t rank) {
  return w && is_array(w) && kind_of(w) == KIND_SIMPLE && rank_of(w) == rank && eltype_of(w) != cmpx;
}

// {⍵[⍋⍵]} {⍵[⍒⍵]} on simple vectors, {⍵[⍋⍵;]} {⍵[⍒⍵;]} on simple matrices:
// the cells in graded order without the index vector. ⍺ plays no part.
// The argument is the array just read on the right (in the operand register
// while no function waits), or the result in the right-argument register;
// with both, an array stands before a waiting function: no idiom then.
static Pocket* dfn_idiom_argument(Pocket* operand, Pocket* right) {
  if (right) return operand ? nullptr : right;
  return operand;
}
static bool sort_vector_check(Pocket* operand, Pocket* right) {
  return simple_of_rank(dfn_idiom_argument(operand, right), 1);
}
static bool sort_rows_check(Pocket* operand, Pocket* right) {
  return simple_of_rank(dfn_idiom_argument(operand, right), 2);
}
static Pocket* sort_up(Pocket* a, Pocket* w) { return search_sort(w, false); }
static Pocket* sort_down(Pocket* a, Pocket* w) { return search_sort(w, true); }

// {(↓⍺)⍳↓⍵}: for a matrix ⍺ whose rows are as long as ⍵'s, the rows of ⍵
// are ⍺'s major cells and index-of finds them without splitting either.
// Otherwise the splits are made.
static bool rows_index_check(Pocket* operand, Pocket* right) { return !operand && right && is_array(right); }
static Pocket* rows_index(Pocket* a, Pocket* w) {
  if (!a) raise_error(VALUE_ERROR);
  if (is_array(a) && rank_of(a) == 2 && rank_of(w) >= 1 && shape_of(w)[rank_of(w) - 1] == shape_of(a)[1])
    return search_index_of(a, w);
  LocalRoot rw(w);
  LocalRoot ra(struct_split(a, nullptr), true);
  LocalRoot sw(struct_split(rw.p(), nullptr), true);
  return search_index_of(ra.p(), sw.p());
}

// ~∘' '¨↓ on a character matrix: each row without its blanks.
static bool split_without_blanks_check(Pocket* operand, Pocket* right) {
  Pocket* w = operand ? operand : right;
  return simple_of_rank(w, 2) && eltype_of(w) >= wchar8 && eltype_of(w) <= wchar32;
}
static Pocket* split_without_blanks(Pocket* a, Pocket* w) {
  if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  LocalRoot rows(struct_split(w, nullptr), true);
  uint32_t n = count_of(rows.p());
  for (uint32_t i = 0; i < (n ? n : 1); i++) {   // an empty result's prototype: its prototype without blanks
    Pocket* v = search_without(pk(slots_of(rows.p())[i]), perm_constant(CONST_BLANK));
    release_slot(&slots_of(rows.p())[i]);
    slots_of(rows.p())[i] = addr_of(v);
  }
  return rows.give();
}

// ---------------------------------------------------------------- where

// X/⍳⍴Y: for a boolean vector X as long as the vector Y, the indices of X's
// 1s straight from its bits; otherwise the three functions in turn.
static bool where_shape_check(Pocket* operand, Pocket* right) { return monadic_array(operand, right); }
static Pocket* where_shape(Pocket* a, Pocket* w) {
  if (!a) raise_error(SYNTAX_ERROR);
  int io = sysvar_int(SV_IO);
  if (is_array(a) && is_array(w) && rank_of(a) == 1 && rank_of(w) == 1 && eltype_of(a) == boolean &&
      count_of(a) == count_of(w) && count_of(a) > 1 && uint64_t(count_of(a)) - 1 + uint64_t(io) < (1ull << 31)) {
    uint64_t ones = bits_count(static_cast<const uint8_t*>(data_of(a)), 0, count_of(a));
    return replicate_where(a, ones, io);
  }
  LocalRoot ra(a);
  LocalRoot shape(apply_native(TK_RHO, nullptr, w), true);
  LocalRoot indices(apply_native(TK_IOTA, nullptr, shape.p()), true);
  return apply_native(TK_SLASH, ra.p(), indices.p());
}

void idiom_register() {
  idiom_fn[IDIOM_SHAPE_SHAPE] = {monadic_array, rank_vector};
  idiom_fn[IDIOM_TALLY_SHAPE] = {monadic_array, rank_scalar};
  idiom_fn[IDIOM_IS_SCALAR] = {monadic_array, is_scalar};
  idiom_fn[IDIOM_EMPTY] = {monadic_array, empty};
  idiom_fn[IDIOM_NOT_EMPTY] = {monadic_array, not_empty};
  idiom_fn[IDIOM_FIRST_AXIS_EMPTY] = {monadic_array, first_axis_empty};
  idiom_fn[IDIOM_FIRST_AXIS_NOT_EMPTY] = {monadic_array, first_axis_not_empty};
  idiom_fn[IDIOM_SORT_UP] = {sort_vector_check, sort_up};
  idiom_fn[IDIOM_SORT_DOWN] = {sort_vector_check, sort_down};
  idiom_fn[IDIOM_SORT_ROWS_UP] = {sort_rows_check, sort_up};
  idiom_fn[IDIOM_SORT_ROWS_DOWN] = {sort_rows_check, sort_down};
  idiom_fn[IDIOM_ROWS_INDEX] = {rows_index_check, rows_index};
  idiom_fn[IDIOM_SPLIT_WITHOUT_BLANKS] = {split_without_blanks_check, split_without_blanks};
  idiom_fn[IDIOM_WHERE_SHAPE] = {where_shape_check, where_shape, true};
}
