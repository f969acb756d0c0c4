// regexpr: the regular-expression engine (PCRE2, 8-bit library in UTF mode)
// behind ⎕R and ⎕S and the wildcards of file-name searches.
//
// Patterns and subjects are UTF-8 held outside the workspace. Text that
// comes from APL goes through regex_utf8 first, which refuses lone
// surrogates and code points past U+10FFFF: only valid UTF-8 ever reaches
// the library, so it is always called with its UTF check switched off.
//
// Compiled patterns are shared: the cache keeps up to 16 and a caller keeps
// what it got for as long as it needs it, whatever the cache evicts since.
// Nothing here touches the workspace, so these routines are safe to call
// with raw pointers into pockets.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Compile-option word: the bits the pattern cache keys on.
constexpr uint32_t RX_CASELESS = 0x1;
constexpr uint32_t RX_MULTILINE = 0x2;
constexpr uint32_t RX_DOTALL = 0x4;
constexpr uint32_t RX_UNGREEDY = 0x200;
constexpr uint32_t RX_UTF8 = 0x800;
constexpr uint32_t RX_NO_UTF8_CHECK = 0x2000;
constexpr uint32_t RX_DEFAULT = RX_UTF8 | RX_NO_UTF8_CHECK;
// The newline convention, in bits 16-18 of the option word.
enum RegexNewline : uint32_t { RXN_CRLF = 0, RXN_CR = 1, RXN_LF = 2, RXN_ANY = 3, RXN_ANYCRLF = 4 };
constexpr uint32_t RX_NEWLINE_SHIFT = 16;

struct Regex;   // a compiled pattern (opaque)
using RegexRef = std::shared_ptr<const Regex>;

// What a failed compilation reports: the library's code, the offset in the
// pattern in characters (not bytes), and the message text.
struct RegexError {
  int code = 0;
  size_t offset = 0;
  std::string text;   // UTF-8
};

// Appends the UTF-8 form of code points to out; false (out unchanged from
// the first bad one on) at a surrogate or a value past U+10FFFF.
bool regex_utf8(const char32_t* s, size_t n, std::string& out);

// Compiles through the cache. Null when the pattern does not compile (err
// filled in). An empty pattern compiles (it matches everywhere).
RegexRef regex_compile(std::string_view utf8, uint32_t options, RegexError* err);

// The number of capturing subpatterns, and the name of subpattern i (empty
// when unnamed) and the number of a named one (−1 when there is none).
uint32_t regex_captures(const Regex& re);
const std::string& regex_capture_name(const Regex& re, uint32_t i);
int regex_capture_number(const Regex& re, std::string_view name);

// Match options.
constexpr uint32_t RXM_ANCHORED = 1;
constexpr uint32_t RXM_NOTEMPTY_ATSTART = 2;

// Matches from byte `start` of the subject. The result is the number of
// offset pairs set (the whole match and the subpatterns up to the highest
// one that took part), 0 for no match. Unset subpatterns give −1 pairs.
// ov gets 2 × max(result, 1) entries. A match that hits one of the
// library's limits (backtracking, depth, heap) returns −1 and puts the
// library's message in *limit_text: never "nothing found".
int regex_match(const Regex& re, const char* subject, size_t length, size_t start, uint32_t options,
                std::vector<int64_t>& ov, std::string* limit_text);

// The message text of a library error code.
std::string regex_error_text(int code);

// The cache: compiled entries held and lookups that found one (tests).
struct RegexCacheStats {
  uint32_t held;
  uint64_t hits, misses;
};
RegexCacheStats regex_cache_stats();
void regex_cache_clear();
