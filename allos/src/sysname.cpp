/*
 * Maps ⎕-names to table entries and dispatches calls to the handlers that other modules install.
 * The constant table is unordered. On the first lookup, two permutations of it are sorted: one by
 * name for sysname_find and one by (index byte, kind) for sysname_reverse. Both are then searched
 * by binary search. sysname_lookup serves the tokeniser on top of sysname_find. Handlers live in
 * 256-entry arrays per kind, indexed by the index byte. The sysfn_call_* and other dispatchers
 * check, in order, that the index byte names an entry, that the valence is allowed, and that a
 * handler is installed.
 */
#include "sysname.h"

#include <algorithm>
#include <cstring>

#include "error.h"

// ================================================================ the table
//
// Kind 0 system functions, 1 system variables, 2 niladic names, 3 system
// operators. The order carries no meaning: both lookups go through sorted
// permutations. QNULL and QQUOTE stand for ⎕ and ⍞ themselves; their own
// spellings are not names. CATCH, HOLD, MM and WD are reserved, OLDDMX and
// VARIANT internal.

const SysName sysname_table[SYSNAME_COUNT] = {
    {u"PW", 0x705, 1},
    {u"SE", 0x70D, 1},
    {u"PATH", 0x710, 1},
    {u"LX", 0x703, 1},
    {u"SM", 0x709, 1},
    {u"TRAP", 0x708, 1},
    {u"WSID", 0x70A, 1},
    {u"FR", 0x715, 1},
    {u"DCT", 0x716, 1},
    {u"CT", 0x700, 1},
    {u"DIV", 0x701, 1},
    {u"IO", 0x702, 1},
    {u"ML", 0x70F, 1},
    {u"PP", 0x704, 1},
    {u"RL", 0x706, 1},
    {u"RTL", 0x707, 1},
    {u"WX", 0x711, 1},
    {u"AVU", 0x713, 1},
    {u"USING", 0x712, 1},
    {u"TNAME", 0x714, 1},
    {u"DMX", 0x717, 1},
    {u"QNULL", 0x00B, 1},
    {u"QQUOTE", 0x00C, 1},
    {u"A", 0x710, 2},
    {u"AI", 0x711, 2},
    {u"AN", 0x71E, 2},
    {u"AV", 0x712, 2},
    {u"CLEAR", 0x713, 2},
    {u"D", 0x714, 2},
    {u"DM", 0x723, 2},
    {u"EN", 0x715, 2},
    {u"EXCEPTION", 0x72E, 2},
    {u"FAVAIL", 0x71F, 2},
    {u"FNAMES", 0x720, 2},
    {u"FNUMS", 0x721, 2},
    {u"LC", 0x716, 2},
    {u"NNAMES", 0x729, 2},
    {u"NNUMS", 0x72A, 2},
    {u"NSI", 0x728, 2},
    {u"NULL", 0x72F, 2},
    {u"OFF", 0x717, 2},
    {u"RSI", 0x734, 2},
    {u"SD", 0x726, 2},
    {u"SI", 0x724, 2},
    {u"STACK", 0x725, 2},
    {u"TC", 0x719, 2},
    {u"TID", 0x72C, 2},
    {u"TNUMS", 0x72D, 2},
    {u"TPOOL", 0x730, 2},
    {u"TS", 0x71A, 2},
    {u"WA", 0x71B, 2},
    {u"XSI", 0x72B, 2},
    {u"THIS", 0x731, 2},
    {u"BASE", 0x732, 2},
    {u"OLDDMX", 0x035, 2},
    {u"Á", 0x11D, 2},
    {u"R", 0x709, 3},
    {u"S", 0x70A, 3},
    {u"OPT", 0x70B, 3},
    {u"VARIANT", 0x00C, 3},
    {u"ARBIN", 0x77F, 0},
    {u"ARBOUT", 0x77E, 0},
    {u"AT", 0x72D, 0},
    {u"CATCH", 0x07D, 0},
    {u"CLASS", 0x721, 0},
    {u"CMD", 0x74A, 0},
    {u"CR", 0x77C, 0},
    {u"CS", 0x763, 0},
    {u"CY", 0x77B, 0},
    {u"DF", 0x71F, 0},
    {u"DL", 0x77A, 0},
    {u"DQ", 0x744, 0},
    {u"DR", 0x72F, 0},
    {u"ED", 0x749, 0},
    {u"EM", 0x779, 0},
    {u"EX", 0x778, 0},
    {u"EXPORT", 0x72E, 0},
    {u"FAPPEND", 0x75B, 0},
    {u"FCHK", 0x71B, 0},
    {u"FCOPY", 0x71C, 0},
    {u"FCREATE", 0x75A, 0},
    {u"FDROP", 0x759, 0},
    {u"FERASE", 0x758, 0},
    {u"FHOLD", 0x757, 0},
    {u"FIX", 0x723, 0},
    {u"FLIB", 0x756, 0},
    {u"FMT", 0x775, 0},
    {u"FPROPS", 0x71D, 0},
    {u"FRDAC", 0x755, 0},
    {u"FRDCI", 0x753, 0},
    {u"FREAD", 0x752, 0},
    {u"FRENAME", 0x754, 0},
    {u"FREPLACE", 0x751, 0},
    {u"FRESIZE", 0x750, 0},
    {u"FSIZE", 0x74F, 0},
    {u"FSTAC", 0x74E, 0},
    {u"FSTIE", 0x74D, 0},
    {u"FTIE", 0x74C, 0},
    {u"FUNTIE", 0x74B, 0},
    {u"FX", 0x774, 0},
    {u"HOLD", 0x05C, 0},
    {u"INSTANCES", 0x722, 0},
    {u"KL", 0x777, 0},
    {u"LOAD", 0x771, 0},
    {u"LOCK", 0x770, 0},
    {u"MKDIR", 0x715, 0},
    {u"MM", 0x041, 0},
    {u"MONITOR", 0x76F, 0},
    {u"NA", 0x73B, 0},
    {u"NAPPEND", 0x73A, 0},
    {u"NC", 0x76E, 0},
    {u"NCREATE", 0x739, 0},
    {u"NDELETE", 0x716, 0},
    {u"NERASE", 0x738, 0},
    {u"NEXISTS", 0x713, 0},
    {u"NGET", 0x712, 0},
    {u"NINFO", 0x717, 0},
    {u"NL", 0x76D, 0},
    {u"NLOCK", 0x729, 0},
    {u"NPARTS", 0x714, 0},
    {u"NPUT", 0x711, 0},
    {u"NQ", 0x742, 0},
    {u"NR", 0x773, 0},
    {u"NREAD", 0x737, 0},
    {u"NRENAME", 0x736, 0},
    {u"NREPLACE", 0x735, 0},
    {u"NRESIZE", 0x734, 0},
    {u"NS", 0x765, 0},
    {u"NSIZE", 0x733, 0},
    {u"NTIE", 0x732, 0},
    {u"NUNTIE", 0x731, 0},
    {u"NXLATE", 0x730, 0},
    {u"MAP", 0x728, 0},
    {u"NEW", 0x724, 0},
    {u"OR", 0x772, 0},
    {u"PFKEY", 0x776, 0},
    {u"PROFILE", 0x719, 0},
    {u"FHIST", 0x718, 0},
    {u"REFS", 0x76C, 0},
    {u"SAVE", 0x76B, 0},
    {u"SH", 0x76A, 0},
    {u"SHADOW", 0x769, 0},
    {u"SIGNAL", 0x767, 0},
    {u"SIZE", 0x75F, 0},
    {u"SR", 0x762, 0},
    {u"SRC", 0x720, 0},
    {u"STATE", 0x768, 0},
    {u"STOP", 0x766, 0},
    {u"SVC", 0x740, 0},
    {u"SVO", 0x73F, 0},
    {u"SVQ", 0x73E, 0},
    {u"SVR", 0x73D, 0},
    {u"SVS", 0x73C, 0},
    {u"TKILL", 0x72B, 0},
    {u"TCNUMS", 0x72C, 0},
    {u"TSYNC", 0x72A, 0},
    {u"TRACE", 0x764, 0},
    {u"TGET", 0x727, 0},
    {u"TPUT", 0x726, 0},
    {u"TREQ", 0x725, 0},
    {u"UCS", 0x71E, 0},
    {u"VFI", 0x75E, 0},
    {u"VR", 0x761, 0},
    {u"WC", 0x748, 0},
    {u"WD", 0x147, 0},
    {u"WG", 0x746, 0},
    {u"WN", 0x743, 0},
    {u"WS", 0x745, 0},
    {u"XML", 0x71A, 0},
    {u"XT", 0x75D, 0},
};

