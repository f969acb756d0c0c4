// aplfun: traditional defined functions and operators.
//
// A traditional function is kept tokenised. Fixing (⎕FX, the ∇-editor, the
// workspace loader) tokenises every line, header first, over one shared name
// list, joins the lines into one token string, reads the header into flags
// and a localisation template, collects the labels, and links the keywords
// of every control structure so that the run-time engine moves between the
// clauses of a structure without searching.
//
// The function pocket (kind 3; pointer slots 3-6 and 8-11, word 7 plain):
//
//   word 3   FN_NAME      the name symbol (counted)
//   word 4   FN_TOKENS    the token string of all lines (below)
//   word 5   FN_NAMES     the name list that every line's tokens index
//   word 6   FN_LINES     the line table (kind 14, below)
//   word 7   FN_COUNT     number of lines, the header included
//   word 8   FN_TEMPLATE  the localisation template: a localisation frame
//                         (symbol.h) that calls copy and enter
//   word 9   FN_FIXTIME   time of fixing: integer vector of 7 (⎕TS form)
//   word 10  FN_AUTHOR    who fixed it: a character vector, or 0
//   word 11  FN_SPARE     0 (kept for the compiled form)
//   word 12  FN_FAULT     plain: end position of the first keyword whose links
//                         a structure error cleared, 0 when the structures
//                         are sound
//   word 13  plain, 0
//
// Type word: kind 3; the header flags FNF_* in bits 6-12 and 15; bits 24
// and 25 are the lock bits of ⎕LOCK (set elsewhere).
//
// Token string: one byte vector of the scanner's form (scan.h: a 16-byte
// prefix, then the tokens). Line i occupies [aplfun_line_start(fn, i),
// aplfun_line_end(fn, i)) and begins with its line marker 103; line 0 is the
// header, lines 1 .. count-1 are the body, numbered as ⎕LC numbers them.
// Positions count from the header's line marker at 0 and are 16-bit: a
// function has at most 4095 lines and its body (token bytes plus two bytes
// per entry of the line-start table) fits in 65,535 bytes.
//
// Control keywords are five-byte markers [level][hi][lo][code][111]. After
// fixing, `level` is the nesting level of the keyword's structure (0 at
// function level) and hi·256+lo the END position of the linked keyword's
// marker (the position just past its code byte 111, as the executor reaches
// it reading right to left; the linked keyword's code is at link-2), or 0
// when the keyword is not linked. The links of a structure form a ring:
// opener → each clause keyword in turn → closer → head. The head is the
// opener, except for :For, whose head is its :In/:InEach (:For → :EndFor →
// :In → :For). An :ElseIf, :Case or :CaseList statement ends with the
// clause-end marker 17: the clause keyword before it links to the marker and
// the marker to the statement's own keyword. :GoTo and :Return link to
// themselves; :Continue and :Leave to the head of the innermost loop (0
// outside loops). :AndIf and :OrIf after an :Until are recoded 21 and 22. A
// structure error clears the links from the opener of the outermost faulty
// structure (or the stray keyword) to the end; the function still fixes.
// Dfn markers (codes 27-35) are left as the scanner wrote them, for the
// executor's dfn linking (aplfun_link_dfns).
//
// Line table (kind 14): word 3 the line count n; from word 4 the n+1 start
// offsets as 16-bit units (the last is the end of the token string); then,
// from word aplfun_line_info_word(n), one word per line: LINE_STOP,
// LINE_TRACE, and the line's indentation in bits 8-15.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pocket.h"

struct LocalRoot;

// ---------------------------------------------------------------- layout

enum FnWord : uint32_t {
  FN_NAME = 3,
  FN_TOKENS = 4,
  FN_NAMES = 5,
  FN_LINES = 6,
  FN_COUNT = 7,
  FN_TEMPLATE = 8,
  FN_FIXTIME = 9,
  FN_AUTHOR = 10,
  FN_SPARE = 11,
  FN_FAULT = 12,
  FN_WORDS = 14,
};

// Header flags in the type word.
constexpr uint32_t FNF_RIGHT = 1u << 6;           // right argument
constexpr uint32_t FNF_LEFT = 1u << 7;            // left argument
constexpr uint32_t FNF_LEFT_OPTIONAL = 1u << 8;   // left argument in braces
constexpr uint32_t FNF_RESULT = 1u << 9;          // result
constexpr uint32_t FNF_RESULT_SHY = 1u << 10;     // result in braces
constexpr uint32_t FNF_LEFT_OPERAND = 1u << 11;
constexpr uint32_t FNF_RIGHT_OPERAND = 1u << 12;
constexpr uint32_t FNF_RIGHT_LIST = 1u << 15;     // right argument is a parenthesised list of names
constexpr uint32_t FNF_ALL = 0x1FC0 | FNF_RIGHT_LIST;

