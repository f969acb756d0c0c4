// The session loop's parts that a transcript cannot reach: the log file
// format, the session buffers, the line editor and its overstrikes, the
// command buffer, the open output row and the interrupt flags.
#include "sesloop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "unit_support.h"

// ---------------------------------------------------------------- fixture

static std::string captured;
// Appends every byte the session writes, so a test can compare the exact UTF-8 output, line ends
// included. SetUp installs it and empties `captured`.
static void capture_write(const char* s, size_t n) { captured.append(s, n); }

// Lines handed out by a scripted source; LINE_EOF once they run out.
static std::deque<std::pair<LineStatus, std::u32string>> script_lines;
// Both logs get one entry per request, in request order. The entry is made before the script is
// checked for emptiness, so a request answered with LINE_EOF is logged too.
static std::vector<std::string> screens_seen;
static std::vector<std::u32string> prefills_seen;
// Hands out the front of script_lines as status and text together, so a test can send
// LINE_INTERRUPT or LINE_OK with any text. Once the script is empty, every request gets LINE_EOF.
static LineStatus script_read(LineRequest* rq) {
  screens_seen.emplace_back(rq->screen);
  prefills_seen.emplace_back(rq->prefill);
  if (script_lines.empty()) return LINE_EOF;
  // The binding copies the pair, so `text` stays valid after pop_front removes the front entry.
  auto [st, text] = script_lines.front();
  script_lines.pop_front();
  *rq->line = text;
  return st;
}
// shows_input is false, so the loop treats this source like a file or pipe. It ends the open
// output row itself once a line arrives; the newline after the prompt in the tests comes from
// that.
static const LineSource script_source = {script_read, false};

