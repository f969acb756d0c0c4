/*
 * Implements the interpreter's system commands, their argument parsing, and the 2329⌶
 * option-parsing service. syscmd_register registers each command whose slot in the handlers table
 * is non-null, wrapping it in restricted_call so the restriction list is checked on every call.
 * Handlers parse their argument with syscmd_name_arg or syscmd_options and report through say.
 * Commands that replace or clear the workspace throw from at_top_level, so their work runs only
 * after the executor unwinds and its registers are cleared. Shared state is option_message, which
 * captures say's output while 2329⌶ runs; the restriction list; and previous_ns for ")CS -".
 */
#include "syscmd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"
#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "qfile2.h"
#include "qnfiles.h"
#include "pockutil.h"
#include "scan.h"
#include "sesloop.h"
#include "space.h"
#include "stack.h"
#include "startup.h"
#include "symbol.h"
#include "sysvar.h"
#include "wscopy.h"
#include "wsfile.h"

const char* const syscmd_names[SYSCMD_COUNT] = {
    "CLEAR", "CMD", "CONTINUE", "COPY", "CS", "DROP", "ED", "ERASE", "EVENTS", "FNS", "LIB",
    "LOAD", "METHODS", "NS", "OBS", "OBJECTS", "OFF", "OPS", "PCOPY", "PROPS", "READ", "RESET",
    "SAVE", "SH", "SI", "SINL", "HOLDS", "TID", "VARS", "WSID", "XLOAD", "CLASSES", "SIC"};

// Enumerators follow syscmd_names position by position.
enum CommandIndex {
  C_CLEAR, C_CMD, C_CONTINUE, C_COPY, C_CS, C_DROP, C_ED, C_ERASE, C_EVENTS, C_FNS, C_LIB,
  C_LOAD, C_METHODS, C_NS, C_OBS, C_OBJECTS, C_OFF, C_OPS, C_PCOPY, C_PROPS, C_READ, C_RESET,
  C_SAVE, C_SH, C_SI, C_SINL, C_HOLDS, C_TID, C_VARS, C_WSID, C_XLOAD, C_CLASSES, C_SIC,
};

// ================================================================ text

static std::string utf8(std::u32string_view t) { return session_utf8_encode(t); }
static std::u32string u32(std::string_view t) { return session_utf8_decode(t); }

// While 2329⌶ parses options, the parser's message is kept here instead.
static std::string* option_message = nullptr;

// While option_message is set, each call overwrites it, so only the last line is kept; otherwise
// any partial output line is ended before printing.
static void say(std::string_view line) {
  if (option_message) {
    *option_message = line;
    return;
  }
  session_end_line();
  session_print_line(line);
}

// Code points of a simple character array's ravel.
static std::u32string text_of(Pocket* p) {
  uint32_t n = count_of(p);
  std::u32string out(n, U' ');
  const void* d = data_of(p);
  for (uint32_t i = 0; i < n; i++) {
    // char8 maps through the avu_default table, wchar8 and wchar16 widen directly, and any other
    // type is read as 32-bit code points.
    switch (eltype_of(p)) {
      case char8: out[i] = avu_default[static_cast<const uint8_t*>(d)[i]]; break;
      case wchar8: out[i] = static_cast<const uint8_t*>(d)[i]; break;
      case wchar16: out[i] = static_cast<const uint16_t*>(d)[i]; break;
      default: out[i] = static_cast<const uint32_t*>(d)[i]; break;
    }
  }
  return out;
}

// Built at full width, then narrow_in_place shrinks the element type to fit the characters
// actually present.
static Pocket* text_vector(std::u32string_view t) {
  Pocket* p = new_vector(wchar32, uint32_t(t.size()));
  std::memcpy(data_of(p), t.data(), 4 * t.size());
  narrow_in_place(p);
  return p;
}

static std::u32string wsid() {
  LocalRoot v(sysvar_ref(SV_WSID), true);
  return text_of(v.p());
}

static void wsid_set(std::u32string_view name) {
  LocalRoot v(text_vector(name), true);
  sysvar_set(SV_WSID, v.p());
}

// ================================================================ restriction list

static std::vector<int32_t> allowed_list;
static bool restricted = false;

// Once restricted, only listed indices pass, so an empty list blocks every command until
// syscmd_unrestrict.
void syscmd_restrict(const std::vector<int32_t>& allowed) {
  allowed_list = allowed;
  restricted = true;
}
void syscmd_unrestrict() {
  allowed_list.clear();
  restricted = false;
}
// With no restriction in force, every index is allowed.
bool syscmd_allowed(int index) {
  return !restricted || std::find(allowed_list.begin(), allowed_list.end(), index) != allowed_list.end();
}