// ================================================================ sorted permutations

static uint8_t by_name[SYSNAME_COUNT];
// Holds table positions sorted by (index byte, kind). uint8_t suffices because the table has 170
// entries.
static uint8_t by_index[SYSNAME_COUNT];
// Both permutations are built lazily by the first sysname_find or sysname_reverse call.
static bool sorted = false;

static size_t u16len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// Code units from the left as unsigned numbers; a prefix sorts first.
static int name_compare(const char16_t* a, size_t alen, const char16_t* b, size_t blen) {
  size_t n = std::min(alen, blen);
  for (size_t i = 0; i < n; i++)
    if (a[i] != b[i]) return uint16_t(a[i]) < uint16_t(b[i]) ? -1 : 1;
  // Equal up to the shorter length, the shorter name sorts first: "FR" before "FRDAC".
  return alen < blen ? -1 : alen > blen ? 1 : 0;
}

static bool index_less(const SysName& a, const SysName& b) {
  uint8_t ia = sysname_index(a.code), ib = sysname_index(b.code);
  // Index bytes repeat across kinds, so kind breaks ties. For example, 0x10 is both ⎕PATH (kind 1)
  // and ⎕A (kind 2).
  return ia != ib ? ia < ib : a.kind < b.kind;
}

static void sysname_sort() {
  if (sorted) return;
  for (int i = 0; i < SYSNAME_COUNT; i++) by_name[i] = by_index[i] = uint8_t(i);
  std::sort(by_name, by_name + SYSNAME_COUNT, [](uint8_t x, uint8_t y) {
    const SysName &a = sysname_table[x], &b = sysname_table[y];
    return name_compare(a.name, u16len(a.name), b.name, u16len(b.name)) < 0;
  });
  std::sort(by_index, by_index + SYSNAME_COUNT, [](uint8_t x, uint8_t y) {
    return index_less(sysname_table[x], sysname_table[y]);
  });
  sorted = true;
}

