#include "quadxml.h"

#include <gtest/gtest.h>

#include <string>

#include "chartext.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "unit_support.h"

// Nesting a hundred thousand deep reads, writes and reads again to the same
// text: the reader and the writer keep their open elements on the heap.
TEST(Xml, DeepNestingUsesNoMachineStack) {
  StressPause pause;
  const size_t depth = 100000;
  std::u32string t;
  for (size_t i = 0; i < depth; i++) t += U"<a>";
  t += U"x";
  for (size_t i = 0; i < depth; i++) t += U"</a>";
  XmlOptions o;
  o.whitespace = XW_PRESERVE;
  LocalRoot m(xml_parse(t, o), true);
  ASSERT_EQ(shape_of(m.p())[0], depth);
  LocalRoot z(xml_write(m.p(), o), true);
  EXPECT_EQ(chartext_read(z.p()), t);
  // With layout, every start tag and every end tag after children begins a
  // line, indented two blanks a level up to 60: levels 0 to 29 take 870
  // blanks in all, and every deeper one 60.
  LocalRoot laid(xml_write(m.p(), XmlOptions{}), true);
  std::u32string text = chartext_read(laid.p());
  size_t tags = depth * (3 + 4) + 1, breaks = 2 * (depth - 1);
  size_t blanks = (870 + 60 * (depth - 30)) + (870 + 60 * (depth - 31));
  EXPECT_EQ(text.size(), tags + breaks + blanks);
  EXPECT_EQ(text.substr(0, 9), U"<a>\r  <a>");
}

// A document type's entities are never expanded: a thousand-fold
// definition costs nothing, and its reference is an unknown entity.
TEST(Xml, EntitiesOfADocumentTypeAreNotExpanded) {
  std::u32string t = U"<!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 0; i < 9; i++)
    t += U"<!ENTITY " + std::u32string(1, U'b' + i) + U" \"&" + std::u32string(1, U'a' + i) + U";&" +
         std::u32string(1, U'a' + i) + U";&" + std::u32string(1, U'a' + i) + U";\">";
  t += U"]><d>&j;</d>";
  XmlOptions o;
  o.keep_unknown = true;
  LocalRoot m(xml_parse(t, o), true);
  ASSERT_EQ(shape_of(m.p())[0], 1u);
  EXPECT_EQ(chartext_read(pk(slots_of(m.p())[2])), U"&j;");
}
