// The collector of namespaces: what it frees, what it must leave alone, and
// that the heap is back where it was afterwards.
#include "space.h"

#include <gtest/gtest.h>

#include <string>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "symbol.h"
#include "unit_support.h"
#include "wscheck.h"

namespace {

Pocket* body(const LocalRoot& r) { return ns_body(r.a); }

// Gives name `name` of namespace b the value v (counted, consumed).
void put(Pocket* b_in, const std::u32string& name, Pocket* v_in, uint32_t cls) {
  LocalRoot b(b_in), v(v_in, true);
  Pocket* s = sym_find_in(b.p(), name.data(), uint32_t(name.size()), wchar32, sym_create_standard);
  sym_assign(s, addr_of(v.give()), cls);
}

Pocket* get(Pocket* b, const std::u32string& name) {
  Pocket* s = sym_find_in(b, name.data(), uint32_t(name.size()), wchar32, sym_create_none);
  return s && sym_value(s) ? pk(sym_value(s)) : nullptr;
}

Pocket* ref_to(Pocket* b) {
  Pocket* r = ns_ref_of(b);
  take_ref(r);
  return r;
}

uint64_t used_after_compaction() {
  compact(0);
  return heap_used_words(&heaps[HEAP_MAIN]);
}

}  // namespace

// Three namespaces that hold each other (by name, inside a nested array, and
// through a parent link) and a big array that only they hold: once nothing
// outside refers to them they go, and the heap is as it was.
TEST(Space, CyclesAreReleasedWithWhatOnlyTheyHold) {
  ns_collect();
  uint32_t count = ns_count();
  uint64_t used = used_after_compaction();
  {
    LocalRoot a(ns_new(sym_current_ns(), nullptr), true), b(ns_new(sym_current_ns(), nullptr), true);
    LocalRoot c(ns_new(body(a), nullptr), true);
    put(body(a), U"peer", ref_to(body(b)), NC_NAMESPACE);
    put(body(b), U"peer", ref_to(body(a)), NC_NAMESPACE);
    LocalRoot both(new_vector(nested, 2), true);
    slots_of(both.p())[0] = addr_of(ref_to(body(a)));
    slots_of(both.p())[1] = addr_of(ref_to(body(c)));
    take_ref(both.p());
    put(body(b), U"kids", both.p(), NC_VARIABLE);
    put(body(c), U"big", new_vector(int32, 50000), NC_VARIABLE);
    EXPECT_EQ(ns_count(), count + 3);
    EXPECT_FALSE(ns_collect());   // the local roots still hold all three
    EXPECT_EQ(get(body(a), U"peer"), ns_ref_of(body(b)));
  }
  EXPECT_TRUE(ns_collect());
  EXPECT_EQ(ns_count(), count);
  ws_verify(0);
  EXPECT_EQ(used_after_compaction(), used);
}

// A body that a local root borrows (counts nothing) is alive; it goes as
// soon as the root does.
TEST(Space, BorrowedRootKeepsANamespace) {
  ns_collect();
  uint32_t count = ns_count();
  {
    LocalRoot r(ns_new(sym_current_ns(), nullptr), true);
    LocalRoot borrowed(body(r));
    put(borrowed.p(), U"v", make_int_scalar(7), NC_VARIABLE);
    r.set(nullptr);   // only the borrowed root reaches the namespace now
    EXPECT_FALSE(ns_collect());
    ASSERT_TRUE(ns_is_body(borrowed.p()));
    EXPECT_EQ(*static_cast<int8_t*>(data_of(get(borrowed.p(), U"v"))), 7);
  }
  EXPECT_TRUE(ns_collect());
  EXPECT_EQ(ns_count(), count);
}

// A namespace reached from the root's names stays, with its children; the
// children go with it when the name is expunged.
TEST(Space, ReachableNamespacesStay) {
  ns_collect();
  uint32_t count = ns_count();
  const std::u32string name = U"SpaceKeep";
  LocalRoot s(sym_find(name.data(), uint32_t(name.size()), wchar32));
  take_ref(s.p());
  s.owns = true;
  {
    LocalRoot a(ns_new(sym_current_ns(), s.p()), true);
    LocalRoot kid(ns_new(body(a), nullptr), true);
    put(body(a), U"kid", ref_to(body(kid)), NC_NAMESPACE);
    put(body(kid), U"up", ref_to(body(a)), NC_NAMESPACE);
    sym_assign(s.p(), addr_of(ref_to(body(a))), NC_NAMESPACE);
  }
  EXPECT_FALSE(ns_collect());
  EXPECT_EQ(ns_count(), count + 2);
  Pocket* a = ns_body(sym_value(s.p()));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ns_path(a), U"#.SpaceKeep");
  EXPECT_EQ(ns_path(ns_body(addr_of(get(a, U"kid")))), U"#.SpaceKeep.[Namespace]");
  sym_expunge(s.p());
  EXPECT_TRUE(ns_collect());
  EXPECT_EQ(ns_count(), count);
}
