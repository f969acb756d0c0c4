/*
 * Startup turns the command line into flags and a workspace name, looks up named parameters,
 * checks environment settings and reserves the workspace region. startup_run drives it in order:
 * startup_set_args fills startup_args and the blank-separated startup_arg_text,
 * startup_decode_flags reads the flag letters, startup_validate_env checks integer settings, then
 * MAXWS is read and the region reserved and passed to workspace_init. param_get asks in turn a
 * host hook, the argument text, the environment, a configuration store loaded on first use, and a
 * table of built-in defaults that records when it was used. Fatal problems go through
 * startup_fail, which prints a message and exits the process.
 */
#include "startup.h"

#include <cstdlib>
#include <cstring>

#include "config.h"
#include "error.h"
#include "hostio.h"
#include "memory1.h"
#include "pockutil.h"

// The process environment, scanned by getenv_ignoring_case when an exact-case lookup finds
// nothing.
extern char** environ;

StartupFlags startup_flags;
// Starting values; startup_validate_env overwrites both from the parameters of the same names,
// falling back to these when a value is absent or invalid.
uint32_t startup_velmor_5977 = 1;
uint32_t startup_velmor_12021 = 0;

std::vector<std::string> startup_args;
std::string startup_arg_text;
std::string startup_ws_name;
bool startup_script_mode = false;
bool startup_sleep_requested = false;

// Folds only ASCII A to Z, so other bytes, including those of UTF-8 sequences, must match exactly;
// texts of different lengths are never equal.
static bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// ================================================================ arguments

void startup_set_args(const std::vector<std::string>& user_args) {
  // Every output of decoding is reset, so calling this again starts from a clean state.
  startup_flags = StartupFlags{};
  startup_ws_name.clear();
  startup_script_mode = false;
  startup_sleep_requested = false;

  // "+s" sits before the user's arguments, so the session flag is on unless a later "-C" turns it
  // off; index 0 stands as the program name and is skipped by startup_decode_flags.
  startup_args = {"apl", "+s"};
  startup_args.insert(startup_args.end(), user_args.begin(), user_args.end());

  // The lookup reads name=value out of one text in which blanks separate the
  // arguments; a value that holds blanks goes in quotes so that it survives.
  startup_arg_text.clear();
  for (const std::string& a : user_args) {
    if (!startup_arg_text.empty()) startup_arg_text += ' ';
    size_t eq = a.find('=');
    // Example: WSPATH=/a b becomes WSPATH="/a b". A value that is empty, holds no blank, or
    // already begins with a quote is copied unchanged.
    bool quote = eq != std::string::npos && eq + 1 < a.size() && a[eq + 1] != '"' &&
                 a.find_first_of(" \t", eq + 1) != std::string::npos;
    if (quote)
      startup_arg_text += a.substr(0, eq + 1) + '"' + a.substr(eq + 1) + '"';
    else
      startup_arg_text += a;
  }
}

// Letters of a "-" argument that set one flag.
struct FlagLetter {
  char letter;
  // A pointer to a member, so one table entry can set any byte field of StartupFlags.
  uint8_t StartupFlags::*field;
  uint8_t value;
};
// "-q" and "-C" store 0 into QUIT and SESSION, while the plus table's "+q" and "+s" store 1 into
// the same fields.
static const FlagLetter minus_letters[] = {
    {'C', &StartupFlags::SESSION, 0}, {'q', &StartupFlags::QUIT, 0},
    {'b', &StartupFlags::PBANNER, 0}, {'x', &StartupFlags::FXQLX, 1},
    {'a', &StartupFlags::INASCII, 1},
};
static const FlagLetter plus_letters[] = {
    {'q', &StartupFlags::QUIT, 1}, {'s', &StartupFlags::SESSION, 1},
};