// The process id in the name keeps runs of the tests that overlap in time from sharing files.
static std::string temp_path(const char* name) {
  return "/tmp/velmor_sesloop_" + std::to_string(getpid()) + "_" + name;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, so a missing
// file shows up as a size check failing.
static std::string file_read(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// ASSERT_NE inside a void helper returns only from this helper, but it still marks the test
// failed.
static void file_write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Little-endian, low byte first. For example, 148 becomes the bytes 0x94 0x00 0x00 0x00, the order
// that word() in the round-trip test reads back.
static void put_word(std::string& s, uint32_t w) {
  for (int i = 0; i < 4; i++) s.push_back(char((w >> (8 * i)) & 0xFF));
}

// Index 0 is the oldest line, so the vector lists the buffer oldest first.
static std::vector<std::u32string> buffer_text(int id) {
  std::vector<std::u32string> out;
  for (uint32_t i = 0; i < session_buffer_lines(id); i++) out.push_back(session_buffer_line(id, i));
  return out;
}

class Session : public testing::Test {
 protected:
  SessionWriteFn saved_write = nullptr;
  void SetUp() override {
    // The buffers are made once per process at their minimum size; each later test only clears
    // them. Any test that resizes a buffer must therefore restore the minimum itself, as the
    // PF-key test does.
    static bool made = false;
    if (!made) {
      for (int id = 0; id < SB_COUNT; id++)
        ASSERT_TRUE(session_buffer_make(id, session_buffers[id].minimum, vmem_reserve));
      made = true;
    }
    // Emptying all four buffers lets each test state exactly what the log and history hold.
    for (int id = 0; id < SB_COUNT; id++) session_buffer_clear(id);
    saved_write = session_write;
    session_write = capture_write;
    // The writer is already the capture when this runs, so a row left open by an earlier test ends
    // into `captured`. The next line then discards it.
    session_end_line();
    captured.clear();
    script_lines.clear();
    screens_seen.clear();
    prefills_seen.clear();
    session_echo_input = false;
    session_set_line_source(&script_source);
  }
  // TearDown ends any open row while the capture is still installed. It then puts the real writer
  // back and frees the temporary slots, such as slot 0 that session_read_line fills. The buffer
  // check runs after every test, and a broken ring raises system error 64.
  void TearDown() override {
    session_end_line();
    session_write = saved_write;
    session_set_line_source(nullptr);
    temp_release_all();
    session_buffers_verify();
  }
};

// ---------------------------------------------------------------- log file

TEST_F(Session, LogFileRoundTripKeepsEveryWidthAndSkipsAFirstEmptyLine) {
  // The lines cover several widths: the first empty line, plain ASCII, é, ⍳ and 𝔸, the last lying
  // outside the 16-bit range.
  const std::vector<std::u32string> lines = {U"", U"      +/⍳10", U"55", U"", U"café", U"𝔸 wide"};
  for (const auto& l : lines) session_buffer_append(SB_LOG, l);
  std::string path = temp_path("round.vlf");
  ASSERT_TRUE(session_log_save(path));

  std::string bytes = file_read(path);
  // Twelve bytes is the header: identifier, check word and line count.
  ASSERT_GE(bytes.size(), 12u);
  // Reads back a little-endian word at a byte offset, the inverse of put_word.
  auto word = [&](size_t at) {
    uint32_t w = 0;
    for (int i = 0; i < 4; i++) w |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return w;
  };
  EXPECT_EQ(word(0), 0x000207AAu);
  EXPECT_EQ(word(4), 148u);
  // Six lines minus the dropped first one gives 5.
  EXPECT_EQ(word(8), lines.size() - 1) << "the first, empty line is not written";
  // The first record written: "      +/⍳10" needs 16 bits per character.
  EXPECT_EQ(word(12), 8u * 0x1000001u);
  // The record's length word is 11: six blanks plus the five characters of +/⍳10.
  EXPECT_EQ(word(16), 11u);

  session_buffer_clear(SB_LOG);
  // A different line in the log before loading shows that loading replaces the log rather than
  // appending to it.
  session_buffer_append(SB_LOG, U"something else");
  ASSERT_TRUE(session_log_load(path));
  EXPECT_EQ(buffer_text(SB_LOG), std::vector<std::u32string>(lines.begin() + 1, lines.end()));
  EXPECT_EQ(captured, "");
  std::remove(path.c_str());
}

// The good file holds one record: type word 7 in both end bytes, length 2, then the two bytes
// "ab".
TEST_F(Session, LogFileRefusalsLeaveTheLogAlone) {
  std::string good;
  put_word(good, 0x000207AA);
  put_word(good, 148);
  put_word(good, 1);
  put_word(good, 7 * 0x1000001u);
  put_word(good, 2);
  good += "ab";
  std::string bad_check = good;
  // Byte 4 is the low byte of the check word, so the check becomes 147.
  bad_check[4] = char(147);
  // Dropping the last byte leaves the record one text byte short of its length word.
  std::string truncated = good.substr(0, good.size() - 1);
  std::string not_characters = good;
  // Byte 12 is the low byte of the first type word; its top byte is left at 7.
  not_characters[12] = char(4);   // int32 is no character type

  // Every refusal in this test, including a missing file, prints this same two-row message.
  const char* message = "Failed to complete read of log file.\nProbably because the file cannot be accessed.\n";
  struct Case {
    const char* what;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"check word 147", bad_check, false},
      {"truncated", truncated, false},
      {"a type word that names no character type", not_characters, false},
      {"header only", good.substr(0, 8), false},
  };
  std::string path = temp_path("refused.vlf");
  for (const Case& c : cases) {
    session_buffer_clear(SB_LOG);
    // The log holds "kept" before each load, so a refusal can be seen to leave it alone.
    session_buffer_append(SB_LOG, U"kept");
    captured.clear();
    file_write(path, c.bytes);
    EXPECT_EQ(session_log_load(path), c.ok) << c.what;
    // The message itself goes into the log, after what was there.
    std::vector<std::u32string> want = {U"ab"};
    // A refusal appends the message rows after "kept", because what is printed also goes into the
    // log; success leaves only "ab".
    if (!c.ok)
      want = {U"kept", U"Failed to complete read of log file.", U"Probably because the file cannot be accessed."};
    EXPECT_EQ(buffer_text(SB_LOG), want) << c.what;
    EXPECT_EQ(captured, c.ok ? "" : message) << c.what;
  }
  std::remove(path.c_str());
  captured.clear();
  // A missing file fails with the same read message.
  EXPECT_FALSE(session_log_load(temp_path("missing.vlf")));
  EXPECT_EQ(captured, message);

  captured.clear();
  // The directory does not exist, so the file cannot be created and the write message is printed.
  EXPECT_FALSE(session_log_save("/nonexistent-dir/x.vlf"));
  EXPECT_EQ(captured, "Failed to complete write of log file.\nProbably because the file cannot be accessed.\n");
}

// This file carries identifier 0x000107AA and writes a length word and then one word per
// character, with no type words. The second record, of length 0, loads as an empty line; only
// saving drops a first empty line.
TEST_F(Session, LogFileOfVersionOneHasNoTypeWords) {
  std::string v1;
  put_word(v1, 0x000107AA);
  put_word(v1, 148);
  put_word(v1, 2);
  put_word(v1, 3);
  for (char32_t c : std::u32string(U"a⍳b")) put_word(v1, c);
  put_word(v1, 0);
  std::string path = temp_path("v1.vlf");
  file_write(path, v1);
  ASSERT_TRUE(session_log_load(path));
  EXPECT_EQ(buffer_text(SB_LOG), (std::vector<std::u32string>{U"a⍳b", U""}));
  std::remove(path.c_str());
}

// The file holds 200 lines of 1000 one-byte characters.
TEST_F(Session, LogLoadStopsWhenTheLogIsFull) {
  // More text than the 80 KB log holds: the first lines are loaded, the rest not.
  std::string f;
  uint32_t n = 200;
  put_word(f, LOG_FILE_ID);
  put_word(f, LOG_FILE_CHECK);
  put_word(f, n);
  for (uint32_t i = 0; i < n; i++) {
    put_word(f, 7 * 0x1000001u);
    put_word(f, 1000);
    // Each line ends in the digit i % 10, so the line at index 0 ending in '0' identifies it as
    // the file's first.
    f += std::string(999, 'a') + char('0' + i % 10);
  }
  std::string path = temp_path("full.vlf");
  file_write(path, f);
  ASSERT_TRUE(session_log_load(path));
  uint32_t got = session_buffer_lines(SB_LOG);
  // The bounds are loose because how many lines fit depends on the heap's own overhead per line.
  EXPECT_GT(got, 10u);
  EXPECT_LT(got, n);
  // Loading stops at the first line that no longer fits instead of pushing out older lines. This
  // is unlike append, which drops the oldest.
  EXPECT_EQ(session_buffer_line(SB_LOG, 0).back(), U'0') << "the oldest lines are the ones kept";
  std::remove(path.c_str());
}

// ---------------------------------------------------------------- buffers

TEST_F(Session, BuffersDropTheOldestLinesWhenFull) {
  // The letter cycles through a to z, so the last lines can be told apart: 1999 % 26 is 23 ('x')
  // and 1998 % 26 is 22 ('w').
  for (int i = 0; i < 2000; i++) session_buffer_append(SB_HISTORY, std::u32string(50, U'a' + i % 26));
  uint32_t n = session_buffer_lines(SB_HISTORY);
  EXPECT_GT(n, 50u);
  EXPECT_LT(n, 2000u);
  // The newest two lines are the last two appended, in order, so dropping removed only older
  // lines.
  EXPECT_EQ(session_buffer_line(SB_HISTORY, n - 1), std::u32string(50, U'a' + 1999 % 26));
  EXPECT_EQ(session_buffer_line(SB_HISTORY, n - 2), std::u32string(50, U'a' + 1998 % 26));
  session_buffers_verify();
  // A line larger than the whole buffer is not kept, and costs nothing.
  session_buffer_append(SB_HISTORY, std::u32string(20000, U'z'));
  EXPECT_EQ(session_buffer_line(SB_HISTORY, session_buffer_lines(SB_HISTORY) - 1).size(), 50u);
}

// Reports every reservation as failed, so session_buffer_make takes its out-of-memory path.
static Addr refuse_reserve(uint64_t, Addr) { return 0; }

TEST_F(Session, ABufferThatCannotGrowKeepsTheOldOne) {
  session_buffer_append(SB_PFKEY, U"key 1");
  // 1u << 20 bytes is shown as "1MB" in the message, and the buffer's name as "PF key buffer".
  EXPECT_FALSE(session_buffer_make(SB_PFKEY, 1u << 20, refuse_reserve));
  EXPECT_EQ(captured, "There is insufficient free contiguous memory to obtain a 1MB PF key buffer\n");
  EXPECT_EQ(buffer_text(SB_PFKEY), std::vector<std::u32string>{U"key 1"});

  // A new size that can be had carries the lines over.
  ASSERT_TRUE(session_buffer_make(SB_PFKEY, 20480, vmem_reserve));
  EXPECT_EQ(session_buffers[SB_PFKEY].bytes, 20480u);
  EXPECT_EQ(buffer_text(SB_PFKEY), std::vector<std::u32string>{U"key 1"});
  // This puts the PF-key buffer back to its minimum size for later tests, since SetUp makes the
  // buffers only once.
  ASSERT_TRUE(session_buffer_make(SB_PFKEY, session_buffers[SB_PFKEY].minimum, vmem_reserve));
}

// ---------------------------------------------------------------- line editor

static EditKey ch(char32_t c) { return {EA_CHAR, c}; }
// An action key carries no character.
static EditKey act(EditAction a) { return {a, 0}; }
static std::vector<EditKey> typed(std::u32string_view s) {
  std::vector<EditKey> k;
  for (char32_t c : s) k.push_back(ch(c));
  return k;
}
// Concatenates key lists so a case can join typed text and actions.
static std::vector<EditKey> operator+(std::vector<EditKey> a, const std::vector<EditKey>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case types one character, steps back onto it with LEFT, types a second over it and enters.
// The result is the composed pair, the new character, or the old one when a blank or the same
// character is typed.
TEST(LineEditor, TypingOverACharacterComposesOrReplacesIt) {
  struct Case {
    char32_t first, second, want;
  } cases[] = {
      {U'\'', U'⎕', U'⍞'}, {U'⎕', U'\'', U'⍞'}, {U'\'', U'.', U'!'},  {U'.', U'\'', U'!'},
      {U'_', U'A', U'Ⓐ'},  {U'Z', U'_', U'Ⓩ'},  {U'⊥', U'⊤', U'⌶'},  {U'⌸', U'⊤', U'⌶'},
      {U'∨', U'∧', U'⋄'},  {U'<', U'>', U'⋄'},  {U'-', U'|', U'ɫ'},  {U'∘', U'¨', U'⍤'},
      {U'0', U'~', U'⍬'},  {U'S', U'|', U'$'},
      {U'a', U'b', U'b'},   // no pair: the new character replaces the old
      {U'x', U'x', U'x'},   // the same character stays
      {U'⍳', U' ', U'⍳'},   // a blank typed over a character leaves it
  };
  for (const Case& c : cases) {
    std::u32string line;
    // The line starts empty, so the result is a single character.
    EXPECT_EQ(line_edit_run(U"", {ch(c.first), act(EA_LEFT), ch(c.second), act(EA_ENTER)}, &line), EDIT_DONE);
    EXPECT_EQ(line, std::u32string(1, c.want)) << "U+" << std::hex << uint32_t(c.first) << " U+" << uint32_t(c.second);
  }
}

// With a prefill the cursor starts at its end: three LEFTs on "abcdef" put it at 3 before the line
// is cleared to the end. Tab moves to the next multiple of 8, from 3 to 8 and from 0 to 8, without
// blanking what it passes. Keys after an interrupt are not taken, and without ENTER the outcome is
// EDIT_GOING, with the text so far.
TEST(LineEditor, Actions) {
  struct Case {
    const char* what;
    std::u32string prefill;
    std::vector<EditKey> keys;
    std::u32string want;
    EditOutcome outcome;
  } cases[] = {
      {"plain typing", U"", typed(U"1+2") + std::vector{act(EA_ENTER)}, U"1+2", EDIT_DONE},
      {"rub out erases right to left", U"", typed(U"abc") + std::vector{act(EA_RUBOUT), act(EA_RUBOUT), ch(U'x'), act(EA_ENTER)},
       U"ax", EDIT_DONE},
      {"rub out at 0 blanks position 0", U"ab", std::vector{act(EA_LEFT), act(EA_LEFT), act(EA_RUBOUT), act(EA_ENTER)},
       U" b", EDIT_DONE},
      {"rub out inside keeps the length", U"abc", std::vector{act(EA_LEFT), act(EA_RUBOUT), act(EA_ENTER)}, U"a c",
       EDIT_DONE},
      {"left stops at 0", U"ab", std::vector{act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), ch(U'x'), act(EA_ENTER)}, U"xb",
       EDIT_DONE},
      {"right keeps and moves", U"abc",
       std::vector{act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), act(EA_RIGHT), ch(U'X'), act(EA_ENTER)}, U"aXc", EDIT_DONE},
      {"right past the end grows the line", U"a", std::vector{act(EA_RIGHT), ch(U'b'), act(EA_ENTER)}, U"a b",
       EDIT_DONE},
      {"blank erases", U"abc", std::vector{act(EA_LEFT), act(EA_LEFT), act(EA_BLANK), act(EA_ENTER)}, U"a c",
       EDIT_DONE},
      {"clear to end", U"abcdef", std::vector{act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), act(EA_CLEAR_TO_END), act(EA_ENTER)},
       U"abc", EDIT_DONE},
      {"tab to the next multiple of 8", U"abc", std::vector{act(EA_TAB), ch(U'x'), act(EA_ENTER)}, U"abc     x",
       EDIT_DONE},
      {"tab on a multiple moves a full 8", U"", std::vector{act(EA_TAB), act(EA_TAB), ch(U'x'), act(EA_ENTER)},
       std::u32string(16, U' ') + U"x", EDIT_DONE},
      {"tab keeps what it passes", U"abcdefghij",
       std::vector{act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), act(EA_LEFT),
                   act(EA_LEFT), act(EA_LEFT), act(EA_LEFT), act(EA_TAB), ch(U'X'), act(EA_ENTER)},
       U"abcdefghXj", EDIT_DONE},
      {"other keys are ignored", U"a", std::vector{act(EA_IGNORED), ch(U'b'), act(EA_ENTER)}, U"ab", EDIT_DONE},
      {"interrupt", U"", typed(U"ab") + std::vector{act(EA_INTERRUPT), ch(U'c')}, U"ab", EDIT_INTERRUPT},
      {"end of input", U"", std::vector{act(EA_EOF)}, U"", EDIT_EOF},
      {"no enter yet", U"", typed(U"ab"), U"ab", EDIT_GOING},
  };
  for (const Case& c : cases) {
    std::u32string line;
    EXPECT_EQ(line_edit_run(c.prefill, c.keys, &line), c.outcome) << c.what;
    EXPECT_EQ(line, c.want) << c.what;
  }
}

