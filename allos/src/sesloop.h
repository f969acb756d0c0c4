// sesloop: the immediate-execution loop and the session's input and output.
//
// The loop reads one line at a time from the line source that the front end
// installs, hands system commands to the command table and everything else
// to the tokeniser and the executor, and starts again. The same reader serves
// evaluated input (⎕) and character input (⍞). Output goes through one
// writer, which keeps the open-line rule: ⍞← leaves its last row open, and
// the next output or input continues that row.
//
// The session's text lives outside the workspace, in four buffers that are
// heaps 0 to 3 of their own: the session log, the PF-key buffer, the input
// buffer and the history buffer. The log can be saved to and loaded from a
// log file (.vlf).
#pragma once
#include <csignal>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lineedit.h"
#include "pocket.h"
#include "startup.h"

// ================================================================ text

// UTF-8 to code points; a byte that starts no valid sequence becomes U+FFFD.
std::u32string session_utf8_decode(std::string_view utf8);
std::string session_utf8_encode(std::u32string_view text);

// ================================================================ line sources

enum LineStatus {
  LINE_OK,          // a line arrived
  LINE_INTERRUPT,   // the interrupt key while the line was typed
  LINE_EOF,         // the input has ended
};

// One request for a line. `screen` is what the current output row already
// shows (a prompt, or the open row that ⍞← left), so that a terminal can
// place its cursor after it; `prefill` is a line put back for correction,
// which a terminal offers for editing and a file or pipe ignores.
struct LineRequest {
  std::string_view screen;      // UTF-8
  std::u32string_view prefill;
  std::u32string* line;         // the line read, without its terminator
  const std::vector<std::u32string>* history;   // the history buffer, oldest first
  size_t cursor;                // where the cursor starts in prefill
};

// Where lines come from. `shows_input`: the source itself puts the typed line
// and its line end on the screen (a terminal); otherwise the loop ends the
// output row once the line has arrived.
struct LineSource {
  LineStatus (*read)(LineRequest* request);
  bool shows_input;
};
// Makes src the source of lines from now on; a new source has not ended.
void session_set_line_source(const LineSource* src);

// ================================================================ output

// Where session output goes, as UTF-8 bytes; by default standard output.
// Tests put their own writer here to capture what the session shows.
using SessionWriteFn = void (*)(const char* utf8, size_t n);
extern SessionWriteFn session_write;
void session_flush();

// Writes text into the current output row and leaves the row open.
void session_print(std::string_view utf8);
// Writes text into the current output row and ends the row.
void session_print_line(std::string_view utf8);
// Ends the current output row when something is open in it.
void session_end_line();
// Whether the current output row holds anything.
bool session_line_open();

// Shows a value as an unassigned result is shown: every row ended, the first
// continuing an open row. Borrows v.
void session_show_value(Pocket* v);
// The three-line error display (the executor's error hook).
void session_show_error(int en, const char* const* lines, int nlines);

// ================================================================ input

// The outcome of reading a line.
enum ReadOutcome {
  READ_EMPTY,        // blanks only
  READ_COMMAND,      // the first non-blank character is ")"
  READ_EXPRESSION,   // anything else
};

// Reads one line from the current source into temporary slot 0 as a wchar32
// vector (fixed-type) and says what it is. The interrupt key signals INPUT
// INTERRUPT; the end of input sets QUIT and signals EOF INTERRUPT.
ReadOutcome session_read_line();

// Evaluated input (⎕ used as a value): prompts ⎕: on a row of its own, reads
// a line and evaluates it. Blank lines ask again; command lines are carried
// out and ask again. New reference.
Pocket* session_evaluated_input();
// Character input (⍞ used as a value): one line, no prompt of its own, no
// command processing, as a character vector. DOMAIN ERROR without session
// input. New reference.
Pocket* session_character_input();
// ⎕←v and ⍞←v. v borrowed.
void session_quad_output(Pocket* v);
void session_quote_quad_output(Pocket* v);

