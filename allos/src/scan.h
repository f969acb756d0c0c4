// scan: the tokeniser and the detokeniser.
//
// A line of APL becomes a token string: a byte vector whose data start with
// a 16-byte prefix (the scanner's state at the end of the line, the line's
// indentation, the continuation state of a construct that goes on past the
// line) followed by the tokens. Each token ends with its code byte, its
// operand bytes standing before it, because the executor reads from right to
// left. Names and constants are entries of the name list, a pointer list
// shared by every line of a function; a token refers to an entry by index.
//
// The detokeniser turns a token string back into text. It writes every token
// in its canonical form with the blanks that keep tokens apart, gives back
// the indentation and the blanks before a comment exactly, and writes
// numbers as they were spelt: tokenising its text gives the same tokens.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "pocket.h"

struct LocalRoot;

// ---------------------------------------------------------------- token codes

enum TokenCode : uint8_t {
#define TOKEN(code, name, glyph, bytes) name = code,
#include "tokens.def"
#undef TOKEN
  TK_NAME = 112,   // 112 + i: name-list entry i (0 .. 143); [112][hi][lo][95] for any entry
};
constexpr uint32_t TK_SHORT_NAMES = 144;

// The text each code stands for, and its length in bytes (tokens.def).
extern const char32_t* const token_glyph[112];
extern const uint8_t token_size[112];

// Sub-codes of the dfn marker 111: control keywords and dfn structure.
enum KeywordCode : uint8_t {
#define KEYWORD(code, name, display, upper, continues, opens, mask) name = code,
#include "keywords.def"
#undef KEYWORD
};

struct Keyword {
  const char32_t* display;   // what the detokeniser writes, colon included
  const char32_t* upper;     // spelling for the folded lookup ("" when none)
  uint8_t code;
  bool continues;            // must follow an opener
  bool opens;                // opens a clause
  uint16_t context;          // contexts in which the function builder accepts it
};
constexpr int KEYWORD_COUNT = 64;
extern const Keyword keyword_table[KEYWORD_COUNT];
// The keyword with this code, or null.
const Keyword* keyword_by_code(uint8_t code);
// Looks up the text of a keyword, colon included (":If", "::"): exactly, then
// with a-z folded to A-Z. Null when there is none.
const Keyword* keyword_find(const char32_t* text, size_t len);

// The idiom table: the executor's function code 256 + j runs idiom j.
enum IdiomCode : uint8_t {
#define IDIOM(j, name, kind, text) name = j,
#include "idioms.def"
#undef IDIOM
};
struct Idiom {
  int8_t kind;              // -10 functions, 32 dfn, 33 operator form
  const char32_t* text;     // "" for the entries without text
};
constexpr int IDIOM_COUNT = 61;
extern const Idiom idiom_table[IDIOM_COUNT];

// ---------------------------------------------------------------- token strings

constexpr uint32_t TOKSTR_PREFIX = 16;
enum TokstrWord : uint32_t {
  TS_STATE = 0,    // low half: position of the last dfn marker (0xFFFF: none); high half: ScanWarning bits
  TS_INDENT = 1,   // leading blanks and tabs (0 when 256 or more)
  TS_CONT0 = 2,    // continuation state after the line (ScanContext::cont)
  TS_CONT1 = 3,
};
enum ScanWarning : uint32_t {
  SW_PARENS = 1,       // unmatched parentheses
  SW_BRACKETS = 2,     // unmatched brackets
  SW_OPEN_QUOTE = 4,   // a string without its closing quote
};

inline uint32_t tokstr_word(Pocket* t, uint32_t w) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(data_of(t)) + 4 * w, 4);
  return v;
}
// The tokens after the prefix; positions in a token string count from the
// line marker at 0.
inline const uint8_t* tokstr_tokens(Pocket* t) { return static_cast<const uint8_t*>(data_of(t)) + TOKSTR_PREFIX; }
inline uint32_t tokstr_length(Pocket* t) { return count_of(t) - TOKSTR_PREFIX; }

// Splits a token string into tokens: the start of the token that ends at pos
// (exclusive), read right to left as the executor reads it; ~0u when the
// bytes do not form a token.
uint32_t token_start_before(const uint8_t* t, uint32_t pos);

// ---------------------------------------------------------------- name lists

// A pointer list of symbols and constants. Room for 144 entries at first,
// then 1023, then steps of 1024 up to 4095 entries, never more.
constexpr uint32_t NAMELIST_MAX = 4095;
Pocket* namelist_new();
inline uint32_t namelist_count(Pocket* list) { return (list->type >> 4) & 0xFFF; }
inline Pocket* namelist_entry(Pocket* list, uint32_t i) { return pk(words(list)[3 + i]); }
// Appends an entry (a reference is taken) and returns its index; -1 when the
// list holds 4095 entries already. The list in the root may be replaced by a
// larger copy.
int32_t namelist_append(LocalRoot& list, Pocket* entry);

// ---------------------------------------------------------------- tokenising

// What lasts from one line to the next while the lines of one function are
// tokenised into one name list: the continuation state (a dfn open at the end
// of a line goes on in the next), and an index of the name list so that a
// name or constant met again reuses its entry.
struct ScanContext {
  uint32_t cont[2] = {0, 0};   // in: the state the line starts in; out: after it

  // Name-list index: entry address → index. Addresses change when the heap is
  // compacted; the index is rebuilt then.
  std::unordered_map<Addr, uint32_t> index;
  uint64_t index_epoch = ~0ull;
  uint32_t indexed = 0;
};

enum ScanStatus : int {
  SCAN_OK = 0,
  SCAN_NAMES_FULL = -2,   // the name list has no room: nothing was added
  SCAN_OPEN_QUOTE = 2,    // tokenised, but a string lacks its closing quote
};

struct ScanResult {
  int status;          // ScanStatus
  uint32_t warnings;   // ScanWarning bits
};

// Tokenises one line (len characters, not in the workspace) in the current
// namespace. names holds the name list (a new one is made when it holds
// none); tokens receives the token string (owned by the root). Names are
// found or created as symbols, constants interned; a name or constant already
// in the list is not added again. With SCAN_NAMES_FULL the name list is left
// as it was and tokens stays empty. Numbers that cannot be represented signal
// DOMAIN ERROR, positions and lengths beyond 65535 LIMIT ERROR; the name list
// is then left as it was too.
ScanResult tokenise_line(const char32_t* text, size_t len, LocalRoot& names, LocalRoot& tokens,
                         ScanContext* ctx = nullptr);

// The session's message for a status that rejects the line, or null.
const char* scan_status_message(int status);

// What ⎕-name text (after the ⎕) gives: a token class (61, 62, 63, 69) and
// index byte, or found = false for an unknown name (sysname.h).
// Keywords: keyword_find above. Name-list entries: namelist_append above.

// ---------------------------------------------------------------- detokenising

// Writes the text of a token string, one character at a time. The callback
// may allocate. With token_pos (a byte position of a token), returns the
// output column at which that token's text starts (the caret of an error
// display); -1 when none was asked for or found.
using DetokOut = void (*)(char32_t c, void* ctx);
int64_t detokenise(Pocket* tokens, Pocket* names, DetokOut out, void* ctx, int64_t token_pos = -1);
// The same into a string.
std::u32string detokenise_text(Pocket* tokens, Pocket* names);
