/*
 * Implements the line editor for traditional functions that the session opens on ∇. It parses the
 * opening line, loads an existing function's lines (or a new header) into a label-ordered map,
 * then reads lines until a closing ∇ fixes the definition or input ends. Labels are fixed-point
 * integers scaled by LABEL_ONE, so fractional labels such as [2.05] sort between whole ones;
 * deledit_label_text, _prefix and _advance print them and step to the next. Each typed line goes
 * through line_run, which parses bracketed commands, runs the last with command_run and stores any
 * remaining text via store_line. Character editing alternates held lines and control lines applied
 * by deledit_char_edit, and ⎕PP and ⎕PW are changed only while the editor runs.
 */
#include "deledit.h"

#include <map>
#include <vector>

#include "aplfun.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "sesloop.h"
#include "stack.h"
#include "symbol.h"
#include "sysvar.h"

// ================================================================ labels

std::u32string deledit_label_text(EditLabel l) {
  // The whole part is printed when nonzero or when the label is exactly 0, so label 0 gives "0"
  // and a label below one gives text starting with "."; e.g. with LABEL_ONE 10000, 20500 gives
  // "2.05".
  uint32_t whole = l / LABEL_ONE, frac = l % LABEL_ONE;
  std::u32string out;
  if (whole || !frac)
    for (char c : std::to_string(whole)) out.push_back(char32_t(c));
  if (frac) {
    // Adding LABEL_ONE and dropping its leading 1 zero-pads the fraction to the width of LABEL_ONE
    // less one, so 500 becomes "0500", then trailing zeros are removed to give "05".
    std::string digits = std::to_string(frac + LABEL_ONE).substr(1);
    while (digits.back() == '0') digits.pop_back();
    out.push_back(U'.');
    for (char c : digits) out.push_back(char32_t(c));
  }
  return out;
}

std::u32string deledit_label_prefix(EditLabel l) {
  std::u32string t = deledit_label_text(l);
  std::u32string out = U"[" + t + U"]";
  // Pads the bracketed label to a fixed column, 5 characters for texts up to three long ("[2]  ")
  // and 12 otherwise, so typed text lines up after the prompt.
  out.resize(t.size() <= 3 ? 5 : 12, U' ');
  return out;
}

// Steps by the place value of the last nonzero fraction digit, or by one whole line for an integer
// label: 20500 has two trailing zeros, so the unit is 100 and the result 20600, [2.05] to [2.06];
// 20000 gives 30000.
EditLabel deledit_label_advance(EditLabel l) {
  uint32_t unit = LABEL_ONE;
  if (l % LABEL_ONE) {
    unit = 1;
    while (l % (unit * 10) == 0) unit *= 10;
  }
  return l + unit;
}

// ================================================================ commands

static bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
static bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

constexpr char32_t QUAD = U'\u2395';
constexpr char32_t DELTA = U'\u2206';
constexpr char32_t DEL = U'\u2207';

// *at indexes the opening '['. On success *at moves past ']'; on failure it is left unchanged.
// When no count is typed, m keeps the EditCommand default, which command_run treats as absent when
// negative.
bool deledit_command_parse(std::u32string_view t, size_t* at, EditCommand* c) {
  *c = EditCommand{};
  size_t i = *at + 1;
  auto more = [&] { return i < t.size(); };
  if (more() && t[i] == DELTA) {
    c->del = true;
    i++;
  } else if (more() && t[i] == QUAD) {
    c->display = true;
    i++;
    // [⎕] lists the whole definition: the label stays 0 and nothing else is parsed.
    if (more() && t[i] == U']') {
      *at = i + 1;
      return true;
    }
  }
  // The label: at most four integer digits after leading zeros, and at most
  // four significant fraction digits.
  while (more() && t[i] == U'0') i++;
  uint32_t whole = 0, digits = 0;
  for (; more() && is_digit(t[i]); i++) {
    // Leading zeros were skipped above, so [00012] is accepted but [12345] fails.
    if (++digits > 4) return false;
    whole = whole * 10 + uint32_t(t[i] - U'0');
  }
  uint32_t frac = 0;
  if (more() && t[i] == U'.') {
    std::u32string fd;
    for (i++; more() && is_digit(t[i]); i++) fd.push_back(t[i]);
    while (!fd.empty() && fd.back() == U'0') fd.pop_back();
    if (fd.size() > 4) return false;
    fd.resize(4, U'0');
    for (char32_t d : fd) frac = frac * 10 + uint32_t(d - U'0');
  }
  c->label = whole * LABEL_ONE + frac;
  if (more() && t[i] == DELTA) {
    c->del = true;
    i++;
  } else if (more() && t[i] == QUAD) {
    c->edit = true;
    i++;
  }
  if (more() && is_digit(t[i])) {
    uint32_t m = 0;
    for (; more() && is_digit(t[i]); i++) {
      m = m * 10 + uint32_t(t[i] - U'0');
      // Checked inside the loop so a long digit run fails before m can overflow.
      if (m >= 256) return false;
    }
    c->m = int32_t(m);
  }
  if (!more() || t[i] != U']') return false;
  *at = i + 1;
  return true;
}

