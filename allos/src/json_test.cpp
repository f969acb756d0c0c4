#include "json.h"

#include <gtest/gtest.h>

#include <string>

#include "chartext.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "unit_support.h"

static std::u32string write_text(Pocket* v) {
  LocalRoot z(json_write(nullptr, v), true);
  return chartext_read(z.p());
}

TEST(Json, NameMappingBothWays) {
  struct Case {
    std::u32string json, apl;
  } cases[] = {
      {U"abc", U"abc"},          {U"a b", U"⍙_97_32_98"},
      {U"⎕TRAP", U"⍙_9109_84_82_65_80"}, {U"⍵", U"⍙_9077"}, {U"1x", U"⍙_49_120"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_name_to_apl(c.json), c.apl);
    EXPECT_EQ(json_name_from_apl(c.apl), c.json);
  }
  // The empty name reads as ⍙, which has no groups to decode and is written
  // as it stands; so is a mangled form of a plain name.
  EXPECT_EQ(json_name_to_apl(U""), U"⍙");
  EXPECT_EQ(json_name_from_apl(U"⍙"), U"⍙");
  EXPECT_EQ(json_name_from_apl(U"⍙_97"), U"⍙_97");
  EXPECT_EQ(json_name_from_apl(U"⍙_97_"), U"⍙_97_");
}

// Write then read then write gives the same text.
TEST(Json, RoundTrip) {
  const char32_t* texts[] = {
      U"[1,2.5,-3e-7,\"x\\ty\",[],{\"a\":null,\"b\":[true,false]}]",
      U"{\"k\":{\"j\":{\"i\":\"\\u0001\\\"\"}},\"n\":1e+300}",
      U"\"\"",
  };
  for (const char32_t* t : texts) {
    LocalRoot in(chartext_vector(t), true);
    LocalRoot v(json_read(nullptr, in.p()), true);
    std::u32string once = write_text(v.p());
    LocalRoot in2(chartext_vector(once), true);
    LocalRoot v2(json_read(nullptr, in2.p()), true);
    EXPECT_EQ(write_text(v2.p()), once);
  }
}

// Nesting a hundred thousand deep gives a value, never a crash.
TEST(Json, DeepNestingUsesNoMachineStack) {
  StressPause pause;
  const size_t depth = 100000;
  std::u32string t(depth, U'[');
  t += U"1";
  t.append(depth, U']');
  LocalRoot in(chartext_vector(t), true);
  LocalRoot v(json_read(nullptr, in.p()), true);
  EXPECT_EQ(write_text(v.p()), t);
}

TEST(Json, MalformedTextsAreErrors) {
  const char32_t* bad[] = {U"", U"[", U"{\"a\":}", U"[1 2]", U"tru", U"-", U"1.", U"\"\\x\"", U"{1:2}", U"\x01"};
  for (const char32_t* t : bad) {
    LocalRoot in(chartext_vector(t), true);
    try {
      LocalRoot v(json_read(nullptr, in.p()), true);
      ADD_FAILURE() << "no error";
    } catch (const AplError& e) {
      EXPECT_EQ(e.en, DOMAIN_ERROR);
    }
  }
}