const SysName* sysname_find(const char16_t* name, size_t len) {
  sysname_sort();
  // Binary search over the by-name permutation with the same comparison used to sort it. The probe
  // needs no terminator because its length is passed.
  int lo = 0, hi = SYSNAME_COUNT - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const SysName& e = sysname_table[by_name[mid]];
    int c = name_compare(name, len, e.name, u16len(e.name));
    if (c == 0) return &e;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return nullptr;
}

const SysName* sysname_reverse(uint8_t index, uint32_t kind) {
  sysname_sort();
  // The key carries only the index byte (as its code) and the kind, the two fields index_less
  // reads.
  SysName key{nullptr, index, kind};
  int lo = 0, hi = SYSNAME_COUNT - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    const SysName& m = sysname_table[by_index[mid]];
    if (index_less(m, key)) lo = mid + 1;
    else if (index_less(key, m)) hi = mid - 1;
    else return &m;
  }
  return nullptr;
}

void sysname_text(const SysName* e, char* out, size_t size) {
  if (!size) return;
  size_t n = 0;
  auto put = [&](char c) {
    // One byte is always kept for the terminator, so a small buffer truncates the text rather than
    // overflowing.
    if (n + 1 < size) out[n++] = c;
  };
  // ⎕ is U+2395: three bytes in UTF-8. Names hold Latin-1 letters at most.
  put(char(0xE2)), put(char(0x8E)), put(char(0x95));
  for (const char16_t* s = e->name; *s; s++) {
    if (*s < 0x80) {
      put(char(*s));
    } else {
      // This two-byte form serves code points below 0x800. For example, Á (U+00C1) becomes 0xC3
      // 0x81.
      put(char(0xC0 | (*s >> 6)));
      put(char(0x80 | (*s & 0x3F)));
    }
  }
  out[n] = 0;
}