// Locking (⎕LOCK): the locked flag, and one permission bit per lock bit that
// stays set while that use is permitted (bit 24: the source may be shown;
// bit 25: kept for lock bit 2).
constexpr uint32_t FN_LOCKED = 1u << 26;
constexpr uint32_t FN_MAY_SHOW = 1u << 24;
constexpr uint32_t FN_MAY_SUSPEND = 1u << 25;
// The lock bits (0-3) as ⎕LOCK gave them.
inline uint32_t fn_lock_bits(const Pocket* fn) {
  if (!(fn->type & FN_LOCKED)) return 0;
  return ((fn->type >> 24) & 3) ^ 3;
}

// Per-line word of the line table.
constexpr uint32_t LINE_STOP = 1u << 0;
constexpr uint32_t LINE_TRACE = 1u << 1;
constexpr uint32_t LINE_INDENT_SHIFT = 8;

constexpr uint32_t APLFUN_MAX_LINES = 4095;
constexpr uint32_t APLFUN_MAX_BODY = 65535;

// ---------------------------------------------------------------- accessors
//
// All take a traditional function pocket; pointers returned are borrowed.

inline bool aplfun_is(const Pocket* p) { return kind_of(p) == KIND_REC3; }
inline uint32_t aplfun_flags(const Pocket* fn) { return fn->type & FNF_ALL; }
inline bool aplfun_is_operator(const Pocket* fn) {
  return fn->type & (FNF_LEFT_OPERAND | FNF_RIGHT_OPERAND);
}
inline Pocket* aplfun_name(Pocket* fn) { return pk(words(fn)[FN_NAME]); }
inline Pocket* aplfun_tokens(Pocket* fn) { return pk(words(fn)[FN_TOKENS]); }
inline Pocket* aplfun_names(Pocket* fn) { return pk(words(fn)[FN_NAMES]); }
inline Pocket* aplfun_line_table(Pocket* fn) { return pk(words(fn)[FN_LINES]); }
inline Pocket* aplfun_template(Pocket* fn) { return pk(words(fn)[FN_TEMPLATE]); }
// Number of lines, the header (line 0) included.
inline uint32_t aplfun_line_count(Pocket* fn) { return words(fn)[FN_COUNT]; }
// The token bytes (position 0 is the header's line marker).
const uint8_t* aplfun_token_bytes(Pocket* fn);
// Line i (0 .. count-1) is the byte range [start, end); aplfun_line_start(fn,
// count) is the end of the last line.
uint32_t aplfun_line_start(Pocket* fn, uint32_t line);
uint32_t aplfun_line_end(Pocket* fn, uint32_t line);
// The line that holds token position pos (binary search of the starts).
uint32_t aplfun_line_of(Pocket* fn, uint32_t pos);
// The line's word of stop and trace bits (an interior pointer: valid until
// the next allocation).
inline uint32_t aplfun_line_info_word(uint32_t count) { return 4 + (count + 2) / 2; }
uint32_t* aplfun_line_word(Pocket* fn, uint32_t line);
// End position of the first keyword a structure error left unlinked; 0 none.
inline uint32_t aplfun_structure_fault(Pocket* fn) { return words(fn)[FN_FAULT]; }

// The name as the display of a function value shows it (foo, or foo within
// a derived function such as foo¨).
std::u32string aplfun_display_text(Pocket* fn);

// ---------------------------------------------------------------- fixing

enum FixStatus : uint8_t {
  FIX_OK,
  FIX_LINE,            // a line could not be tokenised (FixOutcome::line says which)
  FIX_TOO_MANY_LINES,  // more than 4095 lines
  FIX_TOO_LARGE,       // the body exceeds 65,535 bytes
  FIX_HEADER,          // the header cannot be read
  FIX_NAME_IN_USE,     // the name holds a variable, a namespace, a label ...
  FIX_NOT_NOW,         // the function may not be replaced now
};
struct FixOutcome {
  FixStatus status;
  uint32_t line;       // 0-based index of the line at fault (0 except for FIX_LINE)
};

