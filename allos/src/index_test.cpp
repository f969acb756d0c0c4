// Indexed and selective assignment below the session: whether a variable's
// value is changed where it lies or copied. APL code cannot see the
// difference, only that other holders keep the old value; these tests look
// at the pockets. Each leaves no counted pocket behind, so the driver's
// integrity check after it also checks the reference counts.
#include "index.h"

#include <gtest/gtest.h>

#include <cstring>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "stack.h"
#include "symbol.h"
#include "unit_support.h"

namespace {

// The tests compare the addresses of values: no compaction may move them
// meanwhile.
struct Index : testing::Test {
  StressPause pause;
  void SetUp() override { clear_workspace(); }
};

Pocket* int_vector(std::initializer_list<int32_t> v) {
  Pocket* p = new_vector(int32, uint32_t(v.size()));
  std::memcpy(data_of(p), v.begin(), v.size() * sizeof(int32_t));
  return p;
}

// The elements of an integer vector, whatever width a compaction narrowed it to.
std::vector<int32_t> ints_of(Pocket* p) {
  std::vector<int32_t> out;
  for (uint32_t i = 0; i < count_of(p); i++) {
    switch (eltype_of(p)) {
      case boolean: out.push_back(bit_get(data_of(p), i)); break;
      case int8: out.push_back(static_cast<int8_t*>(data_of(p))[i]); break;
      case int16: out.push_back(static_cast<int16_t*>(data_of(p))[i]); break;
      default: out.push_back(static_cast<int32_t*>(data_of(p))[i]); break;
    }
  }
  return out;
}

// The variable V holding 10 20 30 40 (int32, so that storing int32 items
// needs no conversion).
Pocket* variable() {
  Pocket* s = sym_find(u"V", 1, wchar16);
  sym_assign(s, addr_of(int_vector({10, 20, 30, 40})), NC_VARIABLE);
  return s;
}

// V[I] as an assignment target.
Pocket* indexed_target(Pocket* sym, std::initializer_list<int32_t> i) {
  LocalRoot rs(sym);
  LocalRoot list(object_new(INDEX_LIST, 1, 0), true);
  frame_slots(list.p())[0] = addr_of(int_vector(i));
  Pocket* t = object_new(TARGET_INDEXED, 2, 0);
  frame_slots(t)[0] = addr_of(rs.p());
  take_ref(rs.p());
  frame_slots(t)[1] = addr_of(list.give());
  return t;
}

TEST_F(Index, AnUnsharedValueChangesWhereItLies) {
  LocalRoot sym(variable());
  Addr before = sym_value(sym.p());
  LocalRoot target(indexed_target(sym.p(), {3, 1}), true);
  LocalRoot v(int_vector({7, 8}), true);
  indexed_assign_fn(target.p(), v.p());
  EXPECT_EQ(sym_value(sym.p()), before);
  EXPECT_EQ(ints_of(pk(sym_value(sym.p()))), (std::vector<int32_t>{8, 20, 7, 40}));
  sym_assign(sym.p(), 0, NC_UNDEFINED);
}

TEST_F(Index, ASharedValueIsCopiedAndTheOtherHolderKeepsIt) {
  LocalRoot sym(variable());
  LocalRoot other(pk(sym_value(sym.p())));
  take_ref(other.p());
  LocalRoot held(other.p(), true);
  LocalRoot target(indexed_target(sym.p(), {2}), true);
  LocalRoot v(int_vector({99}), true);
  indexed_assign_fn(target.p(), v.p());
  EXPECT_NE(sym_value(sym.p()), held.a);
  EXPECT_EQ(ints_of(held.p()), (std::vector<int32_t>{10, 20, 30, 40}));
  EXPECT_EQ(ints_of(pk(sym_value(sym.p()))), (std::vector<int32_t>{10, 99, 30, 40}));
  sym_assign(sym.p(), 0, NC_UNDEFINED);
}

TEST_F(Index, AMappedValueIsWrittenWhereItLiesEvenWhenShared) {
  LocalRoot sym(variable());
  Pocket* value = pk(sym_value(sym.p()));
  value->type |= TW_MAPPED;
  take_ref(value);
  LocalRoot held(value, true);
  LocalRoot target(indexed_target(sym.p(), {4}), true);
  LocalRoot v(int_vector({5}), true);
  indexed_assign_fn(target.p(), v.p());
  EXPECT_EQ(sym_value(sym.p()), held.a);
  EXPECT_EQ(ints_of(held.p()), (std::vector<int32_t>{10, 20, 30, 5}));
  held.p()->type &= ~TW_MAPPED;
  sym_assign(sym.p(), 0, NC_UNDEFINED);
}

TEST_F(Index, ASelectionOfTheValuesOwnElementsChangesItWhereItLies) {
  // (2↑V)←0 and (⌽V)←… through the selection tags; the tag's context holds
  // the value too while the assignment runs.
  struct Case { FnValue f; bool left; std::vector<int32_t> want; } cases[] = {
      {TK_UP_ARROW, true, {0, 0, 30, 40}},
      {TK_ROTATE, false, {0, 0, 0, 0}},
  };
  LocalRoot sym(variable());
  Addr before = sym_value(sym.p());
  for (const Case& c : cases) {
    LocalRoot two(make_int_scalar(2), true);
    LocalRoot tag(selection_apply_fn(c.f, c.left ? two.p() : nullptr, sym.p()), true);
    LocalRoot zero(make_int_scalar(0), true);
    indexed_assign_fn(tag.p(), zero.p());
    EXPECT_EQ(sym_value(sym.p()), before) << c.f;
    EXPECT_EQ(ints_of(pk(sym_value(sym.p()))), c.want) << c.f;
  }
  sym_assign(sym.p(), 0, NC_UNDEFINED);
}

}  // namespace