// 300 characters is more than the 255 of the command buffer.
TEST(LineEditor, LinesHaveNoLengthLimit) {
  // A long line typed or pasted is kept whole: only command lines are
  // limited, by the command processor.
  std::u32string line;
  line_edit_run(U"", typed(std::u32string(300, U'a')) + std::vector{act(EA_ENTER)}, &line);
  EXPECT_EQ(line, std::u32string(300, U'a'));
  // With no keys the line is the prefill as it is; the outcome is not checked here.
  line_edit_run(std::u32string(300, U'b'), {}, &line);
  EXPECT_EQ(line, std::u32string(300, U'b'));
}

// The history is oldest first, so one RECALL_PREV gives "second" and further ones stop at "first".
// NEXT after PREV, past the newest line, gives an empty line rather than the typed prefill. NEXT
// with nothing recalled leaves the prefill.
TEST(LineEditor, RecallsTheHistory) {
  std::vector<std::u32string> history = {U"first", U"second"};
  std::u32string line;
  line_edit_run(U"", {act(EA_RECALL_PREV), act(EA_ENTER)}, &line, &history);
  EXPECT_EQ(line, U"second");
  line_edit_run(U"", {act(EA_RECALL_PREV), act(EA_RECALL_PREV), act(EA_RECALL_PREV), act(EA_ENTER)}, &line, &history);
  EXPECT_EQ(line, U"first");
  line_edit_run(U"typed", {act(EA_RECALL_PREV), act(EA_RECALL_NEXT), act(EA_ENTER)}, &line, &history);
  EXPECT_EQ(line, U"");
  line_edit_run(U"typed", {act(EA_RECALL_NEXT), act(EA_ENTER)}, &line, &history);
  EXPECT_EQ(line, U"typed");
}

