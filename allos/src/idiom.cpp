#include "idiom.h"

#include "error.h"
#include "parse.h"
#include "sysname.h"
#include "pockutil.h"
#include "scan.h"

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

void idiom_register() {
  idiom_fn[IDIOM_SHAPE_SHAPE] = {monadic_array, rank_vector};
  idiom_fn[IDIOM_TALLY_SHAPE] = {monadic_array, rank_scalar};
  idiom_fn[IDIOM_IS_SCALAR] = {monadic_array, is_scalar};
  idiom_fn[IDIOM_EMPTY] = {monadic_array, empty};
  idiom_fn[IDIOM_NOT_EMPTY] = {monadic_array, not_empty};
  idiom_fn[IDIOM_FIRST_AXIS_EMPTY] = {monadic_array, first_axis_empty};
  idiom_fn[IDIOM_FIRST_AXIS_NOT_EMPTY] = {monadic_array, first_axis_not_empty};
}