// ================================================================ arguments

static bool blank(char32_t c) { return c == U' ' || c == U'\t'; }

// Trims blanks, then rejects anything containing COMMAND_SENTINEL. An unquoted name may not
// contain blanks, and an empty argument yields an empty name. A quoted name must close with a
// quote, and a doubled quote inside stands for one quote, so "a""b" gives a"b.
std::optional<std::u32string> syscmd_name_arg(std::u32string_view arg) {
  size_t from = 0, to = arg.size();
  while (from < to && blank(arg[from])) from++;
  while (to > from && blank(arg[to - 1])) to--;
  std::u32string_view a = arg.substr(from, to - from);
  if (a.find(COMMAND_SENTINEL) != std::u32string_view::npos) return std::nullopt;
  if (a.empty() || a[0] != U'"') {
    for (char32_t c : a)
      if (blank(c)) return std::nullopt;
    return std::u32string(a);
  }
  // Rejects a lone quote and "", so a quoted name is never empty.
  if (a.size() < 3 || a.back() != U'"') return std::nullopt;
  std::u32string out;
  for (size_t i = 1; i + 1 < a.size(); i++) {
    if (a[i] == U'"') {
      // A single quote inside the quotes, or a doubled quote that reaches the closing quote, makes
      // the name unacceptable.
      if (i + 2 < a.size() && a[i + 1] == U'"') {
        out.push_back(U'"');
        i++;
        continue;
      }
      return std::nullopt;
    }
    out.push_back(a[i]);
  }
  return out;
}

// Names without blanks or quotes are returned as they are, cut to 258 code points. Other names are
// wrapped in quotes with inner quotes doubled. Copying stops once the output reaches 257 code
// points, and then the closing quote is added.
std::u32string syscmd_quote_name(std::u32string_view name) {
  bool quote = name.find_first_of(U" \"") != std::u32string_view::npos;
  if (!quote) return std::u32string(name.substr(0, 258));
  std::u32string out = U"\"";
  for (char32_t c : name) {
    if (out.size() >= 257) break;
    out.push_back(c);
    if (c == U'"') out.push_back(U'"');
  }
  out.push_back(U'"');
  return out;
}

