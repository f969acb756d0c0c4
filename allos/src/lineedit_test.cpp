// The terminal line editor's keys beyond the overstrike editing (those are in
// sesloop_test), the keyboard decoder and the drawing of wide lines.
#include "lineedit.h"

#include <gtest/gtest.h>

static EditKey ch(char32_t c) { return {EA_CHAR, c}; }
static EditKey act(EditAction a) { return {a}; }
static std::vector<EditKey> typed(std::u32string_view t) {
  std::vector<EditKey> k;
  for (char32_t c : t) k.push_back(ch(c));
  return k;
}
static std::vector<EditKey> operator+(std::vector<EditKey> a, const std::vector<EditKey>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LineEditorKeys, EndsClearingInsertModeAndPaste) {
  struct Case {
    const char* what;
    std::u32string prefill;
    std::vector<EditKey> keys;
    std::u32string want;
  } cases[] = {
      {"home then type over", U"abc", {act(EA_HOME), ch(U'X')}, U"Xbc"},
      {"end after home", U"abc", {act(EA_HOME), act(EA_END), ch(U'd')}, U"abcd"},
      {"clear to start", U"abcdef", {act(EA_LEFT), act(EA_LEFT), act(EA_CLEAR_TO_START), ch(U'X')}, U"Xf"},
      {"insert mode puts characters between", U"ac", {act(EA_LEFT), act(EA_INSERT_TOGGLE), ch(U'b')}, U"abc"},
      {"insert mode does not compose", U"'", {act(EA_LEFT), act(EA_INSERT_TOGGLE), ch(U'⎕')}, U"⎕'"},
      {"insert mode rub out removes", U"abc", {act(EA_INSERT_TOGGLE), act(EA_LEFT), act(EA_RUBOUT)}, U"ac"},
      {"insert mode delete removes under the cursor", U"abc",
       {act(EA_INSERT_TOGGLE), act(EA_HOME), act(EA_DELETE)}, U"bc"},
      {"insert toggles back", U"ac", {act(EA_LEFT), act(EA_INSERT_TOGGLE), act(EA_INSERT_TOGGLE), ch(U'b')}, U"ab"},
      {"delete blanks in overstrike mode", U"abc", {act(EA_HOME), act(EA_DELETE)}, U" bc"},
      {"pasted characters go in without composing", U"'", {act(EA_LEFT), {EA_LITERAL, U'⎕'}}, U"⎕'"},
  };
  for (const Case& c : cases) {
    std::u32string line;
    EXPECT_EQ(line_edit_run(c.prefill, c.keys + std::vector{act(EA_ENTER)}, &line), EDIT_DONE) << c.what;
    EXPECT_EQ(line, c.want) << c.what;
  }
}

TEST(LineEditorKeys, SearchesTheHistoryBackwards) {
  std::vector<std::u32string> history = {U"x←⍳10", U"+/x", U"y←x×2", U"⍴y"};
  std::u32string line;
  // The newest line holding the text; a second search goes further back.
  EXPECT_EQ(line_edit_run(U"", std::vector{act(EA_SEARCH)} + typed(U"x") + std::vector{act(EA_ENTER)}, &line, &history),
            EDIT_DONE);
  EXPECT_EQ(line, U"y←x×2");
  line_edit_run(U"", std::vector{act(EA_SEARCH)} + typed(U"x") + std::vector{act(EA_SEARCH), act(EA_ENTER)}, &line,
                &history);
  EXPECT_EQ(line, U"+/x");
  // Another key takes the line found and then does its own work.
  line_edit_run(U"", std::vector{act(EA_SEARCH)} + typed(U"⍳") + std::vector{act(EA_END), ch(U'0'), act(EA_ENTER)},
                &line, &history);
  EXPECT_EQ(line, U"x←⍳100");
  // The interrupt key gives up the search and brings back the line.
  line_edit_run(U"mine", std::vector{act(EA_SEARCH)} + typed(U"y") + std::vector{act(EA_INTERRUPT), act(EA_ENTER)},
                &line, &history);
  EXPECT_EQ(line, U"mine");
}

static std::vector<EditKey> decode(KeyDecoder* d, std::string_view bytes, bool line_empty = false) {
  std::vector<EditKey> keys;
  for (char b : bytes) {
    EditKey k;
    if (key_decode(d, uint8_t(b), line_empty, &k)) keys.push_back(k);
  }
  return keys;
}

TEST(Keyboard, PrefixKeyGivesGlyphs) {
  struct Case {
    const char* bytes;
    char32_t want;
  } cases[] = {
      {"`r", U'⍴'}, {"`i", U'⍳'}, {"`w", U'⍵'}, {"`a", U'⍺'}, {"``", U'⋄'}, {"`l", U'⎕'}, {"`{", U'⍞'},
      {"` ", U'`'},   // the prefix then a blank: the prefix itself
      {"`Q", U'Q'},   // a key without a glyph: the key
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    std::vector<EditKey> k = decode(&d, c.bytes);
    ASSERT_EQ(k.size(), 1u) << c.bytes;
    EXPECT_EQ(k[0].action, EA_CHAR);
    EXPECT_EQ(k[0].ch, c.want) << c.bytes;
  }
  KeyDecoder other;
  other.prefix = U'§';
  std::vector<EditKey> k = decode(&other, "\xC2\xA7r`");
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k[0].ch, U'⍴');
  EXPECT_EQ(k[1].ch, U'`');
}

