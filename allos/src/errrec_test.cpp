/*
 * Tests how error numbers map to their standard texts and substituted numbers, how raised AplError
 * values carry their arguments and source place, and how errrec_record turns an error into the
 * lines shown in the session while filling ⎕EN, ⎕DM and ⎕DMX. Helpers read workspace values back
 * into C++ strings and integers through a cursor, so the tests can compare them directly.
 * DmxOutput replaces the host parameter lookup so that DMXOUTPUTONERROR reads as a chosen setting
 * for the life of one object. Each recording test records an event first and then reads the system
 * variables, which hold whatever the latest record left.
 */
#include "errrec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "narrow.h"
#include "pockutil.h"
#include "space.h"
#include "startup.h"
#include "sysvar.h"
#include "unit_support.h"

// ================================================================ reading values

static std::string text_of(Pocket* p) {
  // The value must be a simple vector. The cursor converts every element to wchar32, and each code
  // point is then narrowed to UTF-16 before msgcat_utf8 gives the UTF-8 that the tests compare
  // against.
  EXPECT_TRUE(is_array(p) && eltype_of(p) != nested && rank_of(p) == 1);
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, wchar32);
  std::u32string s;
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    s.push_back(char32_t(c.as_char()));
  }
  std::u16string u;
  for (char32_t ch : s) u.push_back(char16_t(ch));
  return msgcat_utf8(u);
}

// Only scalars are read: the cursor gives the single element, converted to int32.
static int64_t int_of(Pocket* p) {
  EXPECT_TRUE(is_array(p) && rank_of(p) == 0);
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, int32);
  cursor_next(&c);
  return c.as_int();
}

static Pocket* item(Pocket* p, uint32_t i) { return pk(slots_of(p)[i]); }

static std::vector<std::string> lines_of(Pocket* dm) {
  std::vector<std::string> out;
  // When no event has been recorded, ⎕DM is not a nested array, and it reads as no lines at all.
  if (eltype_of(dm) != nested) return out;   // no event: an empty text
  for (uint32_t i = 0; i < count_of(dm); i++) out.push_back(text_of(item(dm, i)));
  return out;
}

// The value of DMXOUTPUTONERROR that the tests set; empty: not set.
static std::string dmx_output;
// Answers only DMXOUTPUTONERROR, and only while a test has set it; a null answer leaves the
// setting at its default.
static const char* host_answer(const char* name) {
  if (std::strcmp(name, "DMXOUTPUTONERROR") == 0 && !dmx_output.empty()) return dmx_output.c_str();
  return nullptr;
}

struct DmxOutput {
  // The member initialiser runs before the constructor body, so the lookup that was in place is
  // saved before host_answer replaces it, and the destructor puts it back.
  ParamHostLookup saved = param_host_lookup;
  explicit DmxOutput(const char* v) {
    dmx_output = v;
    param_host_lookup = host_answer;
  }
  ~DmxOutput() {
    param_host_lookup = saved;
    dmx_output.clear();
  }
};

// Returns the error that raise throws; if nothing is thrown, the test fails and a zero error
// stands in for the result.
static AplError caught(void (*raise)()) {
  try {
    raise();
  } catch (const AplError& e) {
    return e;
  }
  ADD_FAILURE() << "nothing raised";
  return AplError{0, 0};
}

using Lines = std::vector<std::string>;

// ================================================================ error numbers

