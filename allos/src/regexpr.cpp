/*
 * Converts APL code points to UTF-8, compiles patterns with PCRE2 through a sixteen-slot
 * least-recently-used cache, and runs matches against one shared match context. regex_compile
 * looks a pattern up by hash, option word and text; on a miss compile_now turns the option bits
 * into library flags, compiles, tries JIT compilation and records the capture count and group
 * names. regex_match calls matching_ready, which builds the context and JIT stack once and grows
 * the match-data block when a pattern needs more pairs, then copies the offsets into the caller's
 * vector. The cache, clock, counters and match state are file-level statics shared by every call.
 */
#include "regexpr.h"

// The 8-bit width has to be defined before pcre2.h is included, so that the unsuffixed library
// names resolve to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstring>

// ================================================================ UTF-8

bool regex_utf8(const char32_t* s, size_t n, std::string& out) {
  // Reserves n bytes, the size when every code point is ASCII; longer sequences grow the string as
  // they go.
  out.reserve(out.size() + n);
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      // Two bytes hold 11 bits: U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
      out.push_back(char(0xC0 | c >> 6));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      // Surrogates D800–DFFF are refused; bytes already appended for earlier code points stay in
      // out.
      if (c >= 0xD800 && c < 0xE000) return false;
      out.push_back(char(0xE0 | c >> 12));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      // Four bytes hold 21 bits: U+1F600 gives F0 9F 98 80.
      out.push_back(char(0xF0 | c >> 18));
      out.push_back(char(0x80 | (c >> 12 & 0x3F)));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

// ================================================================ compiled patterns

struct Regex {
  pcre2_code* code = nullptr;
  uint32_t captures = 0;
  std::vector<std::string> names;   // by subpattern number, 0 unused
  // The compiled code is freed only when the last shared reference drops, whether that reference
  // is held by the cache or by a caller.
  ~Regex() { pcre2_code_free(code); }
};

uint32_t regex_captures(const Regex& re) { return re.captures; }

const std::string& regex_capture_name(const Regex& re, uint32_t i) {
  static const std::string none;
  // Out-of-range numbers get a static empty string, so the returned reference stays valid.
  return i < re.names.size() ? re.names[i] : none;
}

int regex_capture_number(const Regex& re, std::string_view name) {
  // A linear scan that starts at 1, because slot 0 (the whole match) never has a name.
  for (size_t i = 1; i < re.names.size(); i++)
    if (re.names[i] == name) return int(i);
  return -1;
}

std::string regex_error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // The library returns a negative count for an unknown code or a message that does not fit the
  // buffer; the number alone is shown then.
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<char*>(buf), size_t(n));
}

