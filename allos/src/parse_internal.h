// parse_internal: what the executor's modules share among themselves (parse,
// space, stack, siwalk) and nobody else uses: reading tokens, the registers'
// finer helpers, and the routines one section of the executor calls in
// another. Not an interface for the rest of the interpreter.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "error.h"
#include "memory3.h"
#include "op.h"
#include "parse.h"
#include "pocket.h"
#include "scan.h"
#include "stack.h"

// ================================================================ tokens

// Token codes: tokens.def, through scan.h.

struct Token {
  uint32_t code;    // the code byte (TK_NAME for every name token); a full word, so that
                    // a Token is returned in registers
  uint32_t index;   // name-list index, ⎕-name index byte, statement length ...
  uint32_t start;   // position of the token's first byte
};

// The number of a token string's bytes after its 16-byte prefix.
inline uint32_t tokstr_bytes_count(Pocket* tokstr) {
  uint32_t n = count_of(tokstr);
  return n > 16 ? n - 16 : 0;
}

// Whether a token code is written with bytes of its own before it; every
// other code below TK_NAME is a whole token of one byte.
constexpr bool token_is_long(uint8_t c) {
  switch (c) {
    case TK_EXT: case TK_QFN: case TK_QVAR: case TK_QNILADIC: case TK_QOP: case TK_SPECIAL:
    case TK_STRAND: case TK_ITEM: case TK_BLANKS: case TK_COMMENT: case TK_UNSCANNABLE:
    case TK_NSDOT: case TK_IDIOM: case TK_DIAMOND: case TK_DFN:
      return true;
    default:
      return false;
  }
}
inline constexpr auto token_long_table = [] {
  std::array<bool, 256> a{};
  for (int c = 0; c < 256; c++) a[c] = c < TK_NAME && token_is_long(uint8_t(c));
  return a;
}();

inline Token token_before_long(const uint8_t* t, uint32_t pos);

// The token that ends at byte pos-1 (pos > 0), read right to left. Names and
// one-byte tokens, nearly every token read, are decoded here in line.
inline __attribute__((always_inline)) Token token_before(const uint8_t* t, uint32_t pos) {
  uint8_t c = t[pos - 1];
  if (c >= TK_NAME) return {TK_NAME, uint32_t(c - TK_NAME), pos - 1};
  if (!token_long_table[c]) return {c, 0, pos - 1};
  return token_before_long(t, pos);
}

inline __attribute__((always_inline)) Token token_before_long(const uint8_t* t, uint32_t pos) {
  uint8_t c = t[pos - 1];
  auto need = [&](uint32_t n) {
    if (pos < n) system_error(160, int(pos));
  };
  switch (c) {
    case TK_EXT: {
      need(4);
      uint32_t index = uint32_t(t[pos - 3]) << 8 | t[pos - 2];
      if (t[pos - 4] == TK_NAME) return {TK_NAME, index, pos - 4};
      need(5);
      return {t[pos - 4], index, pos - 5};
    }
    case TK_QFN: case TK_QVAR: case TK_QNILADIC: case TK_QOP: case TK_SPECIAL:
    case TK_STRAND: case TK_ITEM: case TK_BLANKS:
      need(2);
      return {c, t[pos - 2], pos - 2};
    case TK_COMMENT: case TK_UNSCANNABLE: case TK_NSDOT: case TK_IDIOM:
      need(3);
      return {c, uint32_t(t[pos - 3]) << 8 | t[pos - 2], pos - 3};
    case TK_DIAMOND:   // [lo][hi][102]
      need(3);
      return {c, uint32_t(t[pos - 2]) << 8 | t[pos - 3], pos - 3};
    case TK_DFN: {
      need(5);
      uint8_t sub = t[pos - 2];
      uint32_t len = sub == 35 ? 7 : 5;
      need(len);
      return {c, sub, pos - len};
    }
    default:
      return {c, 0, pos - 1};
  }
}

// ================================================================ shared routines

// Registers and tokens (parse).
Pocket* namelist_entry(uint32_t i);
Pocket* running_symbol(uint32_t index);
void yield_target(Pocket* s);
void evaluate_symbol(Pocket* s, Pocket* home);
void pop_phrase_frame(Pocket* f);
bool dot_is_product(const Token& dot);
bool is_target_item(Pocket* p);
Pocket* df_new(Addr left, Addr op, Addr right, uint32_t flags);
Pocket* apply_simple(Addr f, Pocket* a, Pocket* w);
struct StrandCensus;
ElType strand_type(bool nonscalar, uint32_t chars, uint32_t nums);
void strand_note(Pocket* m, bool single, StrandCensus& s);
// The statement loop, dfns and suspension (parse).
void exec_run();
void dfn_link_markers(Pocket* tokstr);
bool call_suspend();
bool error_statement(std::string* statement, uint32_t* caret);