struct DebugLetter {
  char letter;
  uint32_t bit;
};
// '1' and 'd' set the same bit.
static const DebugLetter debug_letters[] = {
    {'1', 1}, {'d', 1}, {'c', 2}, {'4', 4}, {'K', 8}, {'M', 16},
    {'S', DFLAG_HEAP_STRESS}, {'W', 64}, {'w', 128}, {'h', 256}, {'H', 512},
};

template <size_t N>
static bool flag_letter_apply(const FlagLetter (&table)[N], char c) {
  for (const FlagLetter& f : table)
    if (f.letter == c) {
      startup_flags.*(f.field) = f.value;
      return true;
    }
  return false;
}

// "-D" letters: each adds a switch; any other letter clears them all and
// ends the argument.
static void debug_letters_apply(std::string_view letters) {
  // Example: "-DcK" ORs in 2 and 8, giving 10; "-DcZ" adds 2, then Z clears DFLAGS to 0, which
  // also drops bits from earlier -D arguments, and ends.
  for (char c : letters) {
    const DebugLetter* hit = nullptr;
    for (const DebugLetter& d : debug_letters)
      if (d.letter == c) hit = &d;
    if (!hit) {
      startup_flags.DFLAGS = 0;
      return;
    }
    startup_flags.DFLAGS |= hit->bit;
  }
}

// One "-" argument, without its dash. False when no further argument is to be
// examined ("-c").
static bool minus_argument_decode(std::string_view rest) {
  // The whole word "Navigate", either case of its first letter, sets the same flag as -x.
  if (!rest.empty() && (rest[0] == 'N' || rest[0] == 'n') && rest.substr(1) == "avigate") {
    startup_flags.FXQLX = 1;
    return true;
  }
  // Only these exact texts count: "sleep" asks only for the pause, "script" only for script mode,
  // and "script -sleep", which arrives as one argument, asks for both.
  if (rest == "sleep" || rest == "script" || rest == "script -sleep") {
    if (rest != "script") startup_sleep_requested = true;
    if (rest != "sleep") startup_script_mode = true;
    return true;
  }
  // Example "-qcx": q clears QUIT, c returns false before x is read, and the caller then ignores
  // every later argument too.
  for (size_t i = 0; i < rest.size(); i++) {
    char c = rest[i];
    if (flag_letter_apply(minus_letters, c)) continue;
    if (c == 'c') return false;
    if (c == 'D') {
      debug_letters_apply(rest.substr(i + 1));
      return true;
    }
    // Other letters (-E, -e, -F64 ...) select diagnostic modes this build
    // does not have; they are passed over.
  }
  return true;
}

void startup_decode_flags() {
  std::string ws;
  // Index 0 is skipped. Arguments holding '=' are parameters, read later through startup_arg_text;
  // every other bare word replaces ws, so the last one is the workspace.
  for (size_t i = 1; i < startup_args.size(); i++) {
    const std::string& a = startup_args[i];
    if (a.empty() || a.find('=') != std::string::npos) continue;  // parameter assignment
    if (a[0] == '+') {
      for (char c : std::string_view(a).substr(1)) flag_letter_apply(plus_letters, c);
    } else if (a[0] == '-') {
      if (!minus_argument_decode(std::string_view(a).substr(1))) break;
    } else {
      ws = a;
    }
  }
  // Script mode turns off session and banner and drops any workspace name; otherwise a missing
  // name becomes ./CONTINUE.
  if (startup_script_mode) {
    startup_flags.SESSION = 0;
    startup_flags.PBANNER = 0;
    startup_ws_name.clear();
  } else {
    startup_ws_name = ws.empty() ? "./CONTINUE" : ws;
  }
}

// ================================================================ parameter lookup

static const char* getenv_ignoring_case(const char* name) {
  // Exact case first, then the first variable in environment order whose name matches ignoring
  // case: "inifile" finds INIFILE=/x and returns "/x".
  if (const char* v = std::getenv(name)) return v;
  size_t n = std::strlen(name);
  for (char** e = environ; e && *e; e++) {
    const char* eq = std::strchr(*e, '=');
    if (eq && size_t(eq - *e) == n && equal_ignoring_case(std::string_view(*e, n), name)) return eq + 1;
  }
  return nullptr;
}