TEST(Error, StandardMessagesOfEveryKindOfNumber) {
  // Each case pairs an error number and an OS code with the expected text. For 76 the text depends
  // on the OS code (11, 12 or 1). Numbers 101 to 199 become "FILE ERROR n−100" followed by that OS
  // code's text, so 101 gives "FILE ERROR 1 " plus error_os_text(1). Numbers without a message
  // give "ERROR n", and a few give an empty text.
  struct Case { int en; int64_t os; std::string want; } cases[] = {
      {1, 0, "WS FULL"},
      {11, 0, "DOMAIN ERROR"},
      {25, 0, "FILE TIED REMOTELY"},
      {35, 0, "FILE ACCESS ERROR - CONVERTING FILE"},
      {57, 0, "FIELD TYPE/BEHAVIOUR UNRECOGNISED"},
      {76, 11, "PROCESSOR TABLE FULL"},
      {76, 12, "INSUFFICIENT SWAP SPACE"},
      {76, 1, "UNABLE TO FORK PROCESS"},
      {99, 0, "INTERNAL ERROR"},
      {101, 0, "FILE ERROR 1 " + error_os_text(1)},
      {199, 0, "FILE ERROR 99 " + error_os_text(99)},
      {1001, 0, ""},
      {1002, 0, ""},
      {1003, 0, "INTERRUPT"},
      {1006, 0, "TIMEOUT"},
      {1008, 0, "DEADLOCK"},
      {32772, 0, ""},
      {32774, 0, "DEBUG CUTSTACK"},
      {32775, 0, "DEBUG RESET"},
      {0, 0, "ERROR 0"},
      {14, 0, "ERROR 14"},
      {100, 0, "ERROR 100"},
      {200, 0, "ERROR 200"},
      {500, 0, "ERROR 500"},
      {1009, 0, "ERROR 1009"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_standard_message(c.en, c.os), c.want) << c.en;
  EXPECT_FALSE(error_os_text(1).empty());
  // The old contract of error_name: never null.
  EXPECT_STREQ(error_name(11), "DOMAIN ERROR");
  // A number without a name gives "ERROR", not null; 1001 gives an empty string.
  EXPECT_STREQ(error_name(500), "ERROR");
  EXPECT_STREQ(error_name(1001), "");
}

TEST(Error, EnSubstitutions) {
  // Only 25 and 35 are substituted; the numbers they map to, and all other numbers, come back
  // unchanged.
  EXPECT_EQ(error_reported_number(25), 24);
  EXPECT_EQ(error_reported_number(35), 19);
  for (int en : {1, 11, 24, 19, 500, 1003}) EXPECT_EQ(error_reported_number(en), en);
}

TEST(Error, RaiseCarriesArgumentsAndThePlace) {
  // The raise sits on the very next line, so the line recorded in the error must equal this value.
  int line = __LINE__ + 1;
  AplError e = caught([] { raise_error(DOMAIN_ERROR, 4, {u"⎕SM", 7}); });
  EXPECT_EQ(e.en, DOMAIN_ERROR);
  EXPECT_EQ(e.msgid, 4);
  ASSERT_EQ(e.args.size(), 2u);
  EXPECT_TRUE(e.args[0].is_text);
  EXPECT_EQ(e.args[0].text, u"⎕SM");
  EXPECT_EQ(e.args[1].number, 7);
  ASSERT_NE(e.file, nullptr);
  EXPECT_NE(std::strstr(e.file, "errrec_test.cpp"), nullptr);
  EXPECT_EQ(e.line, uint32_t(line));

  // Error 22 with message 313 and OS code 2 is recorded as an errno-sourced code, and no flags are
  // set.
  AplError o = caught([] { raise_error_os(22, 313, 2); });
  EXPECT_EQ(o.os_source, OS_ERRNO);
  EXPECT_EQ(o.os_code, 2);
  EXPECT_EQ(o.flags, 0u);
  AplError plain = caught([] { raise_error(LENGTH_ERROR); });
  EXPECT_EQ(plain.msgid, 0);
  EXPECT_TRUE(plain.args.empty());
}

// ================================================================ recording

TEST(Errrec, RecordFillsEnDmAndDmx) {
  AplError e = caught([] { raise_error(DOMAIN_ERROR, 1); });
  // The last argument is the caret's column. Seven spaces put ∧ under ÷, the character at index 7
  // of "      1÷0".
  Lines shown = errrec_record(e, "      1÷0", 7);
  EXPECT_EQ(shown, (Lines{"DOMAIN ERROR", "      1÷0", "       ∧"}));
  EXPECT_EQ(errrec_en(), 11);
  LocalRoot dm(errrec_dm(), true);
  EXPECT_EQ(lines_of(dm.p()), (Lines{"DOMAIN ERROR", "      1÷0", "       ∧"}));

  // An object whose properties are found by name; it shows as the table of
  // names and values.
  LocalRoot dmx(errrec_dmx(), true);
  // ⎕DMX is a namespace, and its display form is a table with one row for each property.
  ASSERT_NE(ns_body(dmx.a), nullptr);
  Pocket* df = ns_display_form(ns_body(dmx.a));
  ASSERT_NE(df, nullptr);
  ASSERT_EQ(rank_of(df), 2u);
  EXPECT_EQ(shape_of(df)[0], uint32_t(DMX_PROPERTIES));
  auto prop = [&dmx](DmxProperty k) { return errrec_dmx_property(dmx.p(), k); };
  EXPECT_EQ(text_of(prop(DMX_MESSAGE)), "Divide by zero");
  EXPECT_EQ(int_of(prop(DMX_EN)), 11);
  EXPECT_EQ(int_of(prop(DMX_ENX)), 1);
  Pocket* loc = prop(DMX_INTERNAL_LOCATION);
  ASSERT_EQ(count_of(loc), 2u);
  EXPECT_EQ(text_of(item(loc, 0)), "errrec_test.cpp");
  EXPECT_EQ(int_of(item(loc, 1)), int64_t(e.line));
  // The help link is the help host followed by the category "General" and ENX 1.
  EXPECT_EQ(text_of(prop(DMX_HELP_URL)), std::string(MSGCAT_HELP_HOST) + "dmx/15.0/General/1");
  Pocket* os = prop(DMX_OS_ERROR);
  ASSERT_EQ(count_of(os), 3u);
  // Without an OS error, the triple is zero, zero and an empty text.
  EXPECT_EQ(int_of(item(os, 0)), 0);
  EXPECT_EQ(int_of(item(os, 1)), 0);
  EXPECT_EQ(text_of(item(os, 2)), "");
  // This compares identity, not content: ⎕DMX refers to the very pocket that ⎕DM gives.
  EXPECT_EQ(prop(DMX_DM), dm.p());   // the same lines as ⎕DM
  EXPECT_EQ(text_of(prop(DMX_CATEGORY)), "General");
  EXPECT_EQ(text_of(prop(DMX_VENDOR)), "");
  EXPECT_EQ(text_of(prop(DMX_EM)), "DOMAIN ERROR");
}

TEST(Errrec, WhichLinesAreWritten) {
  // For 1001, 1002 and 32772, the shown lines have an empty first line and no caret, while ⎕DM
  // pads the caret line with an empty text. Interrupts and a null statement show only the message
  // line, and ⎕DM still holds three lines.
  struct Case { int en; const char* statement; Lines shown; Lines dm; } cases[] = {
      {VALUE_ERROR, "      x", {"VALUE ERROR", "      x", "      ∧"}, {"VALUE ERROR", "      x", "      ∧"}},
      {1001, "      ⎕DL 9", {"", "      ⎕DL 9"}, {"", "      ⎕DL 9", ""}},
      {1002, "      x", {"", "      x"}, {"", "      x", ""}},
      {32772, "      x", {"", "      x"}, {"", "      x", ""}},
      {INPUT_INTERRUPT, "      x", {"INPUT INTERRUPT"}, {"INPUT INTERRUPT", "", ""}},
      {EOF_INTERRUPT, "      x", {"EOF INTERRUPT"}, {"EOF INTERRUPT", "", ""}},
      {SYNTAX_ERROR, nullptr, {"SYNTAX ERROR"}, {"SYNTAX ERROR", "", ""}},
  };
  for (const Case& c : cases) {
    AplError e{c.en, 0};
    EXPECT_EQ(errrec_record(e, c.statement, 6), c.shown) << c.en;
    LocalRoot dm(errrec_dm(), true);
    EXPECT_EQ(lines_of(dm.p()), c.dm) << c.en;
    EXPECT_EQ(errrec_en(), c.en);
  }
}

TEST(Errrec, EnShowsTheSubstitutedNumberAndEmTheOriginalText) {
  AplError e{25, 0};
  // The shown text keeps the original number's name, but ⎕EN and the EN property hold the
  // substituted 24.
  Lines shown = errrec_record(e, "      f", 6);
  EXPECT_EQ(shown[0], "FILE TIED REMOTELY");
  EXPECT_EQ(errrec_en(), 24);
  LocalRoot dmx(errrec_dmx(), true);
  EXPECT_EQ(int_of(errrec_dmx_property(dmx.p(), DMX_EN)), 24);
  EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_EM)), "FILE TIED REMOTELY");
  // A null statement with caret 0 still substitutes the number: 35 becomes 19.
  errrec_record(AplError{35, 0}, nullptr, 0);
  EXPECT_EQ(errrec_en(), 19);
}