// The wording users of the system have long seen for the common compile
// errors; any code not listed keeps the library's own text.
static const struct {
  int code;
  const char* text;
} classic_texts[] = {
    {PCRE2_ERROR_END_BACKSLASH, "\\ at end of pattern"},
    {PCRE2_ERROR_END_BACKSLASH_C, "\\c at end of pattern"},
    {PCRE2_ERROR_UNKNOWN_ESCAPE, "unrecognized character follows \\"},
    {PCRE2_ERROR_QUANTIFIER_OUT_OF_ORDER, "numbers out of order in {} quantifier"},
    {PCRE2_ERROR_QUANTIFIER_TOO_BIG, "number too big in {} quantifier"},
    {PCRE2_ERROR_MISSING_SQUARE_BRACKET, "missing terminating ] for character class"},
    {PCRE2_ERROR_ESCAPE_INVALID_IN_CLASS, "invalid escape sequence in character class"},
    {PCRE2_ERROR_CLASS_RANGE_ORDER, "range out of order in character class"},
    {PCRE2_ERROR_QUANTIFIER_INVALID, "nothing to repeat"},
    {PCRE2_ERROR_INVALID_AFTER_PARENS_QUERY, "unrecognized character after (? or (?-"},
    {PCRE2_ERROR_POSIX_CLASS_NOT_IN_CLASS, "POSIX named classes are supported only within a class"},
    {PCRE2_ERROR_POSIX_NO_SUPPORT_COLLATING, "POSIX collating elements are not supported"},
    {PCRE2_ERROR_MISSING_CLOSING_PARENTHESIS, "missing )"},
    {PCRE2_ERROR_BAD_SUBPATTERN_REFERENCE, "reference to non-existent subpattern"},
    {PCRE2_ERROR_MISSING_COMMENT_CLOSING, "missing ) after comment"},
    {PCRE2_ERROR_PARENTHESES_NEST_TOO_DEEP, "parentheses nested too deeply"},
    {PCRE2_ERROR_PATTERN_TOO_LARGE, "regular expression is too large"},
    {PCRE2_ERROR_HEAP_FAILED, "failed to get memory"},
    {PCRE2_ERROR_UNMATCHED_CLOSING_PARENTHESIS, "unmatched parentheses"},
    {PCRE2_ERROR_LOOKBEHIND_NOT_FIXED_LENGTH, "lookbehind assertion is not fixed length"},
    {PCRE2_ERROR_TOO_MANY_CONDITION_BRANCHES, "conditional group contains more than two branches"},
    {PCRE2_ERROR_CONDITION_ASSERTION_EXPECTED, "assertion expected after (?("},
    {PCRE2_ERROR_UNKNOWN_POSIX_CLASS, "unknown POSIX class name"},
    {PCRE2_ERROR_CODE_POINT_TOO_BIG, "character value in \\x{} or \\o{} is too large"},
    {PCRE2_ERROR_LOOKBEHIND_INVALID_BACKSLASH_C, "\\C not allowed in lookbehind assertion"},
    {PCRE2_ERROR_CALLOUT_NUMBER_TOO_BIG, "number after (?C is > 255"},
    {PCRE2_ERROR_MISSING_CALLOUT_CLOSING, "closing ) for (?C expected"},
    {PCRE2_ERROR_UNRECOGNIZED_AFTER_QUERY_P, "unrecognized character after (?P"},
    {PCRE2_ERROR_MISSING_NAME_TERMINATOR, "syntax error in subpattern name (missing terminator)"},
    {PCRE2_ERROR_DUPLICATE_SUBPATTERN_NAME, "two named subpatterns have the same name"},
    {PCRE2_ERROR_MALFORMED_UNICODE_PROPERTY, "malformed \\P or \\p sequence"},
    {PCRE2_ERROR_UNKNOWN_UNICODE_PROPERTY, "unknown property name after \\P or \\p"},
    {PCRE2_ERROR_SUBPATTERN_NAME_TOO_LONG, "subpattern name is too long (maximum 32 characters)"},
    {PCRE2_ERROR_TOO_MANY_NAMED_SUBPATTERNS, "too many named subpatterns (maximum 10000)"},
};

static std::string compile_error_text(int code) {
  for (auto& t : classic_texts)
    if (t.code == code) return t.text;
  // Codes not in the table fall through to the library's own message.
  return regex_error_text(code);
}

// Characters (UTF-8 sequences) in the first `bytes` bytes.
static size_t char_count(std::string_view s, size_t bytes) {
  size_t n = 0;
  // Counts every byte that is not a continuation byte (10xxxxxx). For "éa" (C3 A9 61) and offset
  // 2, only C3 counts, giving 1.
  for (size_t i = 0; i < bytes && i < s.size(); i++)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) n++;
  return n;
}

static uint32_t newline_of(uint32_t options) {
  // Three bits are read; 0 and the unused values 5–7 all give CRLF.
  switch ((options >> RX_NEWLINE_SHIFT) & 7) {
    case RXN_CR: return PCRE2_NEWLINE_CR;
    case RXN_LF: return PCRE2_NEWLINE_LF;
    case RXN_ANY: return PCRE2_NEWLINE_ANY;
    case RXN_ANYCRLF: return PCRE2_NEWLINE_ANYCRLF;
    default: return PCRE2_NEWLINE_CRLF;
  }
}