// Both lookups are pointers so the host can replace them; the host hook is null until set and
// param_get skips it then.
ParamHostLookup param_host_lookup = nullptr;
ParamEnvLookup param_getenv = getenv_ignoring_case;

struct BuiltinDefault {
  const char* name;
  const char* value;
  bool used;
};
// param_get marks an entry used only when every other source failed; param_default_used reads the
// mark and param_reset clears it.
static BuiltinDefault builtin_defaults[] = {
    {"MAXWS", "16Mb", false},
    {"LOG_SIZE", "800", false},
    {"TMP", "", false},
    {"MAPCHARS", "db0deba7eec00be0", false},
    {"APLNID", "0", false},
    {"CONFIRM_SESSION_DELETE", "1", false},
    {"LOG_FILE", "nul", false},
    {"TERM", "WIN", false},
    {"WSPATH", ".", false},
    {"AUTOFORMAT", "1", false},
};

// The store is read at the first store_get and kept; param_reset sets this false so the next
// lookup reads it again.
static bool store_loaded = false;

// Values are cut to PARAM_VALUE_MAX bytes, never inside a UTF-8 sequence.
static std::string value_cut(std::string_view v) {
  // v[n] is the first byte left out; while it is a continuation byte (10xxxxxx), n moves back, so
  // the cut lands before the lead byte and drops the whole sequence.
  if (v.size() <= PARAM_VALUE_MAX) return std::string(v);
  size_t n = PARAM_VALUE_MAX;
  while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) n--;
  return std::string(v.substr(0, n));
}

std::optional<std::string> param_from_arg_text(std::string_view text, std::string_view name) {
  // An empty name would match the empty word before an '=' that follows a blank, so it is refused
  // outright.
  if (name.empty()) return std::nullopt;
  // For each '=', the word before it reaches back to the previous blank; the first word equal to
  // the name ignoring case wins. Example: in -wspath="/a b" MAXWS=64M, "WSPATH" gives /a b.
  for (size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', eq + 1)) {
    size_t start = eq;
    while (start > 0 && !is_blank(text[start - 1])) start--;
    std::string_view candidate = text.substr(start, eq - start);
    // Only one leading '-' or '/' is dropped, so -WSPATH=x and /WSPATH=x both answer WSPATH.
    if (!candidate.empty() && (candidate[0] == '-' || candidate[0] == '/')) candidate.remove_prefix(1);
    if (!equal_ignoring_case(candidate, name)) continue;
    std::string_view rest = text.substr(eq + 1);
    size_t end;
    if (!rest.empty() && rest[0] == '"') {
      rest.remove_prefix(1);
      // Without a closing quote, find gives npos and the value runs to the end of the text.
      end = rest.find('"');
    } else {
      end = 0;
      while (end < rest.size() && !is_blank(rest[end])) end++;
    }
    return value_cut(rest.substr(0, end));
  }
  return std::nullopt;
}

// INIFILE comes from the command line or the environment only: the store
// cannot name itself, and defaults have no say in where it lives.
static std::string store_path() {
  // An empty value from either source is passed over; the default path may receive null for
  // XDG_CONFIG_HOME or HOME when they are unset.
  if (auto v = param_from_arg_text(startup_arg_text, "INIFILE"); v && !v->empty()) return *v;
  if (const char* v = param_getenv("INIFILE"); v && *v) return v;
  return config_store_default_path(param_getenv("XDG_CONFIG_HOME"), param_getenv("HOME"));
}

static std::optional<std::string> store_get(std::string_view name) {
  if (!store_loaded) {
    config_store_load(store_path());
    store_loaded = true;
  }
  // A store value wins; VELMOR alone falls back to the install directory, or a fixed directory
  // when that is empty.
  if (auto v = config_store_get(PRODUCT_KEY, name)) return v;
  if (equal_ignoring_case(name, "VELMOR")) {
    std::string dir = hostio_install_dir();
    return dir.empty() ? std::string("/usr/velmor") : dir;
  }
  return std::nullopt;
}