// Namespaces (space).
Pocket* ns_switch_push(Pocket* body, Phase resume);
Addr ns_bind(Addr f, Pocket* home);
Pocket* ns_up(Pocket* body);
Pocket* path_lookup(Pocket* s, Pocket** home);
void ns_back();
void dotted_read(const Token& last, uint32_t last_end);
bool dotted_head_done();
bool space_expression(uint32_t close_start);
void spaces_item_done();
void assign_space_sysvar(Pocket* target, Pocket* value);
bool is_ref_array(Addr v);
// Starts the call above switch frame sw. When the call fails before it has
// begun (its set-up leaves sw on top), the switch is undone at once, so
// that the error belongs to the statement that made the call.
template <class F>
void ns_switch_call(F call, LocalRoot& sw) {
  try {
    call();
  } catch (...) {
    if (si_top() == sw.p()) frame_pop();
    throw;
  }
}

// ================================================================ frames and records

// How the phrase being read ends.
enum PhraseEnd : uint32_t { PE_STATEMENT, PE_PAREN, PE_BRACKET, PE_SEMICOLON, PE_KEYWORD };

// Flags that belong to the statement, not to a phrase.
constexpr uint32_t XF_STATEMENT = XF_SHY | XF_HAS_VALUE | XF_EVALUATED | XF_DFN | XF_READ | XF_TRADFN;

// A system variable of another namespace (ns.⎕IO): slot 0 the namespace's
// reference, plain word 0 the variable index.
constexpr uint32_t TARGET_SPACE_SYSVAR = frame_tag(9, 7);

// What a strand's members are, counted before it is made.
struct StrandCensus {
  bool nonscalar = false;
  uint32_t chars = 0, nums = 0, count = 0;
};

// A modified assignment whose function runs in frames (a dfn, a defined
// function, a derived function of them): the target, Y and the pending
// function wait in a frame while X f Y is called; PH_MODIFY_DONE stores it.
constexpr uint32_t FR_MODIFY = frame_tag(5, TK_ASSIGN);
enum ModifyPlain : uint32_t { MP_RESUME, MP_SHY, MP_WORDS };

// An execute frame's plain words: the caller's registers, the phase to
// resume with the value, and the mark of a suspension (an error stopped the
// executed text where no function could be suspended).
constexpr uint32_t EXECUTE_SUSPENDED_WORD = XP_WORDS + 1;
// In that word: 1 suspended; EXECUTE_EXPRESSION for the frame of a
// namespace's expression, ns.(expression), which an error never suspends:
// it is part of the statement that reads it.
constexpr uint32_t EXECUTE_EXPRESSION = 2;

// An operator frame: the phase its caller resumes with, after the saved registers.
constexpr uint32_t OP_RESUME_WORD = OP_SAVED + XP_WORDS;

// A dfn frame (and a dfn value: the same layout).
enum DfnSlot : uint32_t {
  DS_TOKSTR, DS_NAMELIST,     // where the dfn is written
  DS_ALPHA, DS_OMEGA,         // arguments (⍺ may be a function: DF_ALPHA_FN)
  DS_AA, DS_WW,               // operands
  DS_SELF,                    // the dfn value (∇)
  DS_DERIVED,                 // the derived function of an operator call (∇∇)
  DS_NS,                      // a call's frame: the namespace current at the call
  DS_SAVED,                   // the caller's registers follow
};
constexpr uint32_t DFN_SLOTS = DS_SAVED + XR_SAVED;
enum DfnPlain : uint32_t {
  DP_OPEN_END,      // the byte after the { marker: the first statement starts there
  DP_CLOSE_START,   // the } marker's first byte
  DP_KIND,          // 0 function, 4 monadic operator, 5 dyadic operator
  DP_DEPTH,         // brace depth
  DP_FLAGS,         // DFF_ bits
  DP_CUR,           // end of the current statement's opening marker
  DP_STAGE,         // which part of the statement is running (DST_)
  DP_RESUME,        // the caller's phase to resume with the result
  DP_PART,          // end of the marker that ends the part being evaluated
  DP_BELOW,         // frames directly below that belong to the call: its local
                    // names' frame and its error guards' catch frames
  DP_SAVED,         // the caller's plain registers follow
};
constexpr uint32_t DFN_PLAIN = DP_SAVED + XP_WORDS;
// DFF_SUSPENDED: an error stopped the session's line in this call, which
// no traditional function took; the frame stays until → or )RESET.
enum DfnFlag : uint32_t { DFF_ALPHA_FN = 1, DFF_LOCALISED = 2, DFF_SUSPENDED = 4 };
enum DfnStage : uint32_t { DST_PLAIN, DST_GUARD, DST_GUARD_EXPR, DST_ALPHA, DST_ERROR_LIST, DST_ERROR_EXPR };

constexpr uint32_t TRAP_SAVED = frame_tag(9, 8);   // slots: the ⎕TRAP and ⎕DMX from before

// A namespace-switch frame.
enum NsSwitchPlain : uint32_t { NW_RESUME, NW_PLAIN };

enum DottedPlain : uint32_t { DT_FLAGS, DT_PENDING_POS, DT_STMT_START, DT_LAST_END, DT_START, DT_PLAIN };

enum SpacesSlot : uint32_t { SP_REFS, SP_VALUES, SP_SLOTS };

enum SpacesPlain : uint32_t { SP_INDEX, SP_OPEN_END, SP_CLOSE_START, SP_PLAIN };


inline bool is_function_code(Addr v) { return v != 0 && v < TAG_LIMIT; }

inline bool is_dfn_value(Addr f) { return is_pocket_ref(f) && (pk(f)->type & 0xFFFF) == FR_DFN; }
