#include "symbol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "space.h"
#include "sysvar.h"
#include "unit_support.h"
#include "wscheck.h"

namespace {

Pocket* find(const std::u32string& name, SymCreate create = sym_create_standard) {
  return sym_find(name.data(), uint32_t(name.size()), wchar32, create);
}

std::u32string text_of(Pocket* s) {
  std::u32string t;
  for (const char16_t* p = sym_name(s); *p; p++) t.push_back(*p);
  return t;
}

// Holds counted references to symbols the way a name list does, so that
// releasing it lets go of them all.
struct Holder {
  LocalRoot root;
  uint32_t n = 0;
  explicit Holder(uint32_t room) : root(new_vector(nested, room), true) {}
  void hold(Pocket* s) {
    take_ref(s);
    slots_of(root.p())[n++] = addr_of(s);
  }
  Pocket* at(uint32_t i) { return pk(slots_of(root.p())[i]); }
};

// The names of the current namespace that start with prefix, in walk order.
std::vector<std::u32string> names_with(const std::u32string& prefix) {
  std::vector<std::u32string> out;
  for (Pocket* s = sym_first(sym_current_ns()); s; s = sym_next(s)) {
    std::u32string t = text_of(s);
    if (t.compare(0, prefix.size(), prefix) == 0) out.push_back(t);
  }
  return out;
}

Pocket* int_scalar(int v) { return make_int_scalar(v); }

int int_value(Addr a) {
  Pocket* p = pk(a);
  switch (eltype_of(p)) {
    case boolean: return bit_get(data_of(p), 0);
    case int8: return *static_cast<int8_t*>(data_of(p));
    case int16: return *static_cast<int16_t*>(data_of(p));
    default: return *static_cast<int32_t*>(data_of(p));
  }
}

}  // namespace

TEST(Symbol, FindOrCreateGivesOneSymbolPerName) {
  Holder h(8);
  Pocket* a = find(U"SymA");
  h.hold(a);
  EXPECT_EQ(sym_class(a), NC_UNDEFINED);
  EXPECT_EQ(sym_value(a), 0u);
  EXPECT_TRUE(a->type & SYM_THREAD);
  EXPECT_TRUE(a->type & SYM_OWNED);
  EXPECT_EQ(pk(words(a)[SYM_OWNER]), sym_current_ns());
  EXPECT_EQ(find(U"SymA"), h.at(0));

  // The same name in each text width is the same symbol; a longer name is another.
  const char n8[] = "SymA";
  const char16_t n16[] = u"SymA";
  EXPECT_EQ(sym_find(n8, 4, wchar8), h.at(0));
  EXPECT_EQ(sym_find(n16, 4, wchar16), h.at(0));
  Pocket* ab = find(U"SymAB");
  h.hold(ab);
  EXPECT_NE(h.at(1), h.at(0));
  EXPECT_EQ(names_with(U"SymA"), (std::vector<std::u32string>{U"SymA", U"SymAB"}));

  // Names are case-sensitive; the find-only action creates nothing.
  EXPECT_EQ(find(U"syma", sym_create_none), nullptr);
  EXPECT_EQ(find(U"SymZZ", sym_create_none), nullptr);
  EXPECT_EQ(find(U"SymA", sym_create_none), h.at(0));
  // Text with a zero unit names nothing.
  EXPECT_EQ(find(std::u32string(U"Sy\0m", 4)), nullptr);
  EXPECT_EQ(sym_find(U"", 0, wchar32), nullptr);
}

TEST(Symbol, ValidNames) {
  struct Case {
    std::u32string text;
    bool valid;
  } cases[] = {
      {U"A", true},     {U"a1", true},    {U"_x", true},  {U"∆⍙", true},  {U"ⒶⓏ", true},
      {U"Àé", true},    {U"ßþ", true},    {U"1a", false}, {U"", false},   {U"a b", false},
      {U"×", false},    {U"Þ", false},    {U"ý", false},  {U"ÿ", false},  {U"a⎕", false},
      {U"a¯", false},   {U"@", false},    {U"÷x", false}, {U"x.y", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sym_valid_name(c.text.data(), c.text.size()), c.valid) << std::string(c.text.begin(), c.text.end());
}

// Names inserted in name order make the worst tree; the search rebalances
// after 32 steps, so no path grows much beyond that and the walk in name
// order, which follows the threads, still meets every symbol once.
TEST(Symbol, SortedInsertionStaysShallowAndWalksInOrder) {
  StressPause pause;
  const uint32_t n = 3000;
  Holder h(n);
  std::vector<std::u32string> want;
  for (uint32_t i = 0; i < n; i++) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "Srt%05u", i);
    std::u32string name(buf, buf + std::strlen(buf));
    want.push_back(name);
    h.hold(find(name));
    EXPECT_LE(sym_tree_depth(sym_current_ns()), 34u) << i;
  }
  EXPECT_EQ(names_with(U"Srt"), want);
  for (uint32_t i = 0; i < n; i += 97) EXPECT_EQ(find(want[i]), h.at(i));
  ws_verify(0);
}