// ---------------------------------------------------------------- commands

static std::vector<std::u32string> command_calls;
// Records the arguments each call receives, so a test can check trimming and how many calls there
// were.
static void command_probe(std::u32string_view args) { command_calls.emplace_back(args); }

// Builds a wchar32 vector from the text and runs it as a command line; memcpy copies 4 bytes per
// char32_t.
static void run_command(std::u32string_view text) {
  LocalRoot line(new_vector(wchar32, uint32_t(text.size())), true);
  std::memcpy(data_of(line.p()), text.data(), 4 * text.size());
  session_command_run(line.p());
}

// Returns the error number of an AplError raised by f, or 0 when it returns normally.
static int raised(void (*f)(std::u32string_view), std::u32string_view text) {
  try {
    f(text);
  } catch (const AplError& e) {
    return e.en;
  }
  return 0;
}

TEST_F(Session, CommandsAreFoldedLookedUpAndBounded) {
  // The table is expected to start with OFF before this test adds anything.
  EXPECT_STREQ(session_commands[0].name, "OFF");
  // CLEAR is an existing entry here, so adding it replaces its handler with the probe.
  session_command_add("CLEAR", command_probe);
  session_command_add("PROBE", command_probe);
  command_calls.clear();

  // Blanks before ")" and between ")" and the word are allowed, and the word is folded to upper
  // case.
  run_command(U"   )clear");
  run_command(U")Probe   a  b   ");
  run_command(U")  probe");
  // The arguments lose their outer blanks but keep the inner ones: "a  b".
  EXPECT_EQ(command_calls, (std::vector<std::u32string>{U"", U"a  b", U""}));
  EXPECT_EQ(captured, "");

  // A lone ")", a non-ASCII letter and a prefix of a command word all count as unknown; there is
  // no prefix matching.
  for (std::u32string_view unknown : {U")nosuch", U")", U")PRÖBE", U")PROB"}) {
    captured.clear();
    run_command(unknown);
    EXPECT_EQ(captured, "Incorrect command\n") << session_utf8_encode(unknown);
  }

  // The command from its ")" on is what must fit in 255 characters.
  command_calls.clear();
  // ")PROBE " is 7 characters, and 248 x's make it exactly 255.
  std::u32string longest = U")PROBE " + std::u32string(255 - 7, U'x');
  // Blanks before ")" are not counted, so this still fits.
  EXPECT_EQ(raised(run_command, U"  " + longest), 0);
  EXPECT_EQ(command_calls.size(), 1u);
  EXPECT_EQ(raised(run_command, longest + U"x"), INPUT_INTERRUPT);
  // A trailing blank counts toward the 255 even though it is trimmed from the arguments.
  EXPECT_EQ(raised(run_command, longest + U" "), INPUT_INTERRUPT);
  EXPECT_EQ(command_calls.size(), 1u);

  // Between commands: the sentinel, then blanks.
  EXPECT_EQ(session_command_buffer[0], COMMAND_SENTINEL);
  for (uint32_t i = 1; i <= COMMAND_WIDTH; i++) ASSERT_EQ(session_command_buffer[i], U' ') << i;
}