TEST(Keyboard, ControlKeysEscapesAndUtf8) {
  struct Case {
    const char* bytes;
    EditAction want;
  } cases[] = {
      {"\x01", EA_HOME},          {"\x05", EA_END},         {"\x15", EA_CLEAR_TO_START}, {"\x0b", EA_CLEAR_TO_END},
      {"\x12", EA_SEARCH},        {"\x03", EA_INTERRUPT},   {"\r", EA_ENTER},            {"\x7f", EA_RUBOUT},
      {"\x1b[H", EA_HOME},        {"\x1b[F", EA_END},       {"\x1bOH", EA_HOME},         {"\x1b[1~", EA_HOME},
      {"\x1b[4~", EA_END},        {"\x1b[2~", EA_INSERT_TOGGLE}, {"\x1b[3~", EA_DELETE}, {"\x1b[A", EA_RECALL_PREV},
      {"\x1b[D", EA_LEFT},        {"\x1b[1;5C", EA_IGNORED}, {"\x1bx", EA_IGNORED},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    std::vector<EditKey> k = decode(&d, c.bytes);
    ASSERT_EQ(k.size(), 1u) << c.want;
    EXPECT_EQ(k[0].action, c.want) << int(c.want);
  }
  // Ctrl-D ends the input only on an empty line.
  KeyDecoder d;
  EXPECT_EQ(decode(&d, "\x04", true)[0].action, EA_EOF);
  EXPECT_EQ(decode(&d, "\x04", false)[0].action, EA_IGNORED);
  std::vector<EditKey> k = decode(&d, "\xE2\x8D\xB3\xFF\xE2x");
  ASSERT_EQ(k.size(), 3u);
  EXPECT_EQ(k[0].ch, U'⍳');
  EXPECT_EQ(k[1].ch, U'\uFFFD');
  EXPECT_EQ(k[2].ch, U'\uFFFD');
}

TEST(Keyboard, BracketedPasteIsLiteralAndSpansLines) {
  KeyDecoder d;
  std::vector<EditKey> k = decode(&d, "\x1b[200~`r\x01\tb\nc\x1b[201~`r");
  std::vector<EditAction> actions;
  for (const EditKey& e : k) actions.push_back(e.action);
  std::vector<EditAction> want = {EA_LITERAL, EA_LITERAL, EA_IGNORED, EA_LITERAL, EA_LITERAL, EA_ENTER, EA_LITERAL,
                                  EA_CHAR};
  ASSERT_EQ(actions, want);
  EXPECT_EQ(k[0].ch, U'`');
  EXPECT_EQ(k[3].ch, U' ');
  EXPECT_EQ(k[7].ch, U'⍴');
  // The paste goes on in the next line read.
  KeyDecoder p;
  decode(&p, "\x1b[200~ab\n");
  EXPECT_EQ(decode(&p, "c")[0].action, EA_LITERAL);
}

TEST(Screen, AWideLineIsRedrawnFromItsFirstRow) {
  uint32_t row = 0;
  std::u32string screen = U"      ";
  std::u32string line(30, U'x');
  // 36 characters on a 10-column terminal: rows 0 to 3; the cursor at the
  // end stands on row 3, column 6.
  std::string s = line_render(screen, line, line.size(), 10, &row);
  EXPECT_EQ(row, 3u);
  EXPECT_EQ(s.substr(0, 1), "\r");
  EXPECT_NE(s.find("\r\x1b[6C"), std::string::npos);
  // The next draw goes up three rows first; the cursor at 12 is on row 1.
  s = line_render(screen, line, 6, 10, &row);
  EXPECT_EQ(s.substr(0, 5), "\x1b[3A\r");
  EXPECT_EQ(row, 1u);
  EXPECT_NE(s.find("\x1b[2A\r\x1b[2C"), std::string::npos);
  // A line that fills its last row exactly: the cursor moves to the next.
  row = 0;
  s = line_render(U"", std::u32string(20, U'y'), 20, 10, &row);
  EXPECT_EQ(row, 2u);
  EXPECT_NE(s.find("\r\n"), std::string::npos);
  s = line_render_final(U"", std::u32string(5, U'y'), 10, &row);
  EXPECT_EQ(s.substr(0, 5), "\x1b[2A\r");
  EXPECT_EQ(s.substr(s.size() - 2), "\r\n");
  EXPECT_EQ(row, 0u);
}

TEST(Keyboard, ChartShowsThePrefixMap) {
  std::string chart = keyboard_chart(U'`');
  EXPECT_NE(chart.find("⍴"), std::string::npos);
  EXPECT_NE(chart.find("⍳"), std::string::npos);
  EXPECT_EQ(prefix_glyph(U'r'), U'⍴');
  EXPECT_EQ(prefix_glyph(U'Q'), 0u);
}