TEST(Errrec, MessageLineFollowsTheSettingOfDmxOutputOnError) {
  // Raised once and recorded again under each setting, so only the setting varies between cases.
  AplError e = caught([] { raise_error_os(22, 313, 2); });   // "Unable to open file", ENOENT
  std::string os = "Unable to open file (\"" + error_os_text(2) + "\")";
  // Only bit 0 of the setting matters. The default (2) and "0" leave it clear, while "1" and "3"
  // set it, which puts the message and the bracketed OS text after the error name.
  struct Case { const char* setting; Lines shown; } cases[] = {
      {"", {"FILE NAME ERROR", "      f", "      ∧"}},   // default 2: bit 0 clear
      {"0", {"FILE NAME ERROR", "      f", "      ∧"}},
      {"1", {"FILE NAME ERROR", os, "      f", "      ∧"}},
      {"3", {"FILE NAME ERROR", os, "      f", "      ∧"}},
  };
  for (const Case& c : cases) {
    DmxOutput set(c.setting);
    EXPECT_EQ(errrec_record(e, "      f", 6), c.shown) << c.setting;
    // ⎕DM never holds the message line.
    LocalRoot dm(errrec_dm(), true);
    EXPECT_EQ(lines_of(dm.p()).size(), 3u);
  }
  // ⎕DMX now holds the record made under the last setting, "3".
  LocalRoot dmx(errrec_dmx(), true);
  Pocket* osp = errrec_dmx_property(dmx.p(), DMX_OS_ERROR);
  EXPECT_EQ(int_of(item(osp, 0)), OS_ERRNO);
  EXPECT_EQ(int_of(item(osp, 1)), 2);
  EXPECT_EQ(text_of(item(osp, 2)), error_os_text(2));
  EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_CATEGORY)), "Native files");
  EXPECT_EQ(int_of(errrec_dmx_property(dmx.p(), DMX_ENX)), 12);

  // No message: no line, whatever the setting; a message without OS text has no brackets.
  DmxOutput set("1");
  // An error without a message number adds no message line even with bit 0 set, and a message that
  // has no OS text gets no brackets.
  EXPECT_EQ(errrec_record(AplError{DOMAIN_ERROR, 0}, nullptr, 0), (Lines{"DOMAIN ERROR"}));
  EXPECT_EQ(errrec_record(AplError{SYNTAX_ERROR, 23}, nullptr, 0),
            (Lines{"SYNTAX ERROR", "The function requires a left argument"}));
}