static std::u32string buffer_seen;
// Copies the whole buffer, sentinel included, while the handler runs.
static void command_look(std::u32string_view) { buffer_seen.assign(session_command_buffer, COMMAND_WIDTH + 1); }

TEST_F(Session, TheCommandBufferHoldsTheCommandFilledWithBlanks) {
  session_command_add("LOOK", command_look);
  // The buffer keeps the text as typed, lower case included, though the word is folded for the
  // lookup; the leading blanks are left out.
  run_command(U"  )look at this");
  std::u32string want = U"\u2337)look at this";
  want.resize(COMMAND_WIDTH + 1, U' ');
  EXPECT_EQ(buffer_seen, want);
}

// ---------------------------------------------------------------- reading

TEST_F(Session, ReadLineSaysWhatTheLineIs) {
  // The four lines are blank, a command with leading blanks, an expression and an empty line.
  script_lines = {{LINE_OK, U"   "}, {LINE_OK, U"  )off"}, {LINE_OK, U"1+⍳3"}, {LINE_OK, U""}};
  EXPECT_EQ(session_read_line(), READ_EMPTY);
  EXPECT_EQ(session_read_line(), READ_COMMAND);
  EXPECT_EQ(session_read_line(), READ_EXPRESSION);
  // Slot 0 holds the last line read.
  Pocket* line = pk(temp_slots[0].p);
  EXPECT_EQ(eltype_of(line), wchar32);
  EXPECT_TRUE(line->type & TW_FIXED_TYPE);
  EXPECT_EQ(std::u32string(static_cast<const char32_t*>(data_of(line)), count_of(line)), U"1+⍳3");
  EXPECT_EQ(session_read_line(), READ_EMPTY);
  // Blank lines stay out of the history.
  EXPECT_EQ(buffer_text(SB_HISTORY), (std::vector<std::u32string>{U"  )off", U"1+⍳3"}));
}