// ================================================================ character editing

bool deledit_char_edit(std::u32string_view listed, std::u32string_view control, uint32_t width, CharEdit* out) {
  *out = CharEdit{};
  std::u32string r;
  size_t first_insert = std::u32string::npos;
  bool inserted_blanks = false;
  uint32_t limit = width;
  size_t j = 0;
  for (; j < control.size(); j++) {
    char32_t ch = control[j];
    if (ch == U',' || ch == U'.') {
      // A '.' with no blanks inserted before it lets the result grow to 255 rather than width.
      if (ch == U'.' && !inserted_blanks) limit = 255;
      std::u32string_view text = control.substr(j + 1);
      std::u32string_view tail = j < listed.size() ? listed.substr(j) : std::u32string_view();
      // The inserted text is dropped, keeping only the tail, when it would push the line past 254
      // characters.
      if (r.size() + text.size() + tail.size() <= 254) r += text;
      r += tail;
      // ',' asks for another control line, starting under column j of the new line.
      out->more = ch == U',';
      out->next_column = j;
      break;
    }
    bool have = j < listed.size();
    uint32_t blanks = 0;
    if (is_digit(ch)) {
      blanks = uint32_t(ch - U'0');
    } else if ((ch >= U'A' && ch <= U'Z') || (ch >= U'a' && ch <= U'z')) {
      blanks = 5 * (uint32_t(ch >= U'a' ? ch - U'a' : ch - U'A') + 1);
    }
    // A '0' inserts nothing but still counts as a blank insertion for the '.' limit; only a
    // nonzero insertion fixes the cursor position.
    if (is_digit(ch) || blanks) {
      inserted_blanks = true;
      if (blanks && first_insert == std::u32string::npos) first_insert = r.size();
      r.append(blanks, U' ');
    }
    if (ch == U'/') continue;
    if (have) r.push_back(listed[j]);
  }
  // A control line shorter than the listed line keeps the remaining characters unchanged.
  if (j == control.size() && j < listed.size()) r += listed.substr(j);
  // Trailing blanks are trimmed, but the first inserted blank is kept when it ends the line, so
  // the cursor has a place to type.
  while (!r.empty() && is_blank(r.back()) && (first_insert == std::u32string::npos || r.size() > first_insert + 1))
    r.pop_back();
  if (r.size() > limit) return false;
  // The cursor goes to the first inserted blank, or to the end when nothing was inserted.
  out->cursor = first_insert == std::u32string::npos ? r.size() : first_insert;
  out->line = std::move(r);
  return true;
}

// ================================================================ the editor