TEST(Errrec, SignalledTextsAndTheExceptionDefault) {
  AplError s{500, 0};
  // With the signalled flags, em replaces the first shown line, the number 500 is kept as it
  // stands, and ENX, help link and category are left empty.
  s.flags = ERR_SIGNALLED | ERR_EM | ERR_MESSAGE;
  s.em = u"Custom failure";
  s.message = u"more detail";
  s.vendor = u"acme";
  EXPECT_EQ(errrec_record(s, "      go", 6)[0], "Custom failure");
  EXPECT_EQ(errrec_en(), 500);
  {
    LocalRoot dmx(errrec_dmx(), true);
    EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_EM)), "Custom failure");
    EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_MESSAGE)), "more detail");
    EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_VENDOR)), "acme");
    EXPECT_EQ(int_of(errrec_dmx_property(dmx.p(), DMX_ENX)), 0);
    EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_HELP_URL)), "");
    EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_CATEGORY)), "");
  }
  // Without a given message, EXCEPTION takes its default text and its own category and ENX.
  errrec_record(AplError{EXCEPTION, 0}, nullptr, 0);
  {
    LocalRoot dmx(errrec_dmx(), true);
    EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_MESSAGE)),
              "A .NET exception has occurred. Check ⎕EXCEPTION for details");
    EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_CATEGORY)), ".NET interface");
    EXPECT_EQ(int_of(errrec_dmx_property(dmx.p(), DMX_ENX)), 2);
  }
  // A message whose arguments don't match its placeholders.
  errrec_record(AplError{DOMAIN_ERROR, 2}, nullptr, 0);
  LocalRoot dmx(errrec_dmx(), true);
  EXPECT_EQ(text_of(errrec_dmx_property(dmx.p(), DMX_MESSAGE)), "An error occurred retrieving the error message.");
}