// Undefined names leave the tree when their last holder lets go; names with
// a value stay. Every deletion case of the threaded tree comes up with a
// thousand names released in random order.
TEST(Symbol, UndefinedNamesLeaveTheTreeWhenReleased) {
  StressPause pause;
  std::mt19937 rng(7);
  const uint32_t n = 1000;
  std::vector<std::u32string> names;
  for (uint32_t i = 0; i < n; i++) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "Del%u_%u", unsigned(rng() % 100000), i);
    names.push_back(std::u32string(buf, buf + std::strlen(buf)));
  }
  std::vector<std::u32string> kept;
  {
    Holder h(n);
    for (uint32_t i = 0; i < n; i++) h.hold(find(names[i]));
    for (uint32_t i = 0; i < n; i += 10) {
      sym_assign(h.at(i), addr_of(int_scalar(int(i))), NC_VARIABLE);
      kept.push_back(names[i]);
    }
    std::sort(kept.begin(), kept.end());
    // Release the holds one at a time in random order, checking as we go.
    std::vector<uint32_t> order(n);
    for (uint32_t i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t k = 0; k < n; k++) {
      release_slot(&slots_of(h.root.p())[order[k]]);
      if (k % 50 == 0) ws_verify(0);
    }
  }
  EXPECT_EQ(names_with(U"Del"), kept);
  ws_verify(0);
  for (const auto& name : kept) {
    Pocket* s = find(name, sym_create_none);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(sym_expunge(s));
  }
  // Expunged names stay until something holds and releases them.
  EXPECT_EQ(names_with(U"Del").size(), kept.size());
  {
    Holder h(uint32_t(kept.size()));
    for (const auto& name : kept) h.hold(find(name));
  }
  EXPECT_TRUE(names_with(U"Del").empty());
}

TEST(Symbol, SurvivesCompaction) {
  Holder h(3);
  h.hold(find(U"CmpOne"));
  h.hold(find(U"CmpTwo"));
  sym_assign(h.at(1), addr_of(int_scalar(300)), NC_VARIABLE);
  // Garbage between the pockets so that compaction moves them.
  for (int i = 0; i < 50; i++) release(new_vector(int32, 100));
  compact(0);
  ws_verify(0);
  EXPECT_EQ(find(U"CmpOne", sym_create_none), h.at(0));
  EXPECT_EQ(find(U"CmpTwo", sym_create_none), h.at(1));
  EXPECT_EQ(int_value(sym_value(h.at(1))), 300);
  EXPECT_EQ(names_with(U"Cmp"), (std::vector<std::u32string>{U"CmpOne", U"CmpTwo"}));
  sym_expunge(h.at(1));
}

TEST(Symbol, LongNames) {
  std::u32string name(10000, U'n');
  name[0] = U'L';
  Holder h(1);
  Pocket* s = find(name);
  ASSERT_NE(s, nullptr);
  h.hold(s);
  EXPECT_EQ(sym_name_length(h.at(0)), 10000u);
  EXPECT_EQ(find(name, sym_create_none), h.at(0));
  name.pop_back();
  EXPECT_EQ(find(name, sym_create_none), nullptr);
}

TEST(Symbol, AliasesResolve) {
  Holder h(2);
  h.hold(find(U"AliTarget"));
  h.hold(find(U"AliName"));
  take_ref(h.at(0));
  sym_assign(h.at(1), addr_of(h.at(0)), NC_ALIAS);
  Pocket* last = nullptr;
  EXPECT_EQ(sym_resolve(h.at(1), &last), h.at(0));
  EXPECT_EQ(last, h.at(0));
  EXPECT_EQ(find(U"AliName"), h.at(0));
  sym_assign(h.at(1), 0, NC_UNDEFINED);
}

TEST(Symbol, ConstantsAreInterned) {
  uint32_t before = sym_constant_count();
  Holder h(3);
  {
    LocalRoot a(make_int_scalar(1234), true), b(make_int_scalar(1234), true), c(make_int_scalar(1234), true);
    h.hold(sym_intern_constant(a, u"1234", 4));
    h.hold(sym_intern_constant(b, u"1234", 4));
    h.hold(sym_intern_constant(c, u"1234.0", 6));
  }
  EXPECT_EQ(h.at(0), h.at(1));
  EXPECT_NE(h.at(0), h.at(2));   // the same value spelt otherwise keeps its spelling
  EXPECT_TRUE(sym_is_constant(h.at(0)));
  EXPECT_EQ(int_value(sym_value(h.at(2))), 1234);
  EXPECT_EQ(sym_constant_count(), before + 2);
  release_slot(&h.root.a);
  EXPECT_EQ(sym_constant_count(), before);
}