// ================================================================ tokenising a ⎕-name

constexpr size_t SYSNAME_MAX = 31;

SysNameHit sysname_lookup(const char32_t* text, size_t len) {
  SysNameHit hit{};
  // Lengths from 1 to 31 fit the local buffer; anything else is unknown at once.
  if (len == 0 || len > SYSNAME_MAX) return hit;
  char16_t buf[SYSNAME_MAX];
  for (size_t i = 0; i < len; i++) {
    if (text[i] > 0xFFFF) return hit;   // no name holds such a character
    buf[i] = char16_t(text[i]);
  }
  const SysName* e = sysname_find(buf, len);
  if (!e) {
    bool folded = false;
    for (size_t i = 0; i < len; i++)
      if (buf[i] >= u'a' && buf[i] <= u'z') {
        buf[i] = char16_t(buf[i] - u'a' + u'A');
        folded = true;
      }
    // The second search runs only if some lower-case letter was actually folded. For example, "io"
    // misses, becomes "IO", and then hits index 0x02 of kind 1 with token class 62.
    if (folded) e = sysname_find(buf, len);
  }
  if (!e) return hit;
  uint8_t index = sysname_index(e->code);
  // The variables with index bytes 11 and 12 are QNULL and QQUOTE. Refusing them here keeps their
  // internal spellings from tokenising as names. ⎕VARIANT also uses index 12 but is an operator
  // and is not affected.
  if (e->kind == SK_VARIABLE && (index == 11 || index == 12)) return hit;
  hit.found = true;
  hit.kind = uint8_t(e->kind);
  hit.index = index;
  hit.token_class = sysname_token_class[e->kind];
  hit.code = uint16_t(e->code);
  hit.entry = e;
  return hit;
}

// ================================================================ handler slots