// How the executor evaluates a line of evaluated input: the token string and
// name list of the line (borrowed); returns the value (a new reference), or
// null when the line gave none (the prompt is then repeated). Errors are
// raised as in any expression. Set by the executor.
using SessionEvaluateFn = Pocket* (*)(Pocket* tokstr, Pocket* namelist);
extern SessionEvaluateFn session_evaluate;

// The ∇-editor: takes the line in temporary slot 0 (it begins with ∇) and
// reads its own lines with session_read_line. Null: such lines are executed.
extern void (*session_del_editor)();

// Reads a line for the ∇-editor. `held` is the text the editor puts into the
// input line and `cursor` where the cursor starts in it: at a terminal the
// user edits it and the line comes back whole. A file or pipe never sees it:
// - HELD_PROMPT (the prompt) and HELD_CORRECTION (a rejected line put back):
//   the line read comes as it is; outside script mode `prompt` is printed
//   first and put in front of it;
// - HELD_EDIT (a line to edit): it is shown on a row of its own and the line
//   read is typed over it from column 0, a blank keeping the character under
//   it (an empty line enters it as it is).
enum HeldKind { HELD_PROMPT, HELD_CORRECTION, HELD_EDIT };
std::u32string session_read_edit_line(std::u32string_view held, size_t cursor, HeldKind kind,
                                      std::u32string_view prompt);
// Whether the session's input has ended.
bool session_input_ended();

// A line the banner shows after the product's name (how to type glyphs and
// how to leave, at a terminal); null for none.
extern const char* session_banner_hint;

// Milliseconds spent waiting for input lines (the keying time of ⎕AI).
extern uint64_t session_keying_ms;

// Lines that the loop reads are written to the output behind the byte 0x01
// (and ended) at the moment they are read, so that a transcript can be
// rebuilt from the output alone. On when VELMOR_ECHO_INPUT is set.
extern bool session_echo_input;

// ================================================================ interrupts

// The interrupt key. The first press is a weak interrupt: it sets
// exec_weak_interrupt (parse.h), which the executor takes at its next
// statement boundary. A second press before that is a strong interrupt: it
// sets interrupt_pending (memory1), taken at the next allocation while armed.
// While a line source waits for input, a press ends the wait instead
// (session_input_interrupt; the source reports LINE_INTERRUPT). Both pending
// interrupts are dropped, and interrupts re-armed, when a cycle starts.
// Safe to call from a signal handler: it only sets flags.
void session_interrupt_signal();
extern volatile sig_atomic_t session_input_waiting;
extern volatile sig_atomic_t session_input_interrupt;

// ================================================================ commands

constexpr uint32_t COMMAND_WIDTH = 255;
constexpr char32_t COMMAND_SENTINEL = U'\u2337';

// The command buffer: the sentinel, then 255 characters: the command line
// from its ")" on, filled with blanks.
extern char32_t session_command_buffer[COMMAND_WIDTH + 1];
void session_command_reset();

// A command handler gets the text after the command word, without the blanks
// around it. It prints through session_print_line and may raise errors.
using CommandFn = void (*)(std::u32string_view args);
struct SessionCommand {
  const char* name;   // upper case, without ")"
  CommandFn fn;
};
constexpr int COMMAND_TABLE_MAX = 64;
extern SessionCommand session_commands[COMMAND_TABLE_MAX];
extern int session_command_count;
// Adds a command, or replaces the handler of one already in the table. The
// name is kept, not copied: a string literal.
void session_command_add(const char* name, CommandFn fn);

// Carries out a command line (a character vector, borrowed): copies it into the
// command buffer (INPUT INTERRUPT when longer than 255 characters), folds the
// command word to upper case and calls its handler; an unknown word prints
// "Incorrect command".
void session_command_run(Pocket* line);