static RegexRef compile_now(std::string_view utf8, uint32_t options, RegexError* err) {
  // UCP is always on, so \w, \d and the like follow Unicode properties.
  uint32_t flags = PCRE2_UCP;
  if (options & RX_CASELESS) flags |= PCRE2_CASELESS;
  if (options & RX_MULTILINE) flags |= PCRE2_MULTILINE;
  if (options & RX_DOTALL) flags |= PCRE2_DOTALL;
  if (options & RX_UNGREEDY) flags |= PCRE2_UNGREEDY;
  if (options & RX_UTF8) flags |= PCRE2_UTF;
  if (options & RX_NO_UTF8_CHECK) flags |= PCRE2_NO_UTF_CHECK;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (!cc) {
    // When no context can be made, this is reported as a heap failure at offset 0.
    if (err) *err = RegexError{PCRE2_ERROR_HEAP_FAILED, 0, compile_error_text(PCRE2_ERROR_HEAP_FAILED)};
    return nullptr;
  }
  pcre2_set_newline(cc, newline_of(options));
  // Patterns come from APL code: bound how deeply they may nest.
  pcre2_set_parens_nest_limit(cc, 250);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(utf8.data()), utf8.size(), flags, &code, &offset, cc);
  // The context is needed only while compiling, so it is freed before the result is checked.
  pcre2_compile_context_free(cc);
  if (!re) {
    // The library gives a byte offset; it is turned into characters, as RegexError promises.
    if (err) *err = RegexError{code, char_count(utf8, offset), compile_error_text(code)};
    return nullptr;
  }
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);   // where JIT is not available the interpreter runs
  auto r = std::make_shared<Regex>();
  r->code = re;
  pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &r->captures);
  // Sizing the vector to captures+1 makes every group number from 1 to captures a valid index.
  r->names.assign(r->captures + 1, std::string());
  uint32_t count = 0, entry = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(re, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(re, PCRE2_INFO_NAMEENTRYSIZE, &entry);
  pcre2_pattern_info(re, PCRE2_INFO_NAMETABLE, &table);
  for (uint32_t i = 0; i < count; i++) {
    PCRE2_SPTR e = table + size_t(i) * entry;
    // Each name-table entry starts with the group number, high byte first, followed by the
    // nul-terminated name; entries are padded to the entry size.
    uint32_t n = uint32_t(e[0]) << 8 | e[1];
    if (n <= r->captures) r->names[n] = reinterpret_cast<const char*>(e + 2);
  }
  return r;
}

// ================================================================ the cache

// Up to 16 entries, each keyed by an 8-bit hash (the exclusive-or of the
// option word's bytes and the pattern's bytes), the option word and the
// pattern; a lookup compares in that order. The least recently used entry
// makes room.
struct CacheEntry {
  uint8_t hash = 0;
  uint32_t options = 0;
  std::string pattern;
  RegexRef re;
  uint64_t used = 0;
};
// Slots with a null re are empty. used holds the value of cache_clock at the last hit or store.
static std::array<CacheEntry, 16> cache;
static uint64_t cache_clock, cache_hits, cache_misses;

static uint8_t key_hash(std::string_view s, uint32_t options) {
  // Folds the four option bytes together: for 0x00010801 the low bytes are 01^08^01^00 = 0x08.
  // Each pattern byte is then folded in.
  uint8_t h = uint8_t(options ^ options >> 8 ^ options >> 16 ^ options >> 24);
  for (char c : s) h ^= uint8_t(c);
  return h;
}