// Valences of the system functions, by name.
struct ValenceRow {
  const char16_t* name;
  SysValence valence;
};
static const ValenceRow valence_rows[] = {
    {u"ARBIN", SFV_BOTH}, {u"ARBOUT", SFV_BOTH}, {u"AT", SFV_BOTH}, {u"CLASS", SFV_BOTH},
    {u"CMD", SFV_BOTH}, {u"CS", SFV_BOTH}, {u"CY", SFV_BOTH}, {u"DF", SFV_BOTH}, {u"DR", SFV_BOTH},
    {u"ED", SFV_BOTH}, {u"EXPORT", SFV_BOTH}, {u"FCHK", SFV_BOTH}, {u"FIX", SFV_BOTH},
    {u"FMT", SFV_BOTH}, {u"FRESIZE", SFV_BOTH}, {u"LOCK", SFV_BOTH}, {u"MAP", SFV_BOTH},
    {u"MKDIR", SFV_BOTH}, {u"MONITOR", SFV_BOTH}, {u"NA", SFV_BOTH}, {u"NDELETE", SFV_BOTH},
    {u"NGET", SFV_BOTH}, {u"NINFO", SFV_BOTH}, {u"NL", SFV_BOTH}, {u"NPARTS", SFV_BOTH},
    {u"NQ", SFV_BOTH}, {u"NS", SFV_BOTH}, {u"NXLATE", SFV_BOTH}, {u"PFKEY", SFV_BOTH},
    {u"PROFILE", SFV_BOTH}, {u"SAVE", SFV_BOTH}, {u"SH", SFV_BOTH}, {u"SIGNAL", SFV_BOTH},
    {u"SR", SFV_BOTH}, {u"STOP", SFV_BOTH}, {u"SVC", SFV_BOTH}, {u"SVO", SFV_BOTH},
    {u"TGET", SFV_BOTH}, {u"TKILL", SFV_BOTH}, {u"TPUT", SFV_BOTH}, {u"TRACE", SFV_BOTH},
    {u"TREQ", SFV_BOTH}, {u"UCS", SFV_BOTH}, {u"VFI", SFV_BOTH}, {u"WC", SFV_BOTH}, {u"WG", SFV_BOTH},
    {u"WN", SFV_BOTH}, {u"WS", SFV_BOTH}, {u"XML", SFV_BOTH}, {u"XT", SFV_BOTH},
    {u"CR", SFV_MONADIC}, {u"DL", SFV_MONADIC}, {u"DQ", SFV_MONADIC}, {u"EM", SFV_MONADIC},
    {u"EX", SFV_MONADIC}, {u"FDROP", SFV_MONADIC}, {u"FHIST", SFV_MONADIC}, {u"FHOLD", SFV_MONADIC},
    {u"FLIB", SFV_MONADIC}, {u"FRDAC", SFV_MONADIC}, {u"FRDCI", SFV_MONADIC},
    {u"FREAD", SFV_MONADIC}, {u"FSIZE", SFV_MONADIC}, {u"FUNTIE", SFV_MONADIC}, {u"FX", SFV_MONADIC},
    {u"INSTANCES", SFV_MONADIC}, {u"KL", SFV_MONADIC}, {u"LOAD", SFV_MONADIC}, {u"NC", SFV_MONADIC},
    {u"NEW", SFV_MONADIC}, {u"NEXISTS", SFV_MONADIC}, {u"NR", SFV_MONADIC}, {u"NREAD", SFV_MONADIC},
    {u"NSIZE", SFV_MONADIC}, {u"NUNTIE", SFV_MONADIC}, {u"OR", SFV_MONADIC}, {u"REFS", SFV_MONADIC},
    {u"SHADOW", SFV_MONADIC}, {u"SIZE", SFV_MONADIC}, {u"SRC", SFV_MONADIC}, {u"STATE", SFV_MONADIC},
    {u"SVQ", SFV_MONADIC}, {u"SVR", SFV_MONADIC}, {u"SVS", SFV_MONADIC}, {u"TCNUMS", SFV_MONADIC},
    {u"TSYNC", SFV_MONADIC}, {u"VR", SFV_MONADIC},
    {u"FAPPEND", SFV_DYADIC}, {u"FCOPY", SFV_DYADIC}, {u"FCREATE", SFV_DYADIC},
    {u"FERASE", SFV_DYADIC}, {u"FPROPS", SFV_DYADIC}, {u"FRENAME", SFV_DYADIC},
    {u"FREPLACE", SFV_DYADIC}, {u"FSTAC", SFV_DYADIC}, {u"FSTIE", SFV_DYADIC}, {u"FTIE", SFV_DYADIC},
    {u"NAPPEND", SFV_DYADIC}, {u"NCREATE", SFV_DYADIC}, {u"NERASE", SFV_DYADIC},
    {u"NLOCK", SFV_DYADIC}, {u"NPUT", SFV_DYADIC}, {u"NRENAME", SFV_DYADIC},
    {u"NREPLACE", SFV_DYADIC}, {u"NRESIZE", SFV_DYADIC}, {u"NTIE", SFV_DYADIC},
    {u"CATCH", SFV_NEITHER}, {u"HOLD", SFV_NEITHER}, {u"MM", SFV_NEITHER}, {u"WD", SFV_NEITHER},
};

// One 256-slot array per handler kind, indexed by the index byte, so any uint8_t is in range.
// Static storage starts every slot null and every valence SFV_NEITHER.
struct SysSlots {
  SysMonadic monadic[256];
  SysDyadic dyadic[256];
  SysNiladic niladic[256];
  SysOperator op[256];
  SysValence valence[256];
};
static SysSlots slots;
bool sysfn_shy = false;
static bool valences_set = false;