// Work that must run at the top level of the interpreter, with no native
// frame of a statement left (a command that empties or replaces the state
// indicator, read by a statement that reads a line): thrown, it unwinds to
// the session loop, which runs it there.
struct SessionUnwind {
  std::function<void()> run;
};
// Runs work at the top level (and whatever it unwinds to in turn); an APL
// error that escapes it is shown by name.
void session_top_level(std::function<void()> work);

// Ends the process as )OFF does: the log file is written (when one is in
// use), the output flushed, and the exit code is startup_flags.EXITCODE.
[[noreturn]] void session_off();
// Called by session_off just before the process ends (the front end restores
// the terminal).
extern void (*session_exit_hook)();

// ================================================================ the loop

// Installs the session's hooks: the executor's display, error and line-text
// hooks and the ⎕ and ⍞ handlers of the system variables.
void session_register();

// One cycle of the loop (the part after the line is read is in here too).
void session_cycle();
// Runs the loop; ends only through )OFF, ⎕OFF, the end of input or a fatal error.
[[noreturn]] void session_run();

// Debugging switches 256 and 512: the session buffers' own consistency check
// (system error 64 on a failure).
void session_buffers_verify();

// ================================================================ session buffers

enum SessionBufferId { SB_LOG, SB_PFKEY, SB_INPUT, SB_HISTORY, SB_COUNT };

// The buffer's heap is heaps[id]. Lines are character vector pockets of that
// heap (fixed-type) held, oldest first, by a ring kept in the same heap.
// When a line does not fit the oldest lines give way.
struct SessionBuffer {
  const char* name;      // for messages: "session log" ...
  const char* param;     // the size parameter
  uint32_t minimum;      // bytes; also the size when the parameter is unset
  uint32_t bytes;        // the size obtained; 0 while there is no buffer
  Addr ring;             // nested vector of line slots (count 0: the root walker holds it)
  uint32_t first, count; // oldest line, lines held
  uint64_t words;        // words the held lines take in the buffer's heap
};
extern SessionBuffer session_buffers[SB_COUNT];

// Reads the four size parameters (MAXWS rule) and makes the buffers.
void session_buffers_init();
// Makes buffer id `bytes` large, keeping the lines that fit. When the memory
// cannot be obtained, prints "There is insufficient free contiguous memory to
// obtain a <size> <name>" and keeps the old buffer; when there is none, the
// process ends with exit code 1. `reserve` is vmem_reserve outside tests.
bool session_buffer_make(int id, uint32_t bytes, ReserveFn reserve);
void session_buffer_append(int id, std::u32string_view line);
uint32_t session_buffer_lines(int id);
std::u32string session_buffer_line(int id, uint32_t i);   // 0 is the oldest
void session_buffer_clear(int id);

// ================================================================ the log file

constexpr uint32_t LOG_FILE_ID = 0x000207AA;   // byte 2: the format version
constexpr uint32_t LOG_FILE_CHECK = 148;

// Writes the session log to path. A first line that is empty is left out.
// On failure prints "Failed to complete write of log file." and the reason.
bool session_log_save(const std::string& path);
// Replaces the session log with the lines of the file; lines that no longer
// fit are not loaded. A file that cannot be read, or whose check word is not
// 148, is refused (the same message with "read") and the log stays as it was.
bool session_log_load(const std::string& path);
// The log file in use: LOG_FILE with ".vlf" added when it has no extension;
// empty when LOG_FILE_INUSE is 0 or LOG_FILE is unset or "nul".
std::string session_log_file_name();

// ================================================================ terminal line editing
//
// The line editor, its keyboard and its screen are in lineedit.h.

// ================================================================ translation files

// The name of the output translation file of stream n: APLTn; for a terminal
// then APLT and TERM, else "default"; for a redirected stream "redirected"
// (and *redirected is set). ".VOT" is added to a name without extension; a
// bare name is looked for in the APLTRANS directories, else in
// <VELMOR>/apltrans. Empty when no file is used.
std::string session_translation_file(int stream, bool is_terminal, bool* redirected,
                                     bool (*exists)(const std::string& path));