TEST(Errrec, DmxWithoutAnEventHasEmptyProperties) {
  // Clears ⎕DMX, so the next reference builds an object with no event in it.
  sysvar_restore(SV_DMX, nullptr);
  LocalRoot dmx(errrec_dmx(), true);
  EXPECT_EQ(int_of(errrec_dmx_property(dmx.p(), DMX_EN)), 0);
  for (DmxProperty k : {DMX_MESSAGE, DMX_EM, DMX_CATEGORY, DMX_HELP_URL})
    EXPECT_EQ(count_of(errrec_dmx_property(dmx.p(), k)), 0u) << k;
  // It is kept: the next reference gives the same object.
  LocalRoot again(errrec_dmx(), true);
  EXPECT_EQ(again.p(), dmx.p());
  // ⎕DMX can't be assigned.
  try {
    // Assigning ⎕DMX must raise NONCE ERROR; returning normally is a failure.
    sysvar_set(SV_DMX, perm_zero());
    ADD_FAILURE() << "⎕DMX←0 accepted";
  } catch (const AplError& e) {
    EXPECT_EQ(e.en, NONCE_ERROR);
  }
}

TEST(Errrec, RecordingAgainReleasesTheOldRecord) {
  errrec_record(AplError{DOMAIN_ERROR, 1}, "      1÷0", 7);
  LocalRoot old(errrec_dmx(), true);
  // The reference count is taken while both errrec and this test hold the record. After the next
  // record, the drop by one shows that errrec released its reference.
  uint32_t count = old.p()->refc;
  errrec_record(AplError{LENGTH_ERROR, 0}, "      1 2+1 2 3", 10);
  EXPECT_EQ(old.p()->refc, count - 1);   // only this test's reference is left
  LocalRoot now(errrec_dmx(), true);
  EXPECT_NE(now.p(), old.p());
  EXPECT_EQ(errrec_en(), LENGTH_ERROR);
}

TEST(Errrec, AFullWorkspaceStillGivesTheDisplay) {
  StressPause pause;
  errrec_record(AplError{DOMAIN_ERROR, 1}, "      1÷0", 7);
  // Fill the workspace: big blocks first, then ever smaller ones.
  LocalRoot filler(new_vector(nested, 1 << 16), true);
  uint32_t n = 0;
  // Sizes start at 1 MiB and halve on each WS FULL until they reach zero or the 65536 slots are
  // used. Any other error ends the test through the assertion.
  for (uint32_t size = 1 << 20; size >= 1 && n < (1u << 16); ) {
    try {
      Pocket* p = new_vector(int8, size);
      slots_of(filler.p())[n++] = addr_of(p);
    } catch (const AplError& e) {
      ASSERT_EQ(e.en, WS_FULL);
      size /= 2;
    }
  }
  AplError e = caught([] { raise_error(LENGTH_ERROR, 0); });
  Lines shown;
  // Recording must not throw, even with no room left, and the shown lines are still built in full.
  EXPECT_NO_THROW(shown = errrec_record(e, "      1 2+1 2 3", 10));
  EXPECT_EQ(shown, (Lines{"LENGTH ERROR", "      1 2+1 2 3", "          ∧"}));
  // The new record does not fit: the old one goes, which leaves room for ⎕EN.
  EXPECT_EQ(errrec_en(), LENGTH_ERROR);
  // The new ⎕DMX did not fit, and the old one was dropped; ⎕EN is still set, and ⎕DM reads as
  // empty.
  EXPECT_EQ(sysvar_slot(SV_DMX), nullptr);
  LocalRoot dm(errrec_dm(), true);
  EXPECT_EQ(count_of(dm.p()), 0u);
  // Releasing the filler frees the workspace, so that a fresh ⎕DMX can be built on the next
  // reference.
  filler.set(nullptr);
  // ⎕DMX is made again, empty, when it is next referenced.
  LocalRoot dmx(errrec_dmx(), true);
  EXPECT_EQ(int_of(errrec_dmx_property(dmx.p(), DMX_EN)), 0);
}