namespace {

// Lock bit 1 of ⎕LOCK (bit 24 of a function's type word): not displayable.
constexpr uint32_t FN_LOCK_DISPLAY = 1u << 24;

// Slot 0 of a traditional-function frame holds the function it runs.
Pocket* frame_function(Pocket* f) {
  Addr a = frame_slots(f)[0];
  return is_pocket_ref(a) && aplfun_is(pk(a)) ? pk(a) : nullptr;
}

bool is_tradfn_frame(Pocket* f) {
  uint32_t t = frame_tag_of(f);
  return t == FR_TRADFN || t == FR_TRADFN_SUSPENDED;
}

void say(const char* text) {
  session_end_line();
  session_print_line(text);
}

// State of one editing session; current is the label the next plain line is stored under and width
// the capped ⎕PW.
struct Editor {
  std::map<EditLabel, std::u32string> lines;   // label → canonical text
  EditLabel current = 0;
  uint32_t width = 0;
  // What the editor puts into the input line for the next read: a line to
  // edit (not a prompt), or a control line's positioning blanks.
  std::u32string held;
  size_t held_cursor = 0;
  HeldKind held_kind = HELD_EDIT;
  bool held_control = false;    // the next line is a control line
  std::u32string control_line;  // the line being character edited
  // Label of control_line, recorded when character editing starts.
  EditLabel control_label = 0;
  // Set once a closing ∇ fixes the definition; ends editor_run's loop.
  bool done = false;
};

std::u32string entry_text(EditLabel l, const std::u32string& text) { return deledit_label_prefix(l) + text; }

// Lists the lines from..to (inclusive); false when an interrupt stopped it.
bool list_lines(Editor& ed, EditLabel from, EditLabel to, EditLabel* last) {
  // any stays false for an empty range, so an empty range also returns false and leaves *last
  // unchanged.
  bool any = false;
  for (auto it = ed.lines.lower_bound(from); it != ed.lines.end() && it->first <= to; ++it) {
    // The flags are checked and cleared before each line, so an interrupt stops a long listing
    // with "..." instead of raising an error.
    if (interrupt_pending || exec_weak_interrupt) {
      interrupt_pending = false;
      exec_weak_interrupt = false;
      say("...");
      return false;
    }
    session_end_line();
    session_print_line(session_utf8_encode(entry_text(it->first, it->second)));
    *last = it->first;
    any = true;
  }
  return any;
}

// Why a text cannot be a function line: a message, or null. On success
// *canon is its canonical form and *warnings the tokeniser's warnings.
const char* line_scan(std::u32string_view text, std::u32string* canon, uint32_t* warnings) {
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult r;
  try {
    r = tokenise_line(text.data(), text.size(), names, tokens);
  } catch (const AplError& e) {
    // Workspace-full and errors numbered 1000 or more propagate; any other tokeniser error makes
    // the line a defn error.
    if (e.en == WS_FULL || e.en >= 1000) throw;
    return "defn error";
  }
  if (const char* m = scan_status_message(r.status)) return m;
  *warnings = r.warnings;
  *canon = detokenise_text(tokens.p(), names.p());
  return nullptr;
}

// Stores a typed line under the current label; false when it was rejected.
bool store_line(Editor& ed, std::u32string_view text) {
  std::u32string canon;
  uint32_t warnings = 0;
  if (const char* m = line_scan(text, &canon, &warnings)) {
    say(m);
    return false;
  }
  if (ed.current == 0) {
    HeaderInfo h;
    if (!aplfun_header_info(canon, &h)) {
      say("defn error");
      return false;
    }
    if (h.duplicate) say("warning duplicate name");
  }
  if (warnings & SW_PARENS) say("warning unmatched parentheses");
  if (warnings & SW_BRACKETS) say("warning unmatched brackets");
  // Replaces any line already under this label, then steps current so the next plain line follows
  // it.
  ed.lines[ed.current] = canon;
  ed.current = deledit_label_advance(ed.current);
  return true;
}

// Fixes the definition; false when the editor stays open.
bool fix(Editor& ed) {
  std::vector<std::u32string> text;
  std::vector<EditLabel> labels;
  for (const auto& [l, t] : ed.lines) {
    text.push_back(t);
    labels.push_back(l);
  }
  if (text.empty() || labels[0] != 0) {
    say("defn error");
    return false;
  }
  for (const std::u32string& t : text) {
    std::u32string canon;
    uint32_t w;
    const char* m = line_scan(t, &canon, &w);
    // Of the tokeniser's messages only "too many names" keeps the editor open here; other bad
    // lines are left to aplfun_fix.
    if (m && std::string(m) == "too many names") {
      say(m);
      return false;
    }
  }
  HeaderInfo h;
  aplfun_header_info(text[0], &h);
  std::vector<std::u32string> seen;
  bool duplicate_label = false;
  // A label matching header names warns once per match, while a repeated label only sets a flag
  // reported after a successful fix.
  for (size_t i = 1; i < text.size(); i++) {
    std::u32string label = aplfun_label_name(text[i]);
    if (label.empty()) continue;
    for (const std::u32string& n : h.names)
      if (n == label) say("warning label name present in line 0");
    for (const std::u32string& n : seen)
      if (n == label) duplicate_label = true;
    seen.push_back(label);
  }
  FixOutcome o = aplfun_fix(text);
  if (o.status != FIX_OK) {
    say("defn error");
    return false;
  }
  if (duplicate_label) say("warning duplicate label");
  return true;
}

// Carries out the last command of a line.
void command_run(Editor& ed, const EditCommand& c) {
  // Every command moves the current label, so a bare [n] only repositions where the next line is
  // stored.
  ed.current = c.label;
  EditLabel last = 0;
  if (c.display) {
    // After a listing the next line goes after the last one shown; an interrupted or empty listing
    // leaves current at the command's label.
    if (list_lines(ed, c.label, ~0u, &last)) ed.current = deledit_label_advance(last);
    return;
  }
  if (c.del) {
    int32_t count = c.m < 0 ? 1 : c.m;
    for (int32_t k = 0; k < count; k++) {
      if (ed.current == 0) break;
      ed.lines.erase(ed.current);
      if (c.m >= 0) ed.current = deledit_label_advance(ed.current);
    }
    return;
  }
  if (!c.edit) return;
  auto it = ed.lines.find(c.label);
  if (it == ed.lines.end()) return;
  std::u32string listed = entry_text(it->first, it->second);
  // A count of 0 offers the whole entry, label prefix included, in the input line; when it is
  // entered again line_run reads the prefix as a command.
  if (c.m == 0) {
    ed.held = listed;
    ed.held_cursor = listed.size();
    return;
  }
  list_lines(ed, c.label, c.label, &last);
  // Without a count, or when the line or the column is wider than the editor, the line is only
  // listed.
  if (c.m < 0 || listed.size() > ed.width || uint32_t(c.m) > ed.width) return;
  ed.control_line = listed;
  ed.control_label = c.label;
  ed.held_control = true;
  // m-1 blanks put typing under column m of the listed line; for m of 1 the held text is empty,
  // which is why editor_run decides by held_control rather than by held.
  ed.held = std::u32string(size_t(c.m - 1), U' ');
  ed.held_cursor = ed.held.size();
}

// A control line of character editing.
void control_run(Editor& ed, std::u32string_view control) {
  CharEdit ce;
  // A rejected control line ends character editing and leaves the line unchanged.
  ed.held_control = false;
  if (!deledit_char_edit(ed.control_line, control, ed.width, &ce)) return;
  // With ',' the edited line is shown again and the next control line is prefilled up to the
  // column of the ','.
  if (ce.more) {
    ed.control_line = ce.line;
    session_end_line();
    session_print_line(session_utf8_encode(ce.line));
    ed.held_control = true;
    ed.held = std::u32string(ce.next_column, U' ');
    ed.held_cursor = ed.held.size();
    return;
  }
  // Otherwise the edited line, label prefix included, is offered for a final edit with the cursor
  // at the first insertion.
  ed.held = ce.line;
  ed.held_cursor = ce.cursor;
}

// Handles one typed line; false when it was rejected (it is then offered
// again for correction).
bool line_run(Editor& ed, std::u32string line) {
  while (!line.empty() && is_blank(line.back())) line.pop_back();
  size_t i = 0;
  while (i < line.size() && is_blank(line[i])) i++;
  bool had_command = false;
  EditCommand c, last;
  size_t text_from = 0, pad = 0;
  // Several commands may be typed separated by blanks; each is parsed but only the last is run.
  while (i < line.size() && line[i] == U'[') {
    size_t start = i;
    if (!deledit_command_parse(line, &i, &c)) return true;   // a command error abandons the line
    last = c;
    had_command = true;
    text_from = i;
    size_t prefix = deledit_label_prefix(c.label).size();
    // pad is how far the command falls short of its prefix width: [3] is 3 characters against a
    // 5-character prefix, giving pad 2.
    pad = i - start < prefix ? prefix - (i - start) : 0;
    size_t j = i;
    while (j < line.size() && is_blank(line[j])) j++;
    if (j < line.size() && line[j] == U'[') i = j;
    else break;
  }
  bool close = false;
  // A trailing ∇ asks for a fix once the line is handled; it is stripped before the text is taken.
  if (!line.empty() && line.back() == DEL) {
    close = true;
    line.pop_back();
    while (!line.empty() && is_blank(line.back())) line.pop_back();
  }
  if (had_command) command_run(ed, last);
  std::u32string text;
  if (had_command) {
    // Blanks after a command beyond the width of its label prefix (and at
    // least one) are the line's indentation.
    size_t k = text_from;
    while (k < line.size() && is_blank(line[k])) k++;
    // E.g. "[3]    X" has 4 blanks against sep 2 and stores "  X", while "[3]  X" stores X
    // unindented.
    size_t blanks = k - text_from, sep = pad ? pad : 1;
    if (k < line.size()) text = std::u32string(blanks > sep ? blanks - sep : 0, U' ') + line.substr(k);
  } else if (i < line.size()) {
    // A line without commands keeps its leading blanks as indentation.
    text = line;
  }
  // A rejected line returns to the input line under the current prefix and its ∇ is not acted on,
  // so the editor stays open.
  if (!text.empty() && !store_line(ed, text)) {
    ed.held = deledit_label_prefix(ed.current) + text;
    ed.held_cursor = ed.held.size();
    ed.held_kind = HELD_CORRECTION;
    return false;
  }
  if (close) ed.done = fix(ed);
  return true;
}

// The function the line names, opened; false when the editor does not open.
bool open(Editor& ed, std::u32string_view header) {
  Pocket* fn = nullptr;
  size_t a = 0, b = header.size();
  while (a < b && is_blank(header[a])) a++;
  while (b > a && is_blank(header[b - 1])) b--;
  header = header.substr(a, b - a);
  if (header.empty()) {
    // With no name, walks down to the nearest evaluated-input frame and edits the function of the
    // first traditional-function frame on the way.
    for (Pocket* f = si_top(); f && frame_tag_of(f) != FR_EVALUATED_INPUT; f = frame_next(f))
      if (is_tradfn_frame(f) && (fn = frame_function(f))) break;
    if (!fn) {
      say("defn error");
      return false;
    }
  } else {
    HeaderInfo h;
    if (!aplfun_header_info(header, &h)) {
      say("defn error");
      return false;
    }
    Pocket* sym = sym_find(h.name.data(), uint32_t(h.name.size()), wchar32, sym_create_none);
    Addr v = sym ? sym_value(sym) : 0;
    uint32_t cls = sym ? sym_class(sym) : NC_UNDEFINED;
    if (cls == NC_UNDEFINED && !v) {
      std::u32string canon;
      uint32_t warnings;
      if (const char* m = line_scan(header, &canon, &warnings)) {
        say(m);
        return false;
      }
      ed.lines[0] = canon;
      if (h.duplicate) say("warning duplicate name");
      ed.current = LABEL_ONE;
      return true;
    }
    // An existing function may only be opened by its bare name, not by a full header.
    if (!h.name_alone || (cls != NC_FUNCTION && cls != NC_OPERATOR) || !is_pocket_ref(v)) {
      say("defn error");
      return false;
    }
    fn = pk(v);
    if (!aplfun_is(fn)) {
      say(frame_tag_of(fn) == FR_DFN ? "sorry this editor can't cope with this function" : "defn error");
      return false;
    }
  }
  LocalRoot held(fn);   // the messages below are written to the session log
  if (held.p()->type & FN_LOCK_DISPLAY) {
    say("defn error");
    return false;
  }
  // A function running in a non-suspended frame draws only a warning; editing still proceeds.
  for (Pocket* f = si_top(); f; f = frame_next(f))
    if (frame_tag_of(f) == FR_TRADFN && frame_function(f) == held.p()) {
      say("warning pendent operation");
      break;
    }
  std::vector<std::u32string> text = aplfun_lines_text(held.p());
  // Existing lines get whole labels 0, 1, 2 and so on, and current points one past the last.
  for (size_t i = 0; i < text.size(); i++) ed.lines[EditLabel(i) * LABEL_ONE] = text[i];
  ed.current = EditLabel(text.size()) * LABEL_ONE;
  return true;
}

void set_int(int index, int32_t v) {
  LocalRoot s(make_int_scalar(v), true);
  sysvar_set(index, s.p());
}

// Restores ⎕PP and ⎕PW however the editor ends.
struct SavedPrint {
  int32_t pp, pw;
  SavedPrint() : pp(sysvar_int(SV_PP)), pw(sysvar_int(SV_PW)) {}
  // APL errors are swallowed so that restoring during unwinding from another error cannot throw
  // out of a destructor.
  ~SavedPrint() {
    try {
      set_int(SV_PP, pp);
      set_int(SV_PW, pw);
    } catch (const AplError&) {
    }
  }
};

void editor_run() {
  std::u32string opening;
  {
    // The opening line is held in temp_slots[0] as an array of 32-bit characters.
    Pocket* line = pk(temp_slots[0].p);
    uint32_t n = count_of(line);
    const uint32_t* d = static_cast<const uint32_t*>(data_of(line));
    opening.assign(d, d + n);
  }
  size_t at = 0;
  while (at < opening.size() && is_blank(opening[at])) at++;
  // Skips the leading blanks and the opening character itself.
  std::u32string rest = opening.substr(at + 1);
  while (!rest.empty() && is_blank(rest.back())) rest.pop_back();
  // ∇name∇ closes at once; ∇name[⎕] carries out the commands after opening.
  bool close = !rest.empty() && rest.back() == DEL;
  if (close) rest.pop_back();
  std::u32string commands;
  // Everything from the first '[' is a command line run after opening, as in ∇F[3⎕].
  size_t bracket = rest.find(U'[');
  if (bracket != std::u32string::npos) {
    commands = rest.substr(bracket);
    rest.resize(bracket);
  }

  SavedPrint saved;
  Editor ed;
  // ⎕PW is capped at 255 and becomes the editing width, and ⎕PP is raised to 34, both restored by
  // saved on any exit.
  int32_t pw = saved.pw > 255 ? 255 : saved.pw;
  ed.width = uint32_t(pw);
  set_int(SV_PP, 34);
  set_int(SV_PW, pw);
  if (!open(ed, rest)) return;
  // Opening commands and the closing ∇ take the same path as a typed line, with the ∇ appended
  // again.
  if (!commands.empty() || close) line_run(ed, commands + (close ? U"∇" : U""));

  while (!ed.done) {
    interrupt_pending = false;
    exec_weak_interrupt = false;
    std::u32string line;
    // Taken before the read because control_run and line_run change held_control.
    bool control = ed.held_control;
    try {
      std::u32string prompt = deledit_label_prefix(ed.current);
      if (ed.held.empty() && !control) {
        line = session_read_edit_line(prompt, prompt.size(), HELD_PROMPT, prompt);
      } else {
        std::u32string held = std::move(ed.held);
        HeldKind kind = ed.held_kind;
        ed.held.clear();
        ed.held_kind = HELD_EDIT;
        line = session_read_edit_line(held, ed.held_cursor, kind, prompt);
      }
      if (control) {
        control_run(ed, line);
        continue;
      }
      // After the input has ended a rejected line or a failed fix leaves the
      // editor at the next read (EOF INTERRUPT), abandoning the definition.
      line_run(ed, line);
    } catch (const AplError& e) {
      // EOF INTERRUPT leaves the editor and abandons the definition; saved still restores ⎕PP and
      // ⎕PW.
      if (e.en == EOF_INTERRUPT) throw;
      ed.held.clear();
      ed.held_control = false;
      // Interrupts discard any held line and return to a fresh prompt; other errors are named and
      // editing continues.
      if (e.en == INPUT_INTERRUPT || e.en == INTERRUPT) {
        session_end_line();
        continue;
      }
      say(error_name(e.en));
    }
  }
}

}  // namespace

// Installs editor_run as the session's ∇ editor.
void deledit_register() { session_del_editor = editor_run; }