// ---------------------------------------------------------------- localisation

namespace {

Pocket* new_frame(std::initializer_list<std::pair<Pocket*, uint32_t>> entries) {
  LocalRoot f(local_frame_new(uint32_t(entries.size())), true);
  for (auto [s, kind] : entries) local_frame_add(f.p(), s, kind, 0);
  return f.give();
}

}  // namespace

TEST(Localise, EnterAndLeaveRestoreNestedFrames) {
  Holder h(3);
  h.hold(find(U"LocX"));
  h.hold(find(U"LocY"));
  h.hold(find(U"LocZ"));
  sym_assign(h.at(0), addr_of(int_scalar(1)), NC_VARIABLE);
  sym_assign(h.at(1), addr_of(int_scalar(2)), NC_VARIABLE);

  // Outer frame: LocX local, LocY right argument 20.
  LocalRoot outer(new_frame({{h.at(0), SHADOW_LOCAL}, {h.at(1), SHADOW_RIGHT_ARG}}), true);
  local_frame_entry(outer.p(), 1)[1] = addr_of(int_scalar(20));
  local_frame_enter(outer);
  EXPECT_EQ(sym_class(h.at(0)), NC_UNDEFINED);
  EXPECT_EQ(sym_value(h.at(0)), 0u);
  EXPECT_TRUE(h.at(0)->type & SYM_LOCALISED);
  EXPECT_EQ(sym_class(h.at(1)), NC_VARIABLE);
  EXPECT_EQ(int_value(sym_value(h.at(1))), 20);
  sym_assign(h.at(0), addr_of(int_scalar(10)), NC_VARIABLE);

  // Inner frame localises LocX twice and LocZ as a label.
  LocalRoot inner(new_frame({{h.at(0), SHADOW_LOCAL}, {h.at(2), SHADOW_LABEL}, {h.at(0), SHADOW_LOCAL}}), true);
  local_frame_entry(inner.p(), 1)[1] = addr_of(int_scalar(7));
  compact(0);   // frames and symbols move; the frames' walker keeps them
  local_frame_enter(inner);
  EXPECT_EQ(sym_class(h.at(2)), NC_LABEL);
  EXPECT_EQ(int_value(sym_value(h.at(2))), 7);
  sym_assign(h.at(0), addr_of(int_scalar(99)), NC_VARIABLE);
  ws_verify(0);

  // Leaving restores last first: LocX gets the outer frame's 10 back.
  local_frame_leave(inner.p());
  EXPECT_EQ(int_value(sym_value(h.at(0))), 10);
  EXPECT_TRUE(h.at(0)->type & SYM_LOCALISED);
  EXPECT_EQ(sym_class(h.at(2)), NC_UNDEFINED);
  EXPECT_EQ(local_frame_count(inner.p()), 0u);

  local_frame_leave(outer.p());
  EXPECT_EQ(int_value(sym_value(h.at(0))), 1);
  EXPECT_EQ(int_value(sym_value(h.at(1))), 2);
  EXPECT_FALSE(h.at(0)->type & SYM_LOCALISED);
  EXPECT_FALSE(h.at(1)->type & SYM_LOCALISED);
  ws_verify(0);
  sym_expunge(h.at(0));
  sym_expunge(h.at(1));
}

TEST(Localise, ParenthesisedRightArgumentSplits) {
  Holder h(2);
  h.hold(find(U"SplA"));
  h.hold(find(U"SplB"));
  auto frame_with = [&](Pocket* arg) {
    LocalRoot a(arg, true);
    Pocket* f = new_frame({{h.at(0), SHADOW_RIGHT_ARG}, {h.at(1), SHADOW_RIGHT_ARG}});
    local_frame_entry(f, 0)[1] = a.a;
    a.give();
    return f;
  };
  {
    Pocket* v = new_vector(int16, 2);
    static_cast<int16_t*>(data_of(v))[0] = 1000;
    static_cast<int16_t*>(data_of(v))[1] = -5;
    LocalRoot f(frame_with(v), true);
    local_frame_enter(f, true);
    EXPECT_EQ(int_value(sym_value(h.at(0))), 1000);
    EXPECT_EQ(int_value(sym_value(h.at(1))), -5);
    EXPECT_EQ(rank_of(pk(sym_value(h.at(0)))), 0u);
    local_frame_leave(f.p());
    EXPECT_EQ(sym_class(h.at(0)), NC_UNDEFINED);
  }
  struct Bad {
    Pocket* (*make)();
    int en;
  } bad[] = {
      {[] { return new_vector(int8, 3); }, LENGTH_ERROR},
      {[] { return new_matrix(int8, 1, 2); }, RANK_ERROR},
      {[] { return new_scalar(int8); }, RANK_ERROR},
  };
  for (const Bad& b : bad) {
    Pocket* arg = b.make();
    std::memset(data_of(arg), 0, count_of(arg));
    LocalRoot f(frame_with(arg), true);
    try {
      local_frame_enter(f, true);
      ADD_FAILURE() << "no error";
    } catch (const AplError& e) {
      EXPECT_EQ(e.en, b.en);
    }
    EXPECT_FALSE(h.at(0)->type & SYM_LOCALISED);   // nothing applied
  }
}

