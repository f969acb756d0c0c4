// Native files where the session cannot reach: the message ids raised by
// name against the catalogue, and ⎕NINFO's Wildcard and Follow options.
#include "qnfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "pockutil.h"

namespace {

// Converts a null-terminated UTF-16 catalogue text to a narrow string, each code unit above 127
// becoming '?', so the expectations below compare as plain ASCII; a null pointer gives an empty
// string.
std::string text(const char16_t* s) {
  std::string out;
  for (; s && *s; s++) out.push_back(char(*s < 128 ? *s : '?'));
  return out;
}

// Each message id raised by name must resolve to its expected catalogue text; the id is streamed
// into the failure message so a mismatch names the row.
TEST(NativeFiles, MessageIdsNameTheirTexts) {
  struct Row {
    int id;
    const char* text;
  } rows[] = {
      {25, "Invalid use of variant: bad option value"},
      {42, "Invalid right argument"},
      {53, "File name is too long"},
      {63, "Command interpreter failed to start"},
      {65, "Command interpreter failed to execute command"},
      {252, "Unable to rename file"},
      {302, "Invalid left argument"},
      {312, "Tie number not in use"},
      {313, "Unable to open file"},
      {319, "Unable to write to file"},
      {323, "Invalid conversion code"},
      {326, "Invalid timeout"},
      {336, "Array too large"},
      {339, "Invalid file or directory name"},
      {346, "Unable to normalise the file or directory name"},
      {347, "Right argument should be file name and optional flags"},
      {350, "Invalid file encoding type"},
      {355, "NEL line ending (133) not supported by the selected file encoding"},
      {361, "Cannot map file"},
      {364, "File too small"},
      {367, "Cannot map pages"},
  };
  for (const Row& r : rows) EXPECT_EQ(text(msgcat_text(r.id)), r.text) << r.id;
}

// Builds a one-byte character vector from the bytes of s, one element per byte, so the paths used
// here must be ASCII.
Pocket* chars(const std::string& s) {
  Pocket* p = new_vector(wchar8, uint32_t(s.size()));
  std::memcpy(data_of(p), s.data(), s.size());
  return p;
}

// Reads back a one-byte character vector element by element; the inverse of chars for the names
// ⎕NINFO returns.
std::string item_text(Pocket* v) {
  std::string s;
  for (uint32_t i = 0; i < count_of(v); i++) s.push_back(char(static_cast<uint8_t*>(data_of(v))[i]));
  return s;
}

// The first element of a numeric result as an int, whatever type narrowing chose; -999 marks an
// unexpected type so the comparison fails visibly.
int int_of(Pocket* p) {
  switch (eltype_of(p)) {
    case boolean: return bit_get(data_of(p), 0);
    case int8: return static_cast<int8_t*>(data_of(p))[0];
    case int16: return static_cast<int16_t*>(data_of(p))[0];
    case int32: return static_cast<int32_t*>(data_of(p))[0];
    default: return -999;
  }
}

// Each test gets a cleared workspace and a fresh directory holding four empty files that differ in
// case or contain '+', a subdirectory, and a symbolic link to it; TearDown removes the whole
// directory.
struct Info : testing::Test {
  std::string dir;
  void SetUp() override {
    clear_workspace();
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array, not a string
    // literal.
    char tmpl[] = "/tmp/velmor_ninfo_XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* n : {"/a.txt", "/B.TXT", "/c.log", "/a+b.txt"}) {
      FILE* f = std::fopen((dir + n).c_str(), "w");
      std::fclose(f);
    }
    mkdir((dir + "/sub").c_str(), 0777);
    ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
  }
  void TearDown() override { EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0); }
};

// "*.txt" also matches B.TXT, so matching ignores case; the expected order is byte order, 'B'
// (0x42) before 'a' (0x61).
TEST_F(Info, WildcardsMatchWithoutRegardToCaseAndEscapeTheRest) {
  LocalRoot w(chars(dir + "/*.txt"), true);
  LocalRoot z(qnfiles_info(nullptr, w.p(), true, false), true);
  ASSERT_EQ(eltype_of(z.p()), nested);
  ASSERT_EQ(count_of(z.p()), 3u);
  EXPECT_EQ(item_text(pk(slots_of(z.p())[0])), dir + "/B.TXT");
  EXPECT_EQ(item_text(pk(slots_of(z.p())[1])), dir + "/a+b.txt");   // "+" is no quantifier
  EXPECT_EQ(item_text(pk(slots_of(z.p())[2])), dir + "/a.txt");
  // "?" matches exactly one character, so only c.log; a pattern matching nothing gives an empty
  // result, not an error.
  LocalRoot one(chars(dir + "/?.log"), true);
  LocalRoot y(qnfiles_info(nullptr, one.p(), true, false), true);
  EXPECT_EQ(count_of(y.p()), 1u);
  LocalRoot none(chars(dir + "/*.zip"), true);
  LocalRoot x(qnfiles_info(nullptr, none.p(), true, false), true);
  EXPECT_EQ(count_of(x.p()), 0u);
}

// With property 1 the link itself gives 4, while with follow its target, the directory sub, gives
// 1.
TEST_F(Info, FollowReplacesALinkByItsTarget) {
  LocalRoot w(chars(dir + "/link"), true);
  LocalRoot one(make_int_scalar(1), true);
  LocalRoot plain(qnfiles_info(one.p(), w.p(), false, false), true);
  LocalRoot followed(qnfiles_info(one.p(), w.p(), false, true), true);
  EXPECT_EQ(int_of(plain.p()), 4);
  EXPECT_EQ(int_of(followed.p()), 1);
}

}  // namespace