// The system-error code raised by valences_ensure when a valence row names nothing, or names
// something other than a system function.
constexpr int SYSERR_VALENCE_TABLE = 1010;   // a valence row names no system function

// Filled on first use from valence_rows. An index byte no row names keeps SFV_NEITHER, which the
// dispatchers treat as reserved.
static void valences_ensure() {
  if (valences_set) return;
  for (const ValenceRow& r : valence_rows) {
    const SysName* e = sysname_find(r.name, u16len(r.name));
    if (!e || e->kind != SK_FUNCTION) system_error(SYSERR_VALENCE_TABLE, 0);
    slots.valence[sysname_index(e->code)] = r.valence;
  }
  valences_set = true;
}

SysValence sysfn_valence(uint8_t index) {
  valences_ensure();
  return slots.valence[index];
}

// Installing again simply replaces the slot's handler.
void sysname_set_monadic(uint8_t index, SysMonadic fn) { slots.monadic[index] = fn; }
void sysname_set_dyadic(uint8_t index, SysDyadic fn) { slots.dyadic[index] = fn; }
void sysname_set_niladic(uint8_t index, SysNiladic fn) { slots.niladic[index] = fn; }
void sysname_set_operator(uint8_t index, SysOperator fn) { slots.op[index] = fn; }

// These getters do no checks. A slot with nothing installed returns null.
SysMonadic sysfn_monadic(uint8_t index) { return slots.monadic[index]; }
SysDyadic sysfn_dyadic(uint8_t index) { return slots.dyadic[index]; }
SysNiladic sysniladic_fn(uint8_t index) { return slots.niladic[index]; }
SysOperator sysop_fn(uint8_t index) { return slots.op[index]; }

// The tokeniser makes tokens only for names in the table, but a token string
// may come from a saved workspace: an index byte that names nothing is
// refused as any other text that forms no name.
static void known(uint8_t index, uint32_t kind) {
  if (!sysname_reverse(index, kind)) raise_error(SYNTAX_ERROR);
}

// Checks run in this order: name known, valence allowed, handler installed. ⎕FAPPEND (dyadic only)
// called monadically therefore fails at the valence check with MSG_NO_MONADIC, whether or not its
// handler exists.
Pocket* sysfn_call_monadic(uint8_t index, Pocket* w) {
  known(index, SK_FUNCTION);
  SysValence v = sysfn_valence(index);
  if (v == SFV_NEITHER) raise_error(SYNTAX_ERROR);
  if (!(v & SFV_MONADIC)) raise_error(SYNTAX_ERROR, MSG_NO_MONADIC);
  if (!slots.monadic[index]) raise_error(NONCE_ERROR);
  return slots.monadic[index](w);
}

Pocket* sysfn_call_dyadic(uint8_t index, Pocket* a, Pocket* w) {
  known(index, SK_FUNCTION);
  SysValence v = sysfn_valence(index);
  if (v == SFV_NEITHER) raise_error(SYNTAX_ERROR);
  if (!(v & SFV_DYADIC)) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  if (!slots.dyadic[index]) raise_error(NONCE_ERROR);
  return slots.dyadic[index](a, w);
}

constexpr uint8_t NILADIC_OLDDMX = 0x35;

// Niladics are checked only for a name and a handler. There is no valence check, and ⎕OLDDMX is
// refused by its index byte.
Pocket* sysniladic_eval(uint8_t index) {
  // Slots without a name (index bytes 0x18, 0x1C, 0x22, 0x27, 0x33) do nothing.
  if (!sysname_reverse(index, SK_NILADIC)) return nullptr;
  if (index == NILADIC_OLDDMX) raise_error(SYNTAX_ERROR);
  if (!slots.niladic[index]) raise_error(NONCE_ERROR);
  return slots.niladic[index]();
}

// The operator handler is returned, not called. The operator module casts it back to its own
// calling convention.
SysOperator sysop_handler(uint8_t index) {
  known(index, SK_OPERATOR);
  if (!slots.op[index]) raise_error(NONCE_ERROR);
  return slots.op[index];
}