// A frame built in one namespace localises the names of the namespace the
// function runs in.
TEST(Localise, LocalNamesBelongToTheRunningNamespace) {
  Holder h(1);
  h.hold(find(U"NsLocal"));
  LocalRoot frame(new_frame({{h.at(0), SHADOW_LOCAL}}), true);

  LocalRoot ref(ns_new(sym_current_ns(), nullptr), true);
  LocalRoot other(ns_body(ref.a));
  LocalRoot home(sym_current_ns());
  sym_set_current_ns(other.p());
  local_frame_enter(frame);
  Pocket* there = pk(local_frame_entry(frame.p(), 0)[0]);
  EXPECT_NE(there, h.at(0));
  EXPECT_EQ(pk(words(there)[SYM_OWNER]), other.p());
  EXPECT_TRUE(there->type & SYM_LOCALISED);
  EXPECT_FALSE(h.at(0)->type & SYM_LOCALISED);
  local_frame_leave(frame.p());
  // The other namespace's symbol was released with the frame's entry.
  EXPECT_EQ(sym_first(other.p()), nullptr);
  sym_set_current_ns(home.p());
}

TEST(Localise, DfnLocalisesEachAssignedNameOnce) {
  Holder h(6);
  const char32_t* names[] = {U"DfA", U"DfB", U"DfC", U"DfD", U"DfE", U"DfF"};
  for (auto n : names) h.hold(find(n));
  for (uint32_t i = 0; i < 6; i++) sym_assign(h.at(i), addr_of(int_scalar(int(i))), NC_VARIABLE);
  LocalRoot frame(local_frame_new(0), true);
  for (uint32_t i = 0; i < 6; i++) {
    local_frame_localise(frame, h.at(i));
    local_frame_localise(frame, h.at(i));
    sym_assign(h.at(i), addr_of(int_scalar(100 + int(i))), NC_VARIABLE);
  }
  EXPECT_EQ(local_frame_count(frame.p()), 6u);
  ws_verify(0);
  local_frame_leave(frame.p());
  for (uint32_t i = 0; i < 6; i++) {
    EXPECT_EQ(int_value(sym_value(h.at(i))), int(i));
    sym_expunge(h.at(i));
  }
}

// A localised system variable keeps its value until assigned and gets the
// saved value back on leaving, through nested frames.
TEST(Localise, SystemVariables) {
  Holder h(1);
  h.hold(sym_find_system(SV_IO));
  ASSERT_EQ(sym_class(h.at(0)), NC_SYSTEM);
  EXPECT_EQ(h.at(0), sym_find_system(SV_IO));
  EXPECT_EQ(text_of(h.at(0)), U"⎕IO");
  int32_t io = sysvar_int(SV_IO);
  LocalRoot outer(new_frame({{h.at(0), SHADOW_SYSVAR}}), true);
  local_frame_enter(outer);
  EXPECT_EQ(sysvar_int(SV_IO), io);
  EXPECT_EQ(sym_class(h.at(0)), NC_SYSTEM);
  LocalRoot zero(make_int_scalar(1 - io), true);
  sysvar_set(SV_IO, zero.p());
  LocalRoot inner(new_frame({{h.at(0), SHADOW_SYSVAR}}), true);
  local_frame_enter(inner);
  EXPECT_EQ(sysvar_int(SV_IO), 1 - io);
  LocalRoot back(make_int_scalar(io), true);
  sysvar_set(SV_IO, back.p());
  EXPECT_EQ(sysvar_int(SV_IO), io);
  local_frame_leave(inner.p());
  EXPECT_EQ(sysvar_int(SV_IO), 1 - io);
  EXPECT_TRUE(h.at(0)->type & SYM_LOCALISED);
  local_frame_leave(outer.p());
  EXPECT_EQ(sysvar_int(SV_IO), io);
  EXPECT_FALSE(h.at(0)->type & SYM_LOCALISED);
  EXPECT_EQ(sym_value(h.at(0)), 0u);
}
