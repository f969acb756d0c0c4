/*
 * Checks the regex wrapper end to end. It covers compile error wording and character offsets, and
 * a compile cache keyed on pattern plus options. It also covers capture names and numbers,
 * backtracking limits reported as errors, UTF-8 encoding of code points, and anchored not-empty
 * matching.
 */
#include "regexpr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The compile errors users meet most keep their long-standing wording, with
// the offset counted in characters of the pattern.
TEST(Regex, CompileErrorTexts) {
  struct Case {
    const char* pattern;
    const char* text;
    // Expected offset in characters, so a multibyte character before the fault counts once.
    size_t offset;
  } cases[] = {
      {"(ab", "missing )", 3},
      {"ab)", "unmatched parentheses", 2},
      {"*a", "nothing to repeat", 0},
      {"[a", "missing terminating ] for character class", 2},
      {"a{3,1}", "numbers out of order in {} quantifier", 5},
      {"[z-a]", "range out of order in character class", 3},
      {"ab\\", "\\ at end of pattern", 3},
      {"é(", "missing )", 2},   // two bytes, one character before the fault
      {"(?<n>a)(?<n>b)", "two named subpatterns have the same name", 12},
      {"\\k", "\\k is not followed by a braced, angle-bracketed, or quoted name", 2},   // the library's own
  };
  for (const Case& c : cases) {
    RegexError err;
    RegexRef re = regex_compile(c.pattern, RX_DEFAULT, &err);
    // A failed compile yields an empty reference, and the error goes into err.
    EXPECT_FALSE(re) << c.pattern;
    EXPECT_EQ(err.text, c.text) << c.pattern;
    EXPECT_EQ(err.offset, c.offset) << c.pattern;
  }
}

TEST(Regex, CacheKeysOnPatternAndOptions) {
  // Clearing first makes identity and the held count independent of earlier tests.
  regex_cache_clear();
  RegexError err;
  RegexRef a = regex_compile("a+b", RX_DEFAULT, &err);
  RegexRef b = regex_compile("a+b", RX_DEFAULT, &err);
  RegexRef c = regex_compile("a+b", RX_DEFAULT | RX_CASELESS, &err);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  // Sixteen more patterns evict the first, which stays usable by its holder.
  for (int i = 0; i < 16; i++) regex_compile("x" + std::to_string(i), RX_DEFAULT, &err);
  // Eighteen distinct keys leave sixteen held, so the cache keeps at most sixteen.
  EXPECT_EQ(regex_cache_stats().held, 16u);
  std::vector<int64_t> ov;
  // The return counts offset pairs (one here, no groups); the match spans 1 to 4 because "x"
  // cannot start it.
  EXPECT_EQ(regex_match(*a, "xaab", 4, 0, 0, ov, nullptr), 1);
  EXPECT_EQ(ov[0], 1);
  EXPECT_EQ(ov[1], 4);
  // The holder's object survives eviction, but recompiling builds a fresh one.
  EXPECT_NE(regex_compile("a+b", RX_DEFAULT, &err).get(), a.get());
}

TEST(Regex, CapturesNamesAndUnsetGroups) {
  RegexError err;
  RegexRef re = regex_compile("(?<first>a)|(?<second>b)", RX_DEFAULT, &err);
  ASSERT_TRUE(re);
  EXPECT_EQ(regex_captures(*re), 2u);
  EXPECT_EQ(regex_capture_name(*re, 2), "second");
  EXPECT_EQ(regex_capture_number(*re, "first"), 1);
  EXPECT_EQ(regex_capture_number(*re, "third"), -1);
  std::vector<int64_t> ov;
  // Three pairs: the whole match plus two groups; an unmatched group's offsets are -1.
  ASSERT_EQ(regex_match(*re, "b", 1, 0, 0, ov, nullptr), 3);
  EXPECT_EQ(ov[2], -1);   // group 1 took no part
  EXPECT_EQ(ov[4], 0);
}

// Catastrophic backtracking ends with an error, never with "no match".
TEST(Regex, MatchLimitsAreErrors) {
  RegexError err;
  RegexRef re = regex_compile("(a+)+$", RX_DEFAULT, &err);
  ASSERT_TRUE(re);
  std::string s(40, 'a');
  s += 'b';
  std::vector<int64_t> ov;
  std::string why;
  // Forty a's then b force exponential backtracking, which must return -1 with a reason, not 0.
  EXPECT_EQ(regex_match(*re, s.data(), s.size(), 0, 0, ov, &why), -1);
  EXPECT_FALSE(why.empty());
}

TEST(Regex, Utf8RefusesSurrogatesAndLargeCodePoints) {
  std::string out;
  const char32_t good[] = {U'a', 0xE9, 0x2373, 0x1F600};
  EXPECT_TRUE(regex_utf8(good, 4, out));
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x8D\xB3\xF0\x9F\x98\x80");
  const char32_t lone[] = {U'a', 0xD800};
  EXPECT_FALSE(regex_utf8(lone, 2, out));
  const char32_t big[] = {0x110000};
  EXPECT_FALSE(regex_utf8(big, 1, out));
}

TEST(Regex, AnchoredNotEmptyAtStart) {
  RegexError err;
  RegexRef re = regex_compile("x*", RX_DEFAULT, &err);
  std::vector<int64_t> ov;
  // Anchored at 1, x* can match only empty, which RXM_NOTEMPTY_ATSTART refuses, so no match.
  EXPECT_EQ(regex_match(*re, "ab", 2, 1, RXM_ANCHORED | RXM_NOTEMPTY_ATSTART, ov, nullptr), 0);
  EXPECT_EQ(regex_match(*re, "ab", 2, 1, 0, ov, nullptr), 1);
  EXPECT_EQ(ov[0], 1);
  EXPECT_EQ(ov[1], 1);
}