// Order of sources: host hook, argument text, environment, store, built-in defaults. An empty
// environment value is skipped, but an empty argument value such as TMP= is returned and ends the
// search.
std::optional<std::string> param_get(std::string_view name) {
  std::string n(name);
  if (param_host_lookup)
    if (const char* v = param_host_lookup(n.c_str())) return value_cut(v);
  if (auto v = param_from_arg_text(startup_arg_text, name)) return v;
  if (const char* v = param_getenv(n.c_str()); v && *v) return value_cut(v);
  if (auto v = store_get(name)) return value_cut(*v);
  for (BuiltinDefault& d : builtin_defaults)
    if (equal_ignoring_case(d.name, name)) {
      d.used = true;
      return std::string(d.value);
    }
  return std::nullopt;
}

// False for names the default table does not hold.
bool param_default_used(std::string_view name) {
  for (const BuiltinDefault& d : builtin_defaults)
    if (equal_ignoring_case(d.name, name)) return d.used;
  return false;
}

void param_reset() {
  store_loaded = false;
  config_store_clear();
  for (BuiltinDefault& d : builtin_defaults) d.used = false;
}

// strtoll ignores what follows the digits: "12abc" gives 12, "abc" gives 0. Only an absent or
// empty value gives dflt.
int64_t param_get_int(std::string_view name, int64_t dflt) {
  auto v = param_get(name);
  if (!v || v->empty()) return dflt;
  return std::strtoll(v->c_str(), nullptr, 10);
}

// Plain digits only, with no sign or blanks, checked against maximum after each digit so the sum
// stays small. With maximum 3: "2" gives 2, "4" and "-1" are invalid, "" is absent.
CheckedInt param_check_int(std::string_view text, uint32_t maximum) {
  if (text.empty()) return {PARAM_ABSENT, 0};
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {PARAM_INVALID, 0};
    v = v * 10 + uint64_t(c - '0');
    if (v > maximum) return {PARAM_INVALID, 0};
  }
  return {PARAM_VALUE, uint32_t(v)};
}

// An empty value from any source is reported as absent by param_check_int.
CheckedInt param_get_checked(std::string_view name, uint32_t maximum) {
  auto v = param_get(name);
  if (!v) return {PARAM_ABSENT, 0};
  return param_check_int(*v, maximum);
}

// ---------------------------------------------------------------- sizes

struct SizeUnit {
  char letter;
  uint64_t bytes;
};
static const SizeUnit size_units[] = {
    {'K', 1ull << 10}, {'k', 1ull << 10}, {'M', 1ull << 20},
    {'m', 1ull << 20}, {'G', 1ull << 30}, {'g', 1ull << 30},
};

// Text from '#' on is dropped, blanks are removed and at most 20 characters are kept. A number, an
// optional K, M or G in either case, an optional b or B; without a letter the unit is kilobytes.
SizeState size_parse(std::string_view text, uint32_t& bytes) {
  std::string s;
  for (char c : text) {
    if (c == '#') break;
    if (is_blank(c)) continue;
    if (s.size() < 20) s += c;
  }
  if (s.empty()) return SIZE_ABSENT;
  size_t i = 0;
  uint64_t number = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    number = number * 10 + uint64_t(s[i++] - '0');
    // Checked at each digit, so number times ten always fits in 64 bits.
    if (number > UINT32_MAX) return SIZE_BAD;
  }
  if (i == 0) return SIZE_BAD;
  uint64_t unit = 1ull << 10;
  // Here b does not mean bytes: "100b" keeps the kilobyte unit and gives 102400. "64M" gives
  // 67108864; "1.5M" fails at the dot.
  if (i < s.size() && s[i] != 'b' && s[i] != 'B') {
    const SizeUnit* hit = nullptr;
    for (const SizeUnit& u : size_units)
      if (u.letter == s[i]) hit = &u;
    if (!hit) return SIZE_BAD;  // T, P, E and every other letter
    unit = hit->bytes;
    i++;
  }
  if (i < s.size() && (s[i] == 'b' || s[i] == 'B')) i++;
  if (i != s.size()) return SIZE_BAD;
  uint64_t total = number * unit;
  // "4GB" is 4294967296, one past UINT32_MAX, and fails.
  if (total > UINT32_MAX) return SIZE_BAD;
  bytes = uint32_t(total);
  return SIZE_OK;
}

