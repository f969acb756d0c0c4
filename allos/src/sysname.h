// sysname: the system-name table, its two lookups, and the handler slots
// that the ⎕-names lead to.
//
// Every name that begins with ⎕ is one entry of a constant table. An entry's
// code holds a flag byte (high) and an index byte (low); the index byte names
// the entry within its kind, and (index byte, kind) is unique. Tokenised
// lines keep the index byte, so the index bytes are part of the stored form
// of defined functions and must never change.
//
// The handlers of the individual system functions live in the modules of
// their subjects; each fills its slots with sysname_set_* once, from its
// registration routine. A known name whose slot is still empty signals
// NONCE ERROR: the facility is not there, which is not a syntax fault.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pocket.h"

enum SysKind : uint8_t {
  SK_FUNCTION = 0,   // system function
  SK_VARIABLE = 1,   // system variable
  SK_NILADIC = 2,    // niladic system function or constant
  SK_OPERATOR = 3,   // system operator
  SK_COUNT = 4,
};

struct SysName {
  const char16_t* name;  // without the leading ⎕, upper case, zero-terminated
  uint32_t code;         // flag byte << 8 | index byte
  uint32_t kind;         // SysKind
};

constexpr int SYSNAME_COUNT = 170;
extern const SysName sysname_table[SYSNAME_COUNT];

inline uint8_t sysname_index(uint32_t code) { return code & 0xFF; }
inline uint8_t sysname_flags(uint32_t code) { return (code >> 8) & 0xFF; }

// Flag-byte bits.
constexpr uint8_t SNF_LISTED = 0x01;    // in the lists of system names the interpreter offers
constexpr uint8_t SNF_COMPLETE = 0x02;  // offered for completion after ⎕

// Token classes of a ⎕-name token, by kind: [index byte][class].
constexpr uint8_t sysname_token_class[SK_COUNT] = {61, 62, 63, 69};

// The function code of a system function (kind 0) and back: the executor's
// monadic and dyadic tables are indexed by it (0x70 .. 0xDE).
inline uint8_t sysfn_code(uint8_t index) { return static_cast<uint8_t>(0xEF - index); }
inline uint8_t sysfn_index(uint8_t code) { return static_cast<uint8_t>(0xEF - code); }

// ---------------------------------------------------------------- lookups

// Exact lookup of the characters after ⎕: the entry, or null.
const SysName* sysname_find(const char16_t* name, size_t len);

// Reverse lookup: the entry with this index byte and kind, or null.
const SysName* sysname_reverse(uint8_t index, uint32_t kind);

// The name of an entry with its ⎕, in UTF-8 (for messages and listings).
void sysname_text(const SysName* e, char* out, size_t size);

// What the tokeniser makes of ⎕ followed by `len` name characters: more than
// 31 is unknown; the exact spelling first, then with a-z folded to A-Z (no
// other folding); the internal spellings QNULL and QQUOTE count as unknown.
// An unknown name is left to the caller (it becomes unscannable text).
struct SysNameHit {
  bool found;
  uint8_t kind;          // SysKind
  uint8_t index;         // index byte: the token's operand
  uint8_t token_class;   // 61, 62, 63 or 69: the token's code byte
  uint16_t code;         // flag byte << 8 | index byte
  const SysName* entry;
};
SysNameHit sysname_lookup(const char32_t* text, size_t len);

// ---------------------------------------------------------------- handler slots

// Arguments are borrowed; the result is a new reference (or null when a
// niladic name gives no value).
using SysMonadic = Pocket* (*)(Pocket* w);
using SysDyadic = Pocket* (*)(Pocket* a, Pocket* w);
using SysNiladic = Pocket* (*)();
// The system operators' calling convention belongs to the operator module;
// it stores its entry points here type-erased and casts them back.
using SysOperator = void (*)();

// Which valences a system function has; a name with neither is reserved.
enum SysValence : uint8_t { SFV_NEITHER = 0, SFV_MONADIC = 1, SFV_DYADIC = 2, SFV_BOTH = 3 };
SysValence sysfn_valence(uint8_t index);

void sysname_set_monadic(uint8_t index, SysMonadic fn);
void sysname_set_dyadic(uint8_t index, SysDyadic fn);
void sysname_set_niladic(uint8_t index, SysNiladic fn);
void sysname_set_operator(uint8_t index, SysOperator fn);

// Dispatch. A reserved function, and ⎕OLDDMX, signal SYNTAX ERROR; a valence
// that the function lacks signals SYNTAX ERROR with message id 23 (monadic)
// or 24 (dyadic); a known name whose handler is not built signals NONCE ERROR.
Pocket* sysfn_call_monadic(uint8_t index, Pocket* w);
Pocket* sysfn_call_dyadic(uint8_t index, Pocket* a, Pocket* w);
// The niladic slots without a name give null and do nothing.
Pocket* sysniladic_eval(uint8_t index);
SysOperator sysop_handler(uint8_t index);

// The slot's handler itself (null while none is built), for the executor's
// own tables.
SysMonadic sysfn_monadic(uint8_t index);
SysDyadic sysfn_dyadic(uint8_t index);
SysNiladic sysniladic_fn(uint8_t index);
SysOperator sysop_fn(uint8_t index);

// Set by a system function whose result is shy: not shown when nothing uses
// it (⎕NS with a name, ⎕CS). The executor clears it before each call and
// reads it after.
extern bool sysfn_shy;

// Message ids of the missing-valence errors.
constexpr int MSG_NO_MONADIC = 23;
constexpr int MSG_NO_DYADIC = 24;