// Folds only ASCII a–z, so option names match case-insensitively only within ASCII.
static char32_t fold(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

// Finds options written as -name or -name=value, checks them against the list, and fills in seen,
// text or number. Each consumed option is overwritten with blanks, so the caller is left with the
// rest of the argument. The first fault stops parsing, says one message and returns false, and
// options already marked seen stay marked.
bool syscmd_options(std::u32string& arg, std::vector<CommandOption>& options) {
  size_t i = 0;
  while (i < arg.size()) {
    // A hyphen counts only at the start or after a blank, so a-b is left as text.
    if (arg[i] != U'-' || (i > 0 && !blank(arg[i - 1]))) {
      i++;
      continue;
    }
    size_t start = i, n = i + 1;
    while (n < arg.size() && !blank(arg[n]) && arg[n] != U'=') n++;
    std::u32string name = arg.substr(i + 1, n - i - 1);
    CommandOption* o = nullptr;
    for (CommandOption& c : options) {
      size_t len = std::strlen(c.name);
      if (len != name.size()) continue;
      bool same = true;
      // Names are compared character by character after folding, so -Force and -force both match
      // an option named "force".
      for (size_t k = 0; k < len; k++) same = same && fold(name[k]) == fold(char32_t(c.name[k]));
      if (same) o = &c;
    }
    if (!o) {
      // The message quotes the whole remainder after the hyphen, not just the option name.
      say("invalid option: -" + utf8(arg.substr(i + 1)));
      return false;
    }
    if (o->seen) {
      say(std::string("option has already been specified: ") + o->name);
      return false;
    }
    o->seen = true;
    bool has_value = n < arg.size() && arg[n] == U'=';
    if (o->kind == OPT_FLAG && has_value) {
      say(std::string("option does not take a parameter: ") + o->name);
      return false;
    }
    if (o->kind != OPT_FLAG && !has_value) {
      say(std::string("option requires a parameter: ") + o->name);
      return false;
    }
    size_t end = n;
    if (has_value) {
      size_t v = n + 1, e = v;
      std::u32string value;
      if (v < arg.size() && arg[v] == U'"') {
        // A quoted value runs to the next quote, with no doubling. Without a closing quote the
        // value is invalid.
        e = v + 1;
        while (e < arg.size() && arg[e] != U'"') value.push_back(arg[e++]);
        if (e == arg.size()) {
          say(std::string("invalid value for option: ") + o->name);
          return false;
        }
        e++;
      } else {
        while (e < arg.size() && !blank(arg[e])) value.push_back(arg[e++]);
      }
      if (o->kind == OPT_NUMBER) {
        std::string s = utf8(value);
        for (char& c : s)
          if (c == '\xaf') c = '-';
        // A leading APL high minus becomes an ASCII minus, so ¯2.5 parses as -2.5.
        if (value.size() && value[0] == U'¯') s = "-" + utf8(value.substr(1));
        char* stop = nullptr;
        errno = 0;
        double d = std::strtod(s.c_str(), &stop);
        // The whole value must parse and be finite, without range error: "3x" fails because stop
        // points at x, and 1e999 fails through errno.
        if (s.empty() || *stop || errno || !std::isfinite(d)) {
          say(std::string("invalid value for option: ") + o->name);
          return false;
        }
        o->number = d;
      } else {
        o->text = value;
      }
      end = e;
    }
    // Blanking keeps the positions of the remaining text, and scanning resumes after the value.
    for (size_t k = start; k < end; k++) arg[k] = U' ';
    i = end;
  }
  return true;
}

// ================================================================ top-level work

// Drops what a statement that was cut short left in the executor's
// registers: the state indicator keeps its frames, the registers are clear.
static void registers_clear() {
  // Clears every executor register root from RS_X_TOKSTR through RS_X_RESULT inclusive, then the
  // first 16 plain slots.
  for (int s = RS_X_TOKSTR; s <= RS_X_RESULT; s++) root_set(s, nullptr);
  std::memset(root_record->plain, 0, 16 * sizeof root_record->plain[0]);
}

// Never returns. fn is captured by value into the SessionUnwind, so the values it captured outlive
// the throwing frame and run after the registers are cleared.
template <class F> [[noreturn]] static void at_top_level(F fn) {
  throw SessionUnwind{[fn]() {
    registers_clear();
    fn();
  }};
}

// Runs ⎕LX as a line. An empty or all-blank ⎕LX does nothing, and a tokenising fault is reported
// instead of executed.
void syscmd_run_lx() {
  std::u32string lx;
  {
    LocalRoot v(sysvar_ref(SV_LX), true);
    lx = text_of(v.p());
  }
  if (std::all_of(lx.begin(), lx.end(), blank)) return;
  LocalRoot tokstr(nullptr, true), names(nullptr, true);
  ScanResult r = tokenise_line(lx.data(), lx.size(), names, tokstr);
  if (const char* m = scan_status_message(r.status)) {
    say(m);
    return;
  }
  exec_line(tokstr.p(), names.p());
}

// Prints the quoted name, then "saved", then the time as ws_time_text formats it.
static void saved_line(const std::u32string& name, std::time_t t) {
  say(utf8(syscmd_quote_name(name)) + " saved " + ws_time_text(t));
}

// Installs a read image as the active workspace. The saved time is taken from the image before
// ws_install runs. On success ⎕WSID becomes id, the saved line is printed, and ⎕LX runs only when
// run_lx is true.
void syscmd_install(WsImage& img, const std::u32string& id, bool run_lx) {
  std::time_t t = img.saved;
  // Files tied belong to the workspace being replaced.
  qfile_untie_all();
  qnfiles_untie_all();
  if (int c = ws_install(img)) {
    // The workspace is clear now: the file was read into it before it failed.
    ns_after_load();
    // For the not-a-workspace code, the message is prefixed with the quoted id; other codes print
    // their message alone.
    say(c == ws_code(WSE_NOT_A_WS) ? utf8(syscmd_quote_name(id)) + ws_message(c) : std::string(ws_message(c)));
    return;
  }
  ns_after_load();
  wsid_set(id);
  saved_line(id, t);
  if (run_lx) syscmd_run_lx();
}

// Reads a workspace for loading or copying and says why when it cannot.
static bool read_for(const std::u32string& name, WsTarget target, WsImage& img, std::string* path) {
  std::string n = utf8(name);
  *path = ws_find(n);
  if (path->empty()) {
    say("ws not found");
    return false;
  }
  // Not-found, not-a-workspace and any other nonzero code each get their own report; zero means
  // img is filled.
  int c = ws_read(*path, target, img);
  if (c == ws_code(WSE_NOT_FOUND)) {
    say("ws not found");
    return false;
  }
  if (c == ws_code(WSE_NOT_A_WS)) {
    say(utf8(syscmd_quote_name(u32(*path))) + ws_message(c));
    return false;
  }
  if (c) {
    say(ws_message(c));
    return false;
  }
  return true;
}

// Empty names pass, so callers decide what an empty name means. Names of 260 code points or more
// are refused.
static std::optional<std::u32string> name_or_complain(std::u32string_view args) {
  std::optional<std::u32string> n = syscmd_name_arg(args);
  if (!n) {
    say("unacceptable char");
    return std::nullopt;
  }
  if (n->size() >= 260) {
    say("name too long");
    return std::nullopt;
  }
  return n;
}

// ================================================================ the commands

static void cmd_clear(std::u32string_view) {
  // Deferred to top level, so the clear happens only after the running statement has unwound.
  at_top_level([] {
    clear_workspace();
    ns_after_load();
    say("clear ws");
  });
}

// Also handles )XLOAD, through the handlers table. An empty name is "ws not found". The image is
// read before unwinding and held by a shared_ptr so the deferred lambda can own it. The workspace
// id becomes the path that was found, not the typed name.
static void load(std::u32string_view args) {
  std::optional<std::u32string> n = name_or_complain(args);
  if (!n) return;
  if (n->empty()) {
    say("ws not found");
    return;
  }
  auto img = std::make_shared<WsImage>();
  std::string path;
  if (!read_for(*n, WT_MAIN, *img, &path)) return;
  std::u32string id = u32(path);
  at_top_level([img, id] { syscmd_install(*img, id, true); });
}

static void cmd_load(std::u32string_view args) { load(args); }

// Writes the workspace to name. ⎕WSID is changed only when the name was typed. The reported time
// is the file's modification time, or the current time if stat fails.
static void save_as(const std::u32string& name, bool given) {
  std::string path = utf8(name);
  int c = ws_save(path);
  if (c) {
    if (ws_entry(c) == WSE_CANT_CREATE)
      say("Can't create " + utf8(syscmd_quote_name(name)));
    else
      say(ws_message(c));
    return;
  }
  if (given) wsid_set(name);
  struct stat st;
  std::time_t t = ::stat(path.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
  saved_line(name, t);
}

// Compares device and inode, so two spellings of one file match; false if either path cannot be
// stat'ed.
static bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// With no name, saves under the current ⎕WSID unless it is "CLEAR WS" or empty. With a name, an
// extension is added first. For example, with ⎕WSID a.vws, ")SAVE b" is refused if b.vws already
// exists and is not the same file as a.vws. Returns whether a save was attempted.
static bool save_command(std::u32string_view args) {
  std::optional<std::u32string> n = name_or_complain(args);
  if (!n) return false;
  std::u32string current = wsid();
  if (n->empty()) {
    if (current == U"CLEAR WS" || current.empty()) {
      say("Not saved, this ws is " + utf8(current));
      return false;
    }
    save_as(current, false);
    return true;
  }
  std::u32string name = u32(ws_with_extension(utf8(*n)));
  std::string path = utf8(name);
  struct stat st;
  // Another workspace's file is not overwritten by a name given here.
  if (::stat(path.c_str(), &st) == 0 && !same_file(path, utf8(current))) {
    say("Not saved, this ws is " + utf8(current));
    return false;
  }
  save_as(name, true);
  return true;
}

static void cmd_save(std::u32string_view args) { save_command(args); }

// ⎕WSID is set to CONTINUE before saving, so it stays changed even when the save fails. The
// session ends only after a successful save.
static void cmd_continue(std::u32string_view) {
  wsid_set(U"CONTINUE");
  std::u32string name = wsid();
  int c = ws_save(utf8(name));
  if (c) {
    say(ws_message(c));
    return;
  }
  struct stat st;
  saved_line(name, ::stat(utf8(name).c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr));
  session_off();
}

// The first token is the workspace name, and the remaining blank-separated tokens are the names to
// copy. protect is passed to ws_copy unchanged: it is true for )PCOPY.
static void copy_command(std::u32string_view args, bool protect) {
  std::u32string a(args);
  size_t i = 0;
  while (i < a.size() && blank(a[i])) i++;
  size_t j = i;
  if (j < a.size() && a[j] == U'"') {
    j++;
    while (j < a.size() && !(a[j] == U'"' && (j + 1 == a.size() || a[j + 1] != U'"'))) j += a[j] == U'"' ? 2 : 1;
    if (j < a.size()) j++;
  } else {
    while (j < a.size() && !blank(a[j])) j++;
  }
  std::optional<std::u32string> n = name_or_complain(a.substr(i, j - i));
  if (!n) return;
  if (n->empty()) {
    say("ws not found");
    return;
  }
  std::vector<std::u32string> names;
  for (size_t k = j; k < a.size();) {
    while (k < a.size() && blank(a[k])) k++;
    size_t e = k;
    while (e < a.size() && !blank(a[e])) e++;
    if (e > k) names.push_back(a.substr(k, e - k));
    k = e;
  }
  WsImage img;
  std::string path;
  if (!read_for(*n, WT_COPY, img, &path)) return;
  // The outcome carries an error code, the source's saved time, and the lists of names not found
  // and not copied, each reported on its own line.
  WsCopyOutcome out = ws_copy(img, names, protect);
  if (out.code) {
    say(ws_message(out.code));
    return;
  }
  say(utf8(syscmd_quote_name(u32(path))) + " saved " + ws_time_text(out.saved));
  if (!out.not_found.empty()) {
    std::string line = "not found";
    for (const std::u32string& s : out.not_found) line += " " + utf8(s);
    say(line);
  }
  if (!out.not_copied.empty()) {
    std::string line = "not copied";
    for (const std::u32string& s : out.not_copied) line += " " + utf8(s);
    say(line);
  }
}

static void cmd_copy(std::u32string_view args) { copy_command(args, false); }
static void cmd_pcopy(std::u32string_view args) { copy_command(args, true); }

// The namespace that ")CS -" returns to; it starts at the root path "#".
static std::u32string previous_ns = U"#";

// An empty name goes to the root, and "-" goes to the previous namespace. Missing or special
// namespaces are refused. previous_ns is updated only after a successful switch, so ")CS -" twice
// toggles between two namespaces.
static void cmd_cs(std::u32string_view args) {
  std::optional<std::u32string> n = syscmd_name_arg(args);
  if (!n) {
    say("unacceptable char");
    return;
  }
  std::u32string here = ns_path(sym_current_ns());
  Pocket* target;
  if (n->empty()) {
    target = ns_root();
  } else {
    std::u32string path = *n == U"-" ? previous_ns : *n;
    target = ns_walk(path, false);
    if (!target || (ns_flags(target) & NSF_SPECIAL)) {
      say("Namespace does not exist");
      return;
    }
  }
  sym_set_current_ns(target);
  previous_ns = here;
  say(utf8(ns_path(sym_current_ns())));
}

// With no name, reports the current namespace; an existing namespace path is reported as it is.
// Otherwise the last segment is checked in its holder, and a defined name of any class there
// blocks creation. ns_walk with true then creates the path, and a null result is also reported as
// a name clash.
static void cmd_ns(std::u32string_view args) {
  std::optional<std::u32string> n = syscmd_name_arg(args);
  if (!n) {
    say("unacceptable char");
    return;
  }
  if (n->empty()) {
    say(utf8(ns_path(sym_current_ns())));
    return;
  }
  Pocket* existing = ns_walk(*n, false);
  Pocket* holder = nullptr;
  std::u32string last;
  if (!existing && ns_split_name(*n, &holder, &last) && sym_valid_name(last.data(), last.size())) {
    Pocket* s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
    if (s && sym_class(s) != NC_UNDEFINED) {
      say("Name already exists");
      return;
    }
  }
  if (existing) {
    say(utf8(ns_path(existing)));
    return;
  }
  Pocket* made = ns_walk(*n, true);
  if (!made) {
    say("Name already exists");
    return;
  }
  say(utf8(ns_path(made)));
}

// An empty name is treated as not found. When several files match, they are listed with their
// times and none is deleted. After a successful unlink, the current time is printed.
static void cmd_drop(std::u32string_view args) {
  std::optional<std::u32string> n = name_or_complain(args);
  if (!n) return;
  std::vector<std::string> found = n->empty() ? std::vector<std::string>{} : ws_find_all(utf8(*n));
  if (found.empty()) {
    say("ws not found");
    return;
  }
  if (found.size() > 1) {
    say("Multiple possibilities:");
    for (const std::string& p : found) {
      struct stat st;
      std::time_t t = ::stat(p.c_str(), &st) == 0 ? st.st_mtime : 0;
      say("  " + p + " " + ws_time_text(t));
    }
    return;
  }
  if (::unlink(found[0].c_str()) != 0) {
    say(std::string("Can't drop ") + found[0] + ": " + std::strerror(errno));
    return;
  }
  say(ws_time_text(std::time(nullptr)));
}

static void cmd_ed(std::u32string_view) { say(")ED needs a session"); }
static void cmd_nothing(std::u32string_view) {}
static void cmd_read(std::u32string_view) { say("Incorrect command"); }

// Each blank-separated name is looked up separately, and failures are reported per name without
// stopping the rest. Names starting with ⎕ are never looked up, so they always report "not found".
static void cmd_erase(std::u32string_view args) {
  std::u32string a(args);
  for (size_t k = 0; k < a.size();) {
    while (k < a.size() && blank(a[k])) k++;
    size_t e = k;
    while (e < a.size() && !blank(a[e])) e++;
    if (e == k) break;
    std::u32string name = a.substr(k, e - k);
    k = e;
    Pocket* holder = nullptr;
    std::u32string last;
    Pocket* s = nullptr;
    if (name[0] != U'⎕' && ns_split_name(name, &holder, &last) && sym_valid_name(last.data(), last.size()))
      s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
    if (!s || sym_class(s) == NC_UNDEFINED) {
      say("not found " + utf8(name));
      continue;
    }
    LocalRoot rs(s);
    if (!sym_expunge(rs.p())) say("not erased " + utf8(name));
  }
}

// Names written one after another, wrapping at the print width.
static void list_names(const std::vector<std::u32string>& names) {
  int64_t width = sysvar_int(SV_PW);
  std::string line;
  size_t cols = 0;
  for (const std::u32string& n : names) {
    size_t w = n.size();
    // With ⎕PW 10, "ab cd" (5 columns) plus "efgh" needs 5+1+4=10, which fits. A name wider than
    // the width still goes out, alone on its line.
    if (cols && cols + 1 + w > size_t(width)) {
      say(line);
      line.clear();
      cols = 0;
    }
    if (cols) {
      line += ' ';
      cols++;
    }
    line += utf8(n);
    cols += w;
  }
  if (cols) say(line);
}

// Walks the current namespace in sym_first/sym_next order, without sorting, skipping constants and
// other classes. The first character of the argument is a lower bound, so ")FNS C" lists names
// starting with C or later. classes_only keeps namespaces whose body carries NSF_CLASS.
static void list_class(std::u32string_view args, uint32_t cls, bool classes_only) {
  std::optional<std::u32string> from = syscmd_name_arg(args);
  char32_t first = from && !from->empty() ? (*from)[0] : 0;
  std::vector<std::u32string> names;
  for (Pocket* s = sym_first(sym_current_ns()); s; s = sym_next(s)) {
    if (sym_is_constant(s) || sym_class(s) != cls) continue;
    if (classes_only) {
      Pocket* b = ns_body(sym_value(s));
      if (!b || !(ns_flags(b) & NSF_CLASS)) continue;
    }
    std::u32string t = sym_text(s);
    if (t.empty() || t[0] < first) continue;
    names.push_back(t);
  }
  list_names(names);
}

static void cmd_fns(std::u32string_view a) { list_class(a, NC_FUNCTION, false); }
static void cmd_ops(std::u32string_view a) { list_class(a, NC_OPERATOR, false); }
static void cmd_vars(std::u32string_view a) { list_class(a, NC_VARIABLE, false); }
static void cmd_obs(std::u32string_view a) { list_class(a, NC_NAMESPACE, false); }
static void cmd_classes(std::u32string_view a) { list_class(a, NC_NAMESPACE, true); }

// Lists workspaces in the given directory, or in each directory of the colon-separated WSPATH
// (default "."). Extensions come from WSEXT (default ".vws:", giving just ".vws"). Only regular
// files whose names are longer than a wanted extension and end in it are listed, sorted, with the
// extension removed. A heading naming the directory appears only when there are several.
static void cmd_lib(std::u32string_view args) {
  std::optional<std::u32string> n = syscmd_name_arg(args);
  if (!n) {
    say("unacceptable char");
    return;
  }
  std::vector<std::string> dirs;
  if (!n->empty()) {
    dirs.push_back(utf8(*n));
  } else {
    std::string list = param_get("WSPATH").value_or(".");
    size_t from = 0;
    for (;;) {
      size_t to = list.find(':', from);
      std::string d = list.substr(from, to == std::string::npos ? std::string::npos : to - from);
      if (!d.empty()) dirs.push_back(d);
      if (to == std::string::npos) break;
      from = to + 1;
    }
  }
  std::string exts = param_get("WSEXT").value_or(".vws:");
  std::vector<std::string> wanted;
  for (size_t from = 0;;) {
    size_t to = exts.find(':', from);
    std::string e = exts.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (!e.empty()) wanted.push_back(e);
    if (to == std::string::npos) break;
    from = to + 1;
  }
  std::vector<std::string> seen;
  for (std::string d : dirs) {
    // At most 100 distinct directories are scanned.
    if (seen.size() >= 100) break;
    std::string key = d;
    // The duplicate key uppercases and turns / into \, so "./ws" and "./WS" count as one
    // directory.
    for (char& c : key) c = c == '/' ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    DIR* dp = ::opendir(d.c_str());
    if (!dp) continue;
    std::vector<std::u32string> names;
    while (dirent* e = ::readdir(dp)) {
      std::string f = e->d_name;
      struct stat st;
      if (::stat((d + "/" + f).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      for (const std::string& x : wanted)
        if (f.size() > x.size() && f.compare(f.size() - x.size(), x.size(), x) == 0)
          names.push_back(u32(f.substr(0, f.size() - x.size())));
    }
    ::closedir(dp);
    std::sort(names.begin(), names.end());
    if (dirs.size() > 1) say(d);
    list_names(names);
  }
}

// Also serves )SIC. At top level, after the registers are cleared, it calls si_cut_back with null.
static void cmd_reset(std::u32string_view) {
  at_top_level([] { si_cut_back(nullptr); });
}

// Only thread 0 exists. A number that parses fully in base 10 is answered "was 0" if it is 0 and
// refused otherwise; any other text is an unacceptable char.
static void cmd_tid(std::u32string_view args) {
  std::optional<std::u32string> n = syscmd_name_arg(args);
  if (!n || n->empty()) {
    say("is 0");
    return;
  }
  std::string s = utf8(*n);
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end || s.empty()) {
    say("unacceptable char");
    return;
  }
  say(v == 0 ? "was 0" : "Can't switch, this thread is 0");
}

// With no name, reports the current id. Names over 260 code points are refused, and an AplError
// raised while setting is also reported as "name too long".
static void cmd_wsid(std::u32string_view args) {
  std::optional<std::u32string> n = syscmd_name_arg(args);
  if (!n) {
    say("unacceptable char");
    return;
  }
  std::u32string was = wsid();
  if (n->empty()) {
    say("is " + utf8(was));
    return;
  }
  if (n->size() > 260) {
    say("name too long");
    return;
  }
  try {
    wsid_set(*n);
  } catch (const AplError&) {
    say("name too long");
    return;
  }
  say("was " + utf8(was));
}

// ================================================================ dispatch

static CommandFn handlers[SYSCMD_COUNT] = {
    cmd_clear, nullptr, cmd_continue, cmd_copy, cmd_cs, cmd_drop, cmd_ed, cmd_erase, cmd_nothing,
    cmd_fns, cmd_lib, cmd_load, cmd_nothing, cmd_ns, cmd_obs, cmd_obs, nullptr, cmd_ops, cmd_pcopy,
    cmd_nothing, cmd_read, cmd_reset, cmd_save, nullptr, nullptr, nullptr, cmd_nothing, cmd_tid,
    cmd_vars, cmd_wsid, cmd_load, cmd_classes, cmd_reset};

// The check runs on each call, not at registration, so syscmd_restrict also affects commands
// already registered.
template <int I> static void restricted_call(std::u32string_view args) {
  if (!syscmd_allowed(I)) {
    say("Incorrect command");
    return;
  }
  handlers[I](args);
}

// Registers each index whose handler is non-null; CMD, OFF, SH, SI and SINL have null entries here
// and are not registered by this call.
template <int... I> static void register_all(std::integer_sequence<int, I...>) {
  ((handlers[I] ? session_command_add(syscmd_names[I], restricted_call<I>) : void()), ...);
}

// ================================================================ start

void syscmd_load_first() {
  // An empty startup name leaves the session as it is.
  std::string name = startup_ws_name;
  if (name.empty()) return;
  // A workspace that does not exist leaves the session in a clear one.
  std::string path = ws_find(name);
  if (path.empty()) return;
  WsImage img;
  int c = ws_read(path, WT_MAIN, img);
  if (c) {
    // Here the not-a-workspace message is prefixed with the raw path, not a quoted name.
    if (c == ws_code(WSE_NOT_A_WS))
      say(path + ws_message(c));
    else
      say(c == ws_code(WSE_NOT_FOUND) ? "ws not found" : ws_message(c));
    return;
  }
  try {
    // ⎕LX is skipped when the FXQLX startup flag is set. An AplError raised during install is
    // printed by number rather than propagated.
    syscmd_install(img, u32(path), !startup_flags.FXQLX);
  } catch (const AplError& e) {
    say(error_message(e.en));
  }
}


// ================================================================ the option parser as a service

// 2329⌶ text names: the options of a command's argument, as the commands
// read them. Each name is a flag, or ends in "=" for an option that takes a
// text, or in "#" for one that takes a number. The result: the argument
// without its options (trimmed), then one value per name: 0 or 1 for a
// flag, the text or number given, or ⍬ for an option not given. A fault in
// the options is DOMAIN ERROR with the command's own message.
static Pocket* option_service(Pocket*, Pocket* w_in) {
  // Checks the right argument in order: not nested gives DOMAIN ERROR, rank other than 1 gives
  // RANK ERROR, and length other than 2 gives LENGTH ERROR.
  LocalRoot w(w_in);
  auto is_text = [](Pocket* p) {
    return is_array(p) && kind_of(p) == KIND_SIMPLE && rank_of(p) <= 1 &&
           (count_of(p) == 0 || (eltype_desc[eltype_of(p)].flags & EF_CHAR));
  };
  if (!is_array(w.p()) || kind_of(w.p()) != KIND_NESTED) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) != 1) raise_error(RANK_ERROR);
  if (count_of(w.p()) != 2) raise_error(LENGTH_ERROR);
  Pocket* arg = pk(slots_of(w.p())[0]);
  Pocket* names = pk(slots_of(w.p())[1]);
  if (!is_text(arg)) raise_error(DOMAIN_ERROR);
  std::u32string text = text_of(arg);
  std::vector<std::u32string> given;
  // The names may be one text vector, taken as a single name, or a nested vector of texts.
  if (is_text(names)) {
    given.push_back(text_of(names));
  } else {
    if (!is_array(names) || kind_of(names) != KIND_NESTED || rank_of(names) != 1) raise_error(DOMAIN_ERROR);
    for (uint32_t i = 0; i < count_of(names); i++) {
      Pocket* n = pk(slots_of(names)[i]);
      if (!is_text(n)) raise_error(DOMAIN_ERROR);
      given.push_back(text_of(n));
    }
  }
  std::vector<std::string> spelling(given.size());
  std::vector<CommandOption> options;
  for (size_t i = 0; i < given.size(); i++) {
    std::u32string n = given[i];
    OptionKind kind = OPT_FLAG;
    // A trailing "=" marks a text option and "#" a number option, and the marker is removed before
    // the name is checked.
    if (!n.empty() && (n.back() == U'=' || n.back() == U'#')) {
      kind = n.back() == U'=' ? OPT_TEXT : OPT_NUMBER;
      n.pop_back();
    }
    if (n.empty()) raise_error(DOMAIN_ERROR);
    for (char32_t c : n)
      if (c <= U' ' || c == U'=' || c > 0x7E) raise_error(DOMAIN_ERROR);
    spelling[i].assign(n.begin(), n.end());
    CommandOption o{nullptr, kind, false, 0, U""};
    options.push_back(o);
  }
  // Names point into spelling, which is sized before the loop and never resized, so the pointers
  // stay valid while syscmd_options runs.
  for (size_t i = 0; i < options.size(); i++) options[i].name = spelling[i].c_str();
  std::string message;
  // Routes say into message for the parse, and restores normal printing on both the normal and the
  // exception path.
  option_message = &message;
  bool ok;
  try {
    ok = syscmd_options(text, options);
  } catch (...) {
    option_message = nullptr;
    throw;
  }
  option_message = nullptr;
  // A parse fault becomes DOMAIN ERROR whose text is the parser's last message.
  if (!ok) raise_error(DOMAIN_ERROR, 37, {message});   // "%ls"
  // What the options leave, its runs of blanks made one.
  std::u32string rest;
  // Only spaces are collapsed, and leading ones dropped: "  a   b " gives "a b", while tabs are
  // kept.
  for (char32_t c : text)
    if (c != U' ' || (!rest.empty() && rest.back() != U' ')) rest.push_back(c);
  if (!rest.empty() && rest.back() == U' ') rest.pop_back();
  LocalRoot z(new_vector(nested, 2), true);
  slots_of(z.p())[0] = addr_of(text_vector(rest));
  LocalRoot values(new_vector(nested, uint32_t(options.size())), true);
  for (size_t i = 0; i < options.size(); i++) {
    const CommandOption& o = options[i];
    // A flag gives 0 or 1. An option not given yields the shared empty numeric with an extra
    // reference. A whole number under 2e9 in magnitude becomes an integer (3.0 gives 3), and
    // others stay floats (2.5).
    Pocket* v;
    if (o.kind == OPT_FLAG) v = make_int_scalar(o.seen);
    else if (!o.seen) {
      v = perm_empty_num();
      take_ref(v);
    }
    else if (o.kind == OPT_TEXT) v = text_vector(o.text);
    else v = std::isfinite(o.number) && o.number == std::nearbyint(o.number) && std::fabs(o.number) < 2e9
                 ? make_int_scalar(int64_t(o.number))
                 : make_float_scalar(o.number);
    slots_of(values.p())[i] = addr_of(v);
  }
  // With no names, the second item is the empty numeric vector rather than an empty nested vector.
  if (options.empty()) {
    release(values.give());
    values.set(perm_empty_num());
    take_ref(values.p());
  }
  slots_of(z.p())[1] = addr_of(values.give());
  return z.give();
}

// Call once: it registers the permitted commands and installs option_service as monadic 2329⌶.
void syscmd_register() {
  register_all(std::make_integer_sequence<int, SYSCMD_COUNT>{});
  ibeam_set(2329, IBV_MONADIC, option_service);
}