uint32_t param_get_size(std::string_view name, uint32_t minimum, uint32_t absent) {
  auto v = param_get(name);
  uint32_t bytes = 0;
  SizeState st = v ? size_parse(*v, bytes) : SIZE_ABSENT;
  // A bad value ends the process with code 1; one below minimum is raised to it.
  if (st == SIZE_BAD) startup_fail("of a bad startup value for " + std::string(name), 1);
  if (st == SIZE_ABSENT) return absent;
  return bytes < minimum ? minimum : bytes;
}

std::string size_text(uint64_t bytes) {
  static const struct {
    uint64_t size;
    const char* suffix;
  } units[] = {{1ull << 30, "GB"}, {1ull << 20, "MB"}, {1ull << 10, "KB"}};
  // The largest unit that divides exactly: 16777216 gives "16MB", 1572864 gives "1536KB", 1000
  // gives "1000 bytes".
  for (const auto& u : units)
    if (bytes >= u.size && bytes % u.size == 0) return std::to_string(bytes / u.size) + u.suffix;
  return std::to_string(bytes) + " bytes";
}

// ================================================================ configuration parameters

static int32_t code_e_magnitude_validate(int32_t v) {
  // -1 stays; 2 and below, -5 included, become 2; above 33 becomes 34. Example: 0 gives 2, 40
  // gives 34, 20 stays 20.
  if (v == -1) return -1;
  if (v <= 2) return 2;
  if (v > 33) return 34;
  return v;
}

// Fills the min and max columns of text entries, which carry no range.
static constexpr int32_t TEXT_RANGE = 0;