// Builds the function pocket from the lines' text (in host memory) in the
// current namespace; on FIX_OK `fn` owns the new function. WS FULL and
// interrupts propagate; everything else that stops a line from being
// tokenised is FIX_LINE.
FixOutcome aplfun_build(const std::vector<std::u32string>& lines, LocalRoot& fn);
// Gives the function's name its value (fn borrowed): FIX_NAME_IN_USE when
// the name holds anything but a function, an operator or nothing.
FixOutcome aplfun_define(Pocket* fn);
// The time of fixing now: 7 numbers in ⎕TS form (a new reference). Dfns
// take theirs when they are named.
Pocket* fix_time_vector();
// Both: the common routine of ⎕FX, the editor and the loader. With `fn`, it
// receives the function on success.
FixOutcome aplfun_fix(const std::vector<std::u32string>& lines, LocalRoot* fn = nullptr);
// The session's words for a failed fix.
const char* aplfun_fix_message(FixStatus s);

// What the ∇-editor reads from a header line: whether it is one, the name it
// defines, every name in it (the function's first; system variables left
// out), whether one of them stands twice, and whether the line is the name
// alone.
struct HeaderInfo {
  bool valid = false;
  bool name_alone = false;
  bool duplicate = false;
  std::u32string name;
  std::vector<std::u32string> names;
};
bool aplfun_header_info(std::u32string_view text, HeaderInfo* out);
// The name of the label that begins a body line ("L:"), or empty.
std::u32string aplfun_label_name(std::u32string_view text);

// Replacing a function that is on the state indicator is the executor's
// affair: may_replace(old, new) is false when a call of the old definition
// cannot go on as the new one requires (the fix then fails with
// FIX_NOT_NOW); replaced(old, new) is told after the name took the new one.
// Null until the executor registers.
extern bool (*aplfun_may_replace)(Pocket* old_fn, Pocket* new_fn);
extern void (*aplfun_replaced)(Pocket* old_fn, Pocket* new_fn);

// A copy of a function with a line table of its own (the stop and trace
// settings); everything else is shared with the original.
Pocket* aplfun_copy(Pocket* fn);

// Run over a fixed function's token string when set: the executor links the
// dfn markers of the lines, as it does for a session line.
extern void (*aplfun_link_dfns)(Pocket* tokens);

// ---------------------------------------------------------------- text

// Line i as the detokeniser gives it back (indentation, canonical spacing,
// comments as written). With token_pos (an absolute token position within
// the line), *column receives the column at which that token starts (-1 when
// not found): the caret of an error display.
std::u32string aplfun_line_text(Pocket* fn, uint32_t line, int64_t token_pos = -1,
                                int64_t* column = nullptr);
std::vector<std::u32string> aplfun_lines_text(Pocket* fn);
// The traditional function inside a function value (borrowed), or null:
// the value itself, the function that ⎕OR's object holds, or the function
// that a derived function without an operator wraps.
Pocket* wrapped_function(Pocket* w);
// The symbol of the one member of ⎕OR's object w, or null when w is none.
Pocket* fnrep_member(Pocket* w);
// ⎕CR (character matrix, rows padded with blanks), ⎕NR (vector of character
// vectors) and ⎕VR (one character vector: "     ∇ " and the header, each
// body line behind its number "[n]" padded to seven columns, then "     ∇";
// lines separated by carriage returns). New references; fn borrowed.
Pocket* aplfun_cr(Pocket* fn);
Pocket* aplfun_nr(Pocket* fn);
Pocket* aplfun_vr(Pocket* fn);

// ---------------------------------------------------------------- keyword matcher

// The fix-time matcher over the keyword codes of a function in text order
// (dfn markers included: they are passed over). Exposed for the tests.
struct KeywordMatch {
  std::vector<int32_t> link;   // index of the linked keyword; -1: not linked (link 0)
  std::vector<uint8_t> level;  // nesting level
  std::vector<uint8_t> code;   // codes after recoding (21, 22)
  int32_t fault = -1;          // first keyword unlinked by a structure error; -1 none
};
KeywordMatch aplfun_match_keywords(const uint8_t* codes, size_t n);
// Whether the matcher leaves a marker with this code exactly as the scanner
// wrote it (dfn markers).
bool aplfun_keyword_untouched(uint8_t code);

// ---------------------------------------------------------------- module

// Fills the handler slots of ⎕FX ⎕CR ⎕NR ⎕VR.
void aplfun_register();