static int read_raises() {
  try {
    session_read_line();
  } catch (const AplError& e) {
    return e.en;
  }
  return 0;
}

// QUIT is saved and restored because reaching the end of input sets it.
TEST_F(Session, InterruptAndEndOfInput) {
  script_lines = {{LINE_INTERRUPT, U""}, {LINE_OK, U"after"}};
  EXPECT_EQ(read_raises(), INPUT_INTERRUPT);
  EXPECT_EQ(read_raises(), 0) << "the session reads on after an interrupt";
  uint8_t quit = startup_flags.QUIT;
  startup_flags.QUIT = 0;
  EXPECT_EQ(read_raises(), EOF_INTERRUPT);
  EXPECT_EQ(startup_flags.QUIT, 1);
  // After LINE_EOF the script's line is not read.
  script_lines = {{LINE_OK, U"too late"}};
  EXPECT_EQ(read_raises(), EOF_INTERRUPT) << "input that has ended stays ended";
  startup_flags.QUIT = quit;
}

// The echoed line follows the open row behind byte 0x01, and the log keeps the row whole: prompt
// plus line.
TEST_F(Session, EchoedInputIsMarkedAndEnded) {
  session_echo_input = true;
  session_print("      ");
  script_lines = {{LINE_OK, U"⍳3"}};
  session_read_line();
  EXPECT_EQ(captured, "      \x01⍳3\n");
  EXPECT_FALSE(session_line_open());
  EXPECT_EQ(buffer_text(SB_LOG), std::vector<std::u32string>{U"      ⍳3"});
}

