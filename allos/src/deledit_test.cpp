// The ∇-editor's labels, command syntax and character editing; the session
// side is in the deledit transcript.
#include "deledit.h"

#include <gtest/gtest.h>

// Each label is traced through all three functions; for example 32500 shows as 3.25, its prefix
// pads to 12 columns because the text is longer than three characters, and it advances to 32600
// because the hundredths digit is the last significant one. 99999 advances to 100000.
TEST(DelEditor, LabelsShowAndAdvance) {
  struct Case {
    EditLabel label;
    const char32_t* text;
    const char32_t* prefix;
    EditLabel next;
  };
  const Case cases[] = {
      {0, U"0", U"[0]  ", 10000},          {30000, U"3", U"[3]  ", 40000},
      {32500, U"3.25", U"[3.25]      ", 32600}, {5000, U".5", U"[.5] ", 6000},
      {100000, U"10", U"[10] ", 110000},    {1230000, U"123", U"[123]", 1240000},
      {31900, U"3.19", U"[3.19]      ", 32000}, {90000, U"9", U"[9]  ", 100000},
      {99999, U"9.9999", U"[9.9999]    ", 100000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(deledit_label_text(c.label), c.text);
    EXPECT_EQ(deledit_label_prefix(c.label), c.prefix);
    EXPECT_EQ(deledit_label_advance(c.label), c.next) << c.label;
  }
}

// The failing cases show the limits: five integer digits ([12345]), five fraction digits
// ([1.00001]), a column of 256 ([2⎕256]), a missing "]" and an unknown symbol are each a command
// error.
TEST(DelEditor, CommandSyntax) {
  struct Case {
    const char32_t* text;
    bool ok, display, del, edit;
    EditLabel label;
    int32_t m;
  };
  const Case cases[] = {
      {U"[⎕]", true, true, false, false, 0, -1},
      {U"[⎕12]", true, true, false, false, 120000, -1},
      {U"[∆3]", true, false, true, false, 30000, -1},
      {U"[3∆]", true, false, true, false, 30000, -1},
      {U"[3∆2]", true, false, true, false, 30000, 2},
      {U"[2⎕]", true, false, false, true, 20000, -1},
      {U"[2⎕0]", true, false, false, true, 20000, 0},
      {U"[2⎕255]", true, false, false, true, 20000, 255},
      {U"[0007.2500]", true, false, false, false, 72500, -1},
      {U"[1.2000]", true, false, false, false, 12000, -1},
      {U"[]", true, false, false, false, 0, -1},
      {U"[12345]", false, false, false, false, 0, -1},  {U"[1.00001]", false, false, false, false, 0, -1},
      {U"[2⎕256]", false, false, false, false, 0, -1},  {U"[2⎕", false, false, false, false, 0, -1},
      {U"[2x]", false, false, false, false, 0, -1},
  };
  for (const Case& c : cases) {
    std::u32string t = c.text;
    size_t at = 0;
    EditCommand cmd;
    // ASSERT stops the test on a wrong verdict, so the fields below are only read after a parse
    // that succeeded.
    ASSERT_EQ(deledit_command_parse(t, &at, &cmd), c.ok) ;
    if (!c.ok) continue;
    // A successful parse must consume the whole case text, since each text is one command ending
    // in "]".
    EXPECT_EQ(at, t.size());
    EXPECT_EQ(cmd.display, c.display);
    EXPECT_EQ(cmd.del, c.del);
    EXPECT_EQ(cmd.edit, c.edit);
    EXPECT_EQ(cmd.label, c.label);
    EXPECT_EQ(cmd.m, c.m);
  }
}

// Against "[1]  R←X*3", "//" deletes the characters above it, a digit inserts that many blanks, A
// inserts five, and text after "," or "." goes in before the column it starts at. The cursor is
// the first inserted blank, or the line's end when none went in.
TEST(DelEditor, CharacterEditing) {
  const std::u32string listed = U"[1]  R←X*3";
  struct Case {
    const char32_t* control;
    uint32_t width;
    bool ok;
    const char32_t* line;
    size_t cursor;
    bool more;
  };
  const Case cases[] = {
      {U"     //", 80, true, U"[1]  X*3", 8, false},
      {U"       2", 80, true, U"[1]  R←  X*3", 7, false},
      {U"       A", 80, true, U"[1]  R←     X*3", 7, false},
      {U"       ,Y+", 80, true, U"[1]  R←Y+X*3", 12, true},
      {U"       .Y+", 80, true, U"[1]  R←Y+X*3", 12, false},
      // Wider than the edit width: refused, unless "." comes before any
      // digit or letter.
      {U"       Z", 80, false, U"", 0, false},
      {U"       .YYYYYYYYYY", 12, true, U"[1]  R←YYYYYYYYYYX*3", 20, false},
      {U"       2.YYYYYYYYYY", 12, false, U"", 0, false},
  };
  for (const Case& c : cases) {
    CharEdit ce;
    ASSERT_EQ(deledit_char_edit(listed, c.control, c.width, &ce), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ce.line, c.line);
    EXPECT_EQ(ce.cursor, c.cursor);
    EXPECT_EQ(ce.more, c.more);
  }
  // Text after "," is left out when the line would pass 254 characters.
  CharEdit ce;
  // The listed line is 10 characters, and 10 + 250 = 260 passes 254, so the inserted text is
  // dropped and the line comes back unchanged.
  ASSERT_TRUE(deledit_char_edit(listed, U"       ." + std::u32string(250, U'y'), 255, &ce));
  EXPECT_EQ(ce.line, listed);
}