// Entries of the catalogue that the interpreter core reads. The windowed
// session's own entries live with the windowed session.
static const ConfigParam config_params[] = {
    // id                    name                      type         min        max         default
    {CFG_MAXWS,              "maxws",                  PT_INT,      4096,      4194304,    16384, {}, nullptr},
    {CFG_WSPATH,             "wspath",                 PT_TEXT,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
    {CFG_APLNID,             "aplnid",                 PT_INT,      0,         65535,      0,     {}, nullptr},
    {CFG_DEFAULT_IO,         "default_io",             PT_INT,      0,         1,          1,     {}, nullptr},
    {CFG_DEFAULT_ML,         "default_ml",             PT_INT,      0,         3,          1,     {}, nullptr},
    {CFG_DEFAULT_PP,         "default_pp",             PT_INT,      1,         34,         10,    {}, nullptr},
    {CFG_DEFAULT_PW,         "default_pw",             PT_INT,      42,        32767,      76,    {}, nullptr},
    {CFG_DEFAULT_RL,         "default_rl",             PT_INT,      1,         2147483646, 16807, {}, nullptr},
    {CFG_DEFAULT_RTL,        "default_rtl",            PT_INT,      0,         32767,      0,     {}, nullptr},
    {CFG_DEFAULT_DIV,        "default_div",            PT_INT,      0,         1,          0,     {}, nullptr},
    {CFG_DEFAULT_WX,         "default_wx",             PT_INT,      0,         3,          3,     {}, nullptr},
    {CFG_DEFAULT_FR,         "default_fr",             PT_INT,      645,       1287,       645,   {}, nullptr},
    {CFG_AUTO_PW,            "auto_pw",                PT_TRUTH,    0,         1,          0,     {}, nullptr},
    {CFG_CODE_E_MAGNITUDE,   "APL_CODE_E_MAGNITUDE",   PT_INT,      -1,        34,         34,    {}, code_e_magnitude_validate},
    {CFG_APLK,               "aplk",                   PT_TEXT,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
    {CFG_APLT,               "aplt",                   PT_TEXT,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
    {CFG_APLKEYS,            "aplkeys",                PT_TEXT,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
    {CFG_APLTRANS,           "apltrans",               PT_TEXT,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
    {CFG_SESSION_FILE,       "session_file",           PT_FILE,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
    {CFG_LOG_FILE,           "log_file",               PT_TEXT,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
    {CFG_LOG_FILE_INUSE,     "log_file_inuse",         PT_TRUTH,    0,         1,          0,     {}, nullptr},
    {CFG_LOG_SIZE,           "log_size",               PT_INT,      80,        2097152,    80,    {}, nullptr},
    {CFG_INPUT_SIZE,         "input_size",             PT_INT,      4,         2097152,    10,    {}, nullptr},
    {CFG_HISTORY_SIZE,       "history_size",           PT_INT,      4,         2097152,    10,    {}, nullptr},
    {CFG_PFKEY_SIZE,         "pfkey_size",             PT_INT,      4,         2097152,    10,    {}, nullptr},
    {CFG_LINES_ON_FUNCTIONS, "lines_on_functions",     PT_TRUTH,    0,         1,          0,     {}, nullptr},
    {CFG_QCMD_TIMEOUT,       "qcmd_timeout",           PT_INT,      0,         32767,      5000,  {}, nullptr},
    {CFG_FILE_STACK_SIZE,    "files\\file_stack_size", PT_INT,      0,         256,        10,    {}, nullptr},
    {CFG_TABSTOPS,           "TabStops",               PT_INT,      1,         32,         4,     {}, nullptr},
    {CFG_TRACE_LEVEL_WARN,   "Trace_level_warn",       PT_INT,      0,         255,        16,    {}, nullptr},
    {CFG_INIFILE,            "inifile",                PT_TEXT,     TEXT_RANGE, TEXT_RANGE, 0,    {}, nullptr},
};

// Linear search by id; null for an id not in the table.
const ConfigParam* config_param_find(uint32_t id) {
  for (const ConfigParam& p : config_params)
    if (p.id == id) return &p;
  return nullptr;
}

// An unknown id gives 0. Only an entry's validate routine adjusts the value, after clamping it to
// 32 bits: 10000000000 becomes INT32_MAX and then 34.
int64_t config_param_get_int(uint32_t id) {
  const ConfigParam* p = config_param_find(id);
  if (!p) return 0;
  int64_t v = param_get_int(p->name, p->dflt);
  if (p->validate) {
    int32_t narrow = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : int32_t(v);
    v = p->validate(narrow);
  }
  return v;
}

// ================================================================ environment and messages

// Component-file type for new files, large span, indexed by C·4 + J; 0 where
// no such type exists (journaling levels 2 and 3 need checksumming).
static const uint8_t large_span_types[8] = {9, 12, 0, 0, 20, 14, 16, 18};

// C may be 0 or 1 and J 0 to 3; absent values count as 1, giving table index 1·4+1 = 5. Any
// problem sets DEFAULT_QFILE to 0; the result is the set of error bits, zero when all is well.
uint32_t startup_validate_env() {
  uint32_t set = 0;
  CheckedInt c = param_get_checked("APL_FCREATE_PROPS_C", 1);
  CheckedInt j = param_get_checked("APL_FCREATE_PROPS_J", 3);
  if (c.state == PARAM_INVALID) set |= SE_FCREATE_PROPS_C;
  if (j.state == PARAM_INVALID) set |= SE_FCREATE_PROPS_J;
  uint32_t cv = c.state == PARAM_VALUE ? c.value : 1;
  uint32_t jv = j.state == PARAM_VALUE ? j.value : 1;
  // Checked only when both values are valid themselves: J of 2 or 3 with C of 0 is refused.
  if (!set && jv >= 2 && cv != 1) set |= SE_FCREATE_PROPS_CJ;
  startup_flags.DEFAULT_QFILE = set ? 0 : large_span_types[cv * 4 + jv];

  CheckedInt f = param_get_checked("APL_FAST_FCHK", 1);
  if (f.state == PARAM_INVALID) set |= SE_FAST_FCHK;
  startup_flags.FAST_FCHK = f.state == PARAM_VALUE ? uint8_t(f.value) : 0;

  // These two are only checked here; their values are not stored.
  if (param_get_checked("APL_FLOCK_YIELD", 2).state == PARAM_INVALID ||
      param_get_checked("APL_FLOCK_PAUSE", 2147483647).state == PARAM_INVALID)
    set |= SE_FLOCK;

  // Neither value reports an error: invalid or absent both fall back to the defaults.
  CheckedInt s1 = param_get_checked("VELMOR_5977", 2);
  startup_velmor_5977 = s1.state == PARAM_VALUE ? s1.value : 1;
  CheckedInt s2 = param_get_checked("VELMOR_12021", 1);
  startup_velmor_12021 = s2.state == PARAM_VALUE ? s2.value : 0;
  return set;
}

struct StartupErrorText {
  uint32_t bit;
  const char* text;
};
static const StartupErrorText startup_error_texts[] = {
    {SE_FCREATE_PROPS_C, "the environment variable APL_FCREATE_PROPS_C contains an illegal value"},
    {SE_FCREATE_PROPS_J, "the environment variable APL_FCREATE_PROPS_J contains an illegal value"},
    {SE_FCREATE_PROPS_CJ,
     "the value in the environment variable APL_FCREATE_PROPS_J requires that APL_FCREATE_PROPS_C be set to 1"},
    {SE_FAST_FCHK, "the value in the environment variable APL_FAST_FCHK contains an illegal value"},
    {SE_FLOCK,
     "the values in the environment variable APL_FLOCK_YIELD and/or APL_FLOCK_PAUSE contain an illegal value"},
    {SE_REMOTE_SESSION, "the remote session library could not be loaded"},
};

std::string startup_message(std::string_view reason) {
  std::string m = "Velmor APL could not initialise";
  if (!reason.empty()) {
    m += " because ";
    m += reason;
  }
  return m + ".";
}

// Bits are taken from low to high; SE_SUBSYSTEM uses the caller's text, and all unknown bits share
// one phrase. Parts join as "a, b and c".
std::string startup_error_text(uint32_t set, std::string_view subsystem_text) {
  std::vector<std::string> parts;
  bool unspecified = false;
  for (int b = 0; b < 32; b++) {
    uint32_t bit = 1u << b;
    if (!(set & bit)) continue;
    if (bit == SE_SUBSYSTEM) {
      parts.emplace_back(subsystem_text);
      continue;
    }
    const char* text = nullptr;
    for (const StartupErrorText& t : startup_error_texts)
      if (t.bit == bit) text = t.text;
    if (text) {
      parts.emplace_back(text);
    } else if (!unspecified) {
      parts.emplace_back("there is an unspecified error");
      unspecified = true;
    }
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += i + 1 == parts.size() ? " and " : ", ";
    out += parts[i];
  }
  return out;
}

int startup_error_exit_code(uint32_t set) {
  // The remote session bit takes precedence over the subsystem bit; any other set exits with 1.
  if (set & SE_REMOTE_SESSION) return 5;
  if (set & SE_SUBSYSTEM) return 6;
  return 1;
}

// Never returns: the process exits with code after the message.
void startup_fail(std::string_view reason, int code) {
  hostio_message(startup_message(reason));
  std::exit(code);
}

void startup_subsystem_failed(std::string_view text) {
  startup_fail(startup_error_text(SE_SUBSYSTEM, text), startup_error_exit_code(SE_SUBSYSTEM));
}

// ================================================================ the workspace region

constexpr uint32_t REGION_FLOOR = 524287;  // a request this small is not worth making
constexpr int SYSERR_REGION_PLACE = 2;     // the host put the region where no pocket can live
constexpr int EXIT_PLATFORM = 9;

// Asks for the full size, then shrinks by a 64th each try. For 16 MiB the step is 262144, and the
// last request is 524288, since the next, 262144, is at or below REGION_FLOOR: 63 tries. Fails as
// {0, 0}.
Region startup_reserve(uint32_t size, Addr preferred, ReserveFn reserve) {
  uint32_t step = size / 64;
  uint32_t request = size;
  for (;;) {
    if (Addr a = reserve(request, preferred)) return {a, request};
    // Going to 0 instead of subtracting keeps the unsigned request from wrapping; step is 0 when
    // size is below 64, so one try only.
    uint32_t next = request > step ? request - step : 0;
    if (step == 0 || next <= REGION_FLOOR) return {0, 0};
    request = next;
  }
}

static void workspace_region_reserve(uint32_t base_addr, Region& out) {
  // Failure here exits with EXIT_PLATFORM.
  if (!vmem_init()) startup_fail("the address space for the workspace could not be reserved", EXIT_PLATFORM);
  // The arena hands out whole pages, which also keeps the region on a
  // 16-byte boundary.
  uint64_t preferred = (uint64_t(base_addr) + VM_PAGE - 1) / VM_PAGE * VM_PAGE;
  uint32_t size = startup_flags.MAXWS;
  // The base is rounded up to the next multiple of VM_PAGE; if that passes 32 bits, reservation
  // counts as failed without being tried.
  Region r = preferred > UINT32_MAX ? Region{0, 0} : startup_reserve(size, Addr(preferred), vmem_reserve);
  if (!r.base) {
    hostio_message("There is insufficient free contiguous memory to obtain a " + size_text(size) +
                   " workspace.\n\n");
    std::exit(1);
  }
  // Less than asked: the user may accept, and MAXWS then shrinks to what was obtained.
  if (r.bytes < size) {
    std::string q = "There is insufficient free contiguous memory to obtain a " + size_text(size) +
                    " workspace.\n" + PRODUCT_TITLE + " can obtain a " + size_text(r.bytes) +
                    " workspace.\n\nContinue?";
    if (!hostio_ask_yes_no(q)) std::exit(1);
    startup_flags.MAXWS = r.bytes;
  }
  // A base below 256 or not on a 4-byte boundary is a system error carrying the base.
  if (r.base < 256 || r.base % 4 != 0) system_error(SYSERR_REGION_PLACE, int(r.base));
  out = r;
}

// ================================================================ the sequence

void startup_run(int argc, char** argv) {
  // Arguments must be set and decoded before any parameter lookup, since param_get reads
  // startup_arg_text.
  std::vector<std::string> user_args;
  for (int i = 1; i < argc; i++) user_args.emplace_back(argv[i]);
  startup_set_args(user_args);
  startup_decode_flags();
  if (startup_sleep_requested) hostio_sleep(30);

  if (uint32_t set = startup_validate_env())
    startup_fail(startup_error_text(set), startup_error_exit_code(set));

  // MAXWS is in the default table, so with nothing else set it comes from "16Mb" as 16777216; a
  // smaller value such as 1M is raised to 4 MiB.
  constexpr uint32_t MIN_WS = 4u << 20;
  startup_flags.MAXWS = param_get_size("MAXWS", MIN_WS, MIN_WS);
  // Parsed as a size, so a plain number is in kilobytes: 1024 gives 1048576; absent gives 0.
  uint32_t base_addr = param_get_size("APL_WS_BASEADDR", 0, 0);

  Region r;
  workspace_region_reserve(base_addr, r);
  workspace_init(r.base, r.bytes);
  // Set after workspace_init, so the workspace is initialised without heap stress checks.
  if (startup_flags.DFLAGS & DFLAG_HEAP_STRESS) heap_stress = true;
}