// Without echo the line is not shown, only the row is ended; the source was told the row already
// showed the six blanks.
TEST_F(Session, WithoutEchoAFileLineEndsTheOpenRow) {
  session_print("      ");
  script_lines = {{LINE_OK, U"2×3"}};
  session_read_line();
  EXPECT_EQ(captured, "      \n");
  EXPECT_EQ(screens_seen, std::vector<std::string>{"      "});
}

// The first cycle reads 'abc and prints the error. The second offers 'abc back for correction, and
// the blanks entered in its place empty the line. The third has nothing to correct. Each six-blank
// prompt row is ended by the loop.
TEST_F(Session, ALineWithAnOpenQuoteComesBackForCorrection) {
  script_lines = {{LINE_OK, U"'abc"}, {LINE_OK, U"  "}, {LINE_OK, U" "}};
  session_cycle();
  session_cycle();
  session_cycle();
  EXPECT_EQ(prefills_seen, (std::vector<std::u32string>{U"", U"'abc", U""}));
  EXPECT_EQ(captured, "      \nopen quote error\n      \n      \n");
}

// ---------------------------------------------------------------- ⎕ and ⍞

static std::u32string text_of(Pocket* p) {
  std::u32string t;
  for (uint32_t i = 0; i < count_of(p); i++) {
    switch (eltype_of(p)) {
      case wchar8: t.push_back(static_cast<const uint8_t*>(data_of(p))[i]); break;
      case wchar16: t.push_back(static_cast<const uint16_t*>(data_of(p))[i]); break;
      default: t.push_back(static_cast<const uint32_t*>(data_of(p))[i]); break;
    }
  }
  return t;
}

TEST_F(Session, QuoteQuadOutputLeavesItsLastRowOpen) {
  LocalRoot prompt(new_vector(wchar8, 6), true);
  std::memcpy(data_of(prompt.p()), "Name: ", 6);
  LocalRoot x(new_vector(wchar8, 1), true);
  std::memcpy(data_of(x.p()), "x", 1);
  // ⍞← leaves its row open, so nothing ends it yet.
  session_quote_quad_output(prompt.p());
  EXPECT_EQ(captured, "Name: ");
  EXPECT_TRUE(session_line_open());
  // ⎕← continues the open row and ends it.
  session_quad_output(x.p());
  EXPECT_EQ(captured, "Name: x\n");

  // Character input continues the open row, and returns only what was typed.
  captured.clear();
  // ⍞ input continues the open row. The source sees "Name: " as the screen, and the value holds
  // only the typed text. ⍵ makes it wchar16, and the log keeps the row with the prompt.
  session_quote_quad_output(prompt.p());
  script_lines = {{LINE_OK, U"Bob ⍵"}};
  LocalRoot got(session_character_input(), true);
  EXPECT_EQ(screens_seen.back(), "Name: ");
  EXPECT_EQ(text_of(got.p()), U"Bob ⍵");
  EXPECT_EQ(eltype_of(got.p()), wchar16);
  EXPECT_EQ(captured, "Name: \n");
  EXPECT_EQ(buffer_text(SB_LOG), (std::vector<std::u32string>{U"Name: x", U"Name: Bob ⍵"}));
}

static std::vector<std::u32string> evaluated;
// Returns null for the first line it sees and 42 for every later one.
static Pocket* evaluate_probe(Pocket* tokstr, Pocket* namelist) {
  // Stands in for the executor: the first line gives no value, the next one 42.
  evaluated.push_back(detokenise_text(tokstr, namelist));
  return evaluated.size() == 1 ? nullptr : make_int_scalar(42);
}

TEST_F(Session, EvaluatedInputPromptsUntilAValueComes) {
  SessionEvaluateFn saved = session_evaluate;
  session_evaluate = evaluate_probe;
  evaluated.clear();
  command_calls.clear();
  session_command_add("PROBE", command_probe);
  script_lines = {{LINE_OK, U""}, {LINE_OK, U")probe x"}, {LINE_OK, U"v←1"}, {LINE_OK, U"42"}};
  LocalRoot v(session_evaluated_input(), true);
  // The value is read as one int8_t, as make_int_scalar(42) stored it.
  EXPECT_EQ(*static_cast<int8_t*>(data_of(v.p())), 42) << "the value is the evaluator's";
  EXPECT_EQ(evaluated, (std::vector<std::u32string>{U"v←1", U"42"}));
  EXPECT_EQ(command_calls, std::vector<std::u32string>{U"x"});
  // Four prompts: the blank line, the command and the line without a value ask again.
  std::string prompt = startup_script_mode ? "⎕:\n" : "⎕:\n      \n";
  EXPECT_EQ(captured, prompt + prompt + prompt + prompt);
  session_evaluate = saved;
}