RegexRef regex_compile(std::string_view utf8, uint32_t options, RegexError* err) {
  uint8_t h = key_hash(utf8, options);
  for (CacheEntry& e : cache)
    if (e.re && e.hash == h && e.options == options && e.pattern == utf8) {
      // A hit moves the entry to most recently used.
      e.used = ++cache_clock;
      cache_hits++;
      return e.re;
    }
  cache_misses++;
  RegexRef re = compile_now(utf8, options, err);
  // Failed compilations are not cached, so a bad pattern is compiled again on each call.
  if (!re) return nullptr;
  CacheEntry* slot = &cache[0];
  // Takes the first empty slot; with none empty, takes the smallest used. With used values 5, 3
  // and 9, the slot holding 3 is replaced.
  for (CacheEntry& e : cache) {
    if (!e.re) {
      slot = &e;
      break;
    }
    if (e.used < slot->used) slot = &e;
  }
  slot->hash = h;
  slot->options = options;
  slot->pattern.assign(utf8);
  // Overwriting drops only the cache's share; callers still holding the evicted pattern keep it
  // alive.
  slot->re = re;
  slot->used = ++cache_clock;
  return re;
}

RegexCacheStats regex_cache_stats() {
  uint32_t held = 0;
  for (CacheEntry& e : cache) held += e.re != nullptr;
  return {held, cache_hits, cache_misses};
}

void regex_cache_clear() {
  // Only the entries are reset; the hit and miss counters and the clock keep counting.
  for (CacheEntry& e : cache) e = CacheEntry{};
}

// ================================================================ matching

// One match context, JIT stack and match-data block, made on first use.
// The limits stop catastrophic backtracking with an error in bounded time.
static pcre2_match_context* match_context;
static pcre2_jit_stack* jit_stack;
static pcre2_match_data* match_data;
static uint32_t match_data_pairs;

static void matching_ready(uint32_t pairs) {
  // The context, limits and JIT stack are set up once; later calls only check the size of the
  // match-data block.
  if (!match_context) {
    match_context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(match_context, 10000000);
    pcre2_set_depth_limit(match_context, 100000);
    pcre2_set_heap_limit(match_context, 64 * 1024);   // KiB
    jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
    // If the JIT stack cannot be made, the context keeps the library's default stack.
    if (jit_stack) pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
  }
  // The block only ever grows, so one sized for a large pattern also serves smaller ones.
  if (pairs > match_data_pairs) {
    pcre2_match_data_free(match_data);
    match_data = pcre2_match_data_create(pairs, nullptr);
    match_data_pairs = pairs;
  }
}

int regex_match(const Regex& re, const char* subject, size_t length, size_t start, uint32_t options,
                std::vector<int64_t>& ov, std::string* limit_text) {
  uint32_t pairs = re.captures + 1;
  // At least 16 pairs, so most patterns never cause the block to be reallocated.
  matching_ready(std::max<uint32_t>(pairs, 16));
  uint32_t flags = PCRE2_NO_UTF_CHECK;
  if (options & RXM_ANCHORED) flags |= PCRE2_ANCHORED;
  if (options & RXM_NOTEMPTY_ATSTART) flags |= PCRE2_NOTEMPTY_ATSTART;
  // A null subject becomes a pointer to one zero byte; with length 0 the library still receives a
  // real address.
  static const char empty = 0;
  int rc = pcre2_match(re.code, reinterpret_cast<PCRE2_SPTR>(subject ? subject : &empty), length, start, flags,
                       match_data, match_context);
  // No match is reported as 0, which is kept apart from limit errors, which give −1.
  if (rc == PCRE2_ERROR_NOMATCH) return 0;
  if (rc < 0) {
    if (limit_text) *limit_text = regex_error_text(rc);
    return -1;
  }
  if (rc == 0) rc = int(match_data_pairs);   // cannot happen: the block holds every pair
  // The offsets live in the shared block, so they are copied out before the next match overwrites
  // them.
  PCRE2_SIZE* v = pcre2_get_ovector_pointer(match_data);
  ov.resize(2 * size_t(rc));
  // Groups that did not take part come back as PCRE2_UNSET and are stored as −1.
  for (int i = 0; i < 2 * rc; i++) ov[size_t(i)] = v[i] == PCRE2_UNSET ? -1 : int64_t(v[i]);
  return rc;
}