// ---------------------------------------------------------------- interrupts

TEST(Interrupts, FirstWeakThenStrongWhileRunningAndInputWhileWaiting) {
  exec_weak_interrupt = false;
  interrupt_pending = false;
  // The first press is weak.
  session_interrupt_signal();
  EXPECT_TRUE(exec_weak_interrupt);
  EXPECT_FALSE(interrupt_pending);
  // A second press before the weak one is taken becomes strong.
  session_interrupt_signal();
  EXPECT_TRUE(interrupt_pending);
  interrupt_pending = false;
  exec_weak_interrupt = false;

  // While a source waits, a press only ends the wait and sets neither executor flag.
  session_input_waiting = 1;
  session_interrupt_signal();
  EXPECT_EQ(session_input_interrupt, 1);
  EXPECT_FALSE(exec_weak_interrupt);
  EXPECT_FALSE(interrupt_pending);
  // Both flags are cleared so later tests start with no wait and no interrupt.
  session_input_waiting = 0;
  session_input_interrupt = 0;
}

// ---------------------------------------------------------------- text and names

TEST(SessionText, Utf8BothWays) {
  // This round trip covers one-, two-, three- and four-byte sequences.
  std::u32string t = U"a⍳é𝔸";
  EXPECT_EQ(session_utf8_decode(session_utf8_encode(t)), t);
  // Each byte that starts no valid sequence becomes one U+FFFD: two for the pair after "a" and two
  // for the cut-off sequence at the end.
  EXPECT_EQ(session_utf8_decode("a\xC0\x80" "b\xE2\x8D"), U"a\uFFFD\uFFFDb\uFFFD\uFFFD");
  // A UTF-8-encoded surrogate is rejected byte by byte, giving three replacements.
  EXPECT_EQ(session_utf8_decode("\xED\xA0\x80"), U"\uFFFD\uFFFD\uFFFD") << "a surrogate is no character";
}

static std::map<std::string, std::string> host_params;
static const char* host_answer(const char* name) {
  auto it = host_params.find(name);
  return it == host_params.end() ? "" : it->second.c_str();   // "" answers: no other source is asked
}
// Paths the fake file system reports as present.
static std::vector<std::string> existing;
static bool exists_probe(const std::string& path) {
  for (const auto& e : existing)
    if (e == path) return true;
  return false;
}

// A name with an extension is used as it is, and ./mine gets .VOT. A bare name is looked up under
// VELMOR's apltrans directory. TERM is used when APLT is unset, and a non-terminal gives
// "redirected" and ignores APLT. APLTRANS accepts both ':' and ';' as separators and takes the
// first directory that has the file; with no file found the name is empty.
TEST(SessionText, TranslationFileNames) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> params;
    bool terminal;
    std::string want;
    bool redirected;
  } cases[] = {
      {"APLT1 with a path", {{"APLT1", "/x/my.tr"}}, true, "/x/my.tr", false},
      {"APLT1 gets .VOT", {{"APLT1", "./mine"}}, false, "./mine.VOT", false},
      {"APLT at a terminal", {{"APLT", "vt"}, {"VELMOR", "/opt/v"}}, true, "/opt/v/apltrans/vt.VOT", false},
      {"TERM after APLT", {{"TERM", "xterm"}, {"VELMOR", "/opt/v"}}, true, "/opt/v/apltrans/xterm.VOT", false},
      {"default", {{"VELMOR", "/opt/v"}}, true, "/opt/v/apltrans/default.VOT", false},
      {"redirected", {{"APLT", "vt"}, {"VELMOR", "/opt/v"}}, false, "/opt/v/apltrans/redirected.VOT", true},
      {"APLTRANS: the first directory that has it", {{"APLTRANS", "/a:/b;/c"}}, true, "/b/default.VOT", false},
      {"APLTRANS without the file", {{"APLTRANS", "/a"}}, true, "", false},
      {"neither APLTRANS nor VELMOR", {}, true, "", false},
  };
  // /b comes before /c in APLTRANS, so /b/default.VOT is the one chosen.
  existing = {"/b/default.VOT", "/c/default.VOT"};
  ParamHostLookup saved = param_host_lookup;
  param_host_lookup = host_answer;
  for (const Case& c : cases) {
    host_params = c.params;
    // Starting from the opposite value shows that the call writes the flag in both directions.
    bool redirected = !c.redirected;
    EXPECT_EQ(session_translation_file(1, c.terminal, &redirected, exists_probe), c.want) << c.what;
    EXPECT_EQ(redirected, c.redirected) << c.what;
  }
  // The real host lookup is restored for other tests.
  param_host_lookup = saved;
}
