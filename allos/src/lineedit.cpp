/*
 * Turns raw terminal input bytes into edit keys, applies them to a line being edited, and produces
 * the terminal output that redraws it. key_decode takes one byte per call and tracks UTF-8, escape
 * sequences, bracketed paste and an APL prefix key in its KeyDecoder; it yields an EditKey only
 * once a whole key is known. line_edit_key applies each key to a LineEditor's buffer, cursor,
 * history recall and incremental search, after line_edit_start has set that editor up. line_render
 * and line_render_final redraw the prompt and line, and carry the cursor's row between calls
 * through *cursor_row.
 */
#include "lineedit.h"

#include "display.h"
#include "sesloop.h"

// ================================================================ the line

void line_edit_start(LineEditor* e, std::u32string_view prefill, const std::vector<std::u32string>* history,
                     size_t cursor) {
  e->buf.assign(prefill);
  // The cursor is clamped to the prefill, so prefill "abc" with cursor 9 starts at 3.
  e->cursor = cursor < prefill.size() ? cursor : prefill.size();
  e->history = history;
  // A recall index equal to the history size stands for the fresh line, past the newest entry, so
  // the first step back lands on entry n-1.
  e->recall = history ? history->size() : 0;
  e->searching = false;
  e->query.clear();
}

std::u32string line_edit_text(const LineEditor* e) { return e->buf; }

// The cursor stands past the end: the line grows with blanks up to it.
static void edit_grow(LineEditor* e) {
  // EA_RIGHT and EA_TAB move the cursor without bounds, so it can pass the end: with buf "ab" and
  // cursor 5 the line becomes "ab" plus three blanks.
  if (e->cursor > e->buf.size()) e->buf.resize(e->cursor, U' ');
}

static void edit_recall(LineEditor* e, int step) {
  if (!e->history) return;
  size_t n = e->history->size();
  if (step < 0 && e->recall == 0) return;
  // recall stays within 0..n, and reaching n shows an empty line.
  if (step > 0 && e->recall >= n) return;
  e->recall += step;
  e->buf = e->recall < n ? (*e->history)[e->recall] : std::u32string();
  e->cursor = e->buf.size();
}

// Searches the history from line `from` (inclusive) towards the oldest for
// the query; shows the line found.
static void search_from(LineEditor* e, size_t from) {
  if (!e->history || e->query.empty()) return;
  size_t n = e->history->size();
  // Starts at from, or at the newest line when from is n or more, and counts down to 0; the i-- >
  // 0 form stops at zero without unsigned wrap. With n=5 and from=2 it tries 2, 1, 0.
  for (size_t i = from < n ? from + 1 : n; i-- > 0;) {
    size_t at = (*e->history)[i].find(e->query);
    if (at == std::u32string::npos) continue;
    e->found = i;
    e->buf = (*e->history)[i];
    // The cursor lands on the start of the match within the line.
    e->cursor = at;
    return;
  }
}

// A key while searching; true when the search took it.
static bool search_key(LineEditor* e, EditKey k, EditOutcome* o) {
  // none, the history size, marks that nothing has been found and makes search_from start at the
  // newest line.
  size_t none = e->history ? e->history->size() : 0;
  switch (k.action) {
    case EA_CHAR:
    case EA_LITERAL:
      e->query.push_back(k.ch);
      // The search goes on from the current match inclusive, so a line that still matches the
      // longer query stays shown.
      search_from(e, e->found);
      return true;
    case EA_RUBOUT:
      if (!e->query.empty()) e->query.pop_back();
      // A shorter query may match newer lines, so the search restarts from the newest.
      e->found = none;
      search_from(e, none);
      return true;
    case EA_SEARCH:
      if (e->found != none && e->found > 0) search_from(e, e->found - 1);
      return true;
    case EA_INTERRUPT:
      e->searching = false;
      // Interrupting gives back the line as it was before the search began.
      e->buf = e->before;
      e->cursor = e->buf.size();
      return true;
    case EA_ENTER:
      e->searching = false;
      *o = EDIT_DONE;
      return true;
    default:
      // Any other key takes the line found and then does what it does.
      e->searching = false;
      return false;
  }
}

EditOutcome line_edit_key(LineEditor* e, EditKey k) {
  if (e->searching) {
    EditOutcome o = EDIT_GOING;
    // A key the search declines falls through to the ordinary handling below, acting on the line
    // found.
    if (search_key(e, k, &o)) return o;
  }
  switch (k.action) {
    case EA_CHAR: {
      edit_grow(e);
      if (e->insert) {
        e->buf.insert(e->cursor++, 1, k.ch);
        return EDIT_GOING;
      }
      // Typing over at the very end of the line simply appends.
      if (e->cursor == e->buf.size()) {
        e->buf.push_back(k.ch);
        e->cursor++;
        return EDIT_GOING;
      }
      char32_t& at = e->buf[e->cursor];
      if (at == U' ' || at == k.ch) {
        at = k.ch;
      } else if (k.ch != U' ') {
        // Typing over a different character composes the pair when the
        // overstrike table knows it, else replaces it; a blank leaves it.
        char32_t composed = display_overstrike(at, k.ch);
        at = composed ? composed : k.ch;
      }
      e->cursor++;
      return EDIT_GOING;
    }
    // A literal always inserts, whatever the insert mode; pasted text arrives this way.
    case EA_LITERAL:
      edit_grow(e);
      e->buf.insert(e->cursor++, 1, k.ch);
      return EDIT_GOING;
    case EA_RIGHT:
      e->cursor++;
      edit_grow(e);
      return EDIT_GOING;
    case EA_LEFT:
      if (e->cursor > 0) e->cursor--;
      return EDIT_GOING;
    case EA_RUBOUT: {
      if (e->insert) {
        // The character before the cursor is removed; a cursor standing past the end only steps
        // back.
        if (e->cursor > 0 && e->cursor <= e->buf.size()) e->buf.erase(--e->cursor, 1);
        else if (e->cursor > 0) e->cursor--;
        return EDIT_GOING;
      }
      // The cursor goes back onto the blanked position, so that repeated
      // rub-outs erase the line from right to left.
      size_t p = e->cursor ? e->cursor - 1 : 0;
      if (p < e->buf.size()) e->buf[p] = U' ';
      e->cursor = p;
      // When the blanked position was the last one the blank is dropped: "abc" with cursor 3 gives
      // "ab" with cursor 2.
      if (p + 1 == e->buf.size()) e->buf.pop_back();
      return EDIT_GOING;
    }
    case EA_DELETE:
      if (e->insert) {
        if (e->cursor < e->buf.size()) e->buf.erase(e->cursor, 1);
        return EDIT_GOING;
      }
      // Outside insert mode, delete blanks the character under the cursor and moves right, as
      // EA_BLANK does.
      [[fallthrough]];
    case EA_BLANK:
      edit_grow(e);
      if (e->cursor < e->buf.size()) e->buf[e->cursor] = U' ';
      else e->buf.push_back(U' ');
      e->cursor++;
      return EDIT_GOING;
    case EA_CLEAR_TO_END:
      // Truncates at the cursor, or pads with blanks up to it when the cursor is past the end.
      e->buf.resize(e->cursor, U' ');
      return EDIT_GOING;
    case EA_CLEAR_TO_START:
      // The count is bounded by the line's size in case the cursor is beyond it.
      e->buf.erase(0, e->cursor < e->buf.size() ? e->cursor : e->buf.size());
      e->cursor = 0;
      return EDIT_GOING;
    case EA_TAB:
      // Moves to the next multiple of 8: cursor 3 goes to 8, cursor 8 to 16.
      e->cursor = (e->cursor / 8 + 1) * 8;
      edit_grow(e);
      return EDIT_GOING;
    case EA_HOME: e->cursor = 0; return EDIT_GOING;
    case EA_END: e->cursor = e->buf.size(); return EDIT_GOING;
    case EA_INSERT_TOGGLE: e->insert = !e->insert; return EDIT_GOING;
    case EA_SEARCH:
      e->searching = true;
      e->query.clear();
      e->before = e->buf;
      // found starts at none so that the first query character scans from the newest line.
      e->found = e->history ? e->history->size() : 0;
      return EDIT_GOING;
    case EA_ENTER: return EDIT_DONE;
    case EA_INTERRUPT: return EDIT_INTERRUPT;
    case EA_EOF: return EDIT_EOF;
    case EA_RECALL_PREV: edit_recall(e, -1); return EDIT_GOING;
    case EA_RECALL_NEXT: edit_recall(e, +1); return EDIT_GOING;
    case EA_IGNORED: return EDIT_GOING;
  }
  return EDIT_GOING;
}

EditOutcome line_edit_run(std::u32string_view prefill, const std::vector<EditKey>& keys, std::u32string* line,
                          const std::vector<std::u32string>* history) {
  LineEditor e;
  line_edit_start(&e, prefill, history);
  EditOutcome o = EDIT_GOING;
  for (const EditKey& k : keys) {
    // Keys after the one that ends editing are not applied; the line is still returned on
    // interrupt or end of input.
    o = line_edit_key(&e, k);
    if (o != EDIT_GOING) break;
  }
  *line = line_edit_text(&e);
  return o;
}

// ================================================================ keyboard

namespace {

struct PrefixEntry {
  char32_t key, glyph;
};
// The prefix map: the key after the prefix and the glyph it gives.
const PrefixEntry prefix_map[] = {
    {U'`', U'⋄'}, {U'1', U'¨'}, {U'2', U'¯'}, {U'3', U'<'}, {U'4', U'≤'}, {U'5', U'='}, {U'6', U'≥'},
    {U'7', U'>'}, {U'8', U'≠'}, {U'9', U'∨'}, {U'0', U'∧'}, {U'-', U'×'}, {U'=', U'÷'},
    {U'~', U'⌺'}, {U'!', U'⌶'}, {U'@', U'⍫'}, {U'#', U'⍒'}, {U'$', U'⍋'}, {U'%', U'⌽'}, {U'^', U'⍉'},
    {U'&', U'⊖'}, {U'*', U'⍟'}, {U'(', U'⍱'}, {U')', U'⍲'}, {U'_', U'!'}, {U'+', U'⌹'},
    {U'q', U'?'}, {U'w', U'⍵'}, {U'e', U'∊'}, {U'r', U'⍴'}, {U't', U'~'}, {U'y', U'↑'}, {U'u', U'↓'},
    {U'i', U'⍳'}, {U'o', U'○'}, {U'p', U'*'}, {U'[', U'←'}, {U']', U'→'}, {U'\\', U'⊢'},
    {U'W', U'⍹'}, {U'E', U'⍷'}, {U'T', U'⍨'}, {U'I', U'⍸'}, {U'O', U'⍥'}, {U'P', U'⍣'}, {U'{', U'⍞'},
    {U'}', U'⍬'}, {U'|', U'⊣'},
    {U'a', U'⍺'}, {U's', U'⌈'}, {U'd', U'⌊'}, {U'f', U'_'}, {U'g', U'∇'}, {U'h', U'∆'}, {U'j', U'∘'},
    {U'k', U'\''}, {U'l', U'⎕'}, {U';', U'⍎'}, {U'\'', U'⍕'},
    {U'A', U'⍶'}, {U'H', U'⍙'}, {U'J', U'⍤'}, {U'K', U'⌸'}, {U'L', U'⌷'}, {U':', U'≡'}, {U'"', U'≢'},
    {U'z', U'⊂'}, {U'x', U'⊃'}, {U'c', U'∩'}, {U'v', U'∪'}, {U'b', U'⊥'}, {U'n', U'⊤'}, {U'm', U'|'},
    {U',', U'⍝'}, {U'.', U'⍀'}, {U'/', U'⌿'},
    {U'Z', U'⊆'}, {U'<', U'⍪'}, {U'>', U'⍙'}, {U'?', U'⍠'},
};

struct ControlKey {
  uint8_t byte;
  EditAction action;
};
// Control bytes for Ctrl-letters; 8 and 127 both rub out and 10 and 13 both enter. Other bytes
// below 32 end up ignored.
const ControlKey control_keys[] = {
    {1, EA_HOME},      {2, EA_LEFT},         {3, EA_INTERRUPT},      {4, EA_EOF},   {5, EA_END},
    {6, EA_RIGHT},     {8, EA_RUBOUT},       {9, EA_TAB},            {10, EA_ENTER}, {11, EA_CLEAR_TO_END},
    {13, EA_ENTER},    {14, EA_RECALL_NEXT}, {16, EA_RECALL_PREV},   {18, EA_SEARCH}, {21, EA_CLEAR_TO_START},
    {127, EA_RUBOUT},
};

struct EscapeKey {
  const char* seq;   // after ESC [ or ESC O
  EditAction action;
};
// Matched against the bytes after ESC [ or ESC O including the final byte, so the up arrow arrives
// as "A" and Delete as "3~".
const EscapeKey escape_keys[] = {
    {"A", EA_RECALL_PREV}, {"B", EA_RECALL_NEXT}, {"C", EA_RIGHT},        {"D", EA_LEFT},
    {"H", EA_HOME},        {"F", EA_END},         {"1~", EA_HOME},        {"7~", EA_HOME},
    {"4~", EA_END},        {"8~", EA_END},        {"2~", EA_INSERT_TOGGLE}, {"3~", EA_DELETE},
};

// Returns false when the byte only arms the prefix. After the prefix, a blank gives the prefix
// character itself, a mapped key gives its glyph (prefix then r gives ⍴), and an unmapped key
// gives the key unchanged. While pasting, neither prefix nor glyphs apply.
bool emit_char(KeyDecoder* d, char32_t c, EditKey* key) {
  if (d->pasting) {
    *key = {EA_LITERAL, c};
    return true;
  }
  if (d->prefixed) {
    d->prefixed = false;
    char32_t g = c == U' ' ? d->prefix : prefix_glyph(c);
    *key = {EA_CHAR, g ? g : c};
    return true;
  }
  if (c == d->prefix) {
    d->prefixed = true;
    return false;
  }
  *key = {EA_CHAR, c};
  return true;
}

}  // namespace

char32_t prefix_glyph(char32_t c) {
  // A linear scan of the map; 0 means the key has no glyph.
  for (const PrefixEntry& p : prefix_map)
    if (p.key == c) return p.glyph;
  return 0;
}

// True when *key holds a complete key; false when more bytes are needed or the byte was taken
// silently.
bool key_decode(KeyDecoder* d, uint8_t b, bool line_empty, EditKey* key) {
  switch (d->state) {
    case KeyDecoder::K_UTF8: {
      // Continuation bytes have the top bits 10; any other byte ends the sequence as U+FFFD.
      if ((b & 0xC0) != 0x80) {
        // A broken sequence: what came so far is not a character.
        d->state = KeyDecoder::K_GROUND;
        d->pending.clear();
        *key = {EA_CHAR, U'\uFFFD'};
        return true;
      }
      d->pending.push_back(char(b));
      // utf8_left counts the continuation bytes still to come.
      if (--d->utf8_left > 0) return false;
      d->state = KeyDecoder::K_GROUND;
      std::u32string t = session_utf8_decode(d->pending);
      d->pending.clear();
      // Only a decode giving exactly one character is accepted; it goes through emit_char so the
      // prefix and paste rules apply to multibyte characters too.
      return emit_char(d, t.size() == 1 ? t[0] : U'\uFFFD', key);
    }
    case KeyDecoder::K_ESC:
      if (b == '[' || b == 'O') {
        d->state = KeyDecoder::K_CSI;
        d->pending.clear();
        return false;
      }
      // ESC followed by anything but [ or O becomes an ignored key.
      d->state = KeyDecoder::K_GROUND;
      *key = {EA_IGNORED};
      return true;
    case KeyDecoder::K_CSI: {
      d->pending.push_back(char(b));
      // Bytes outside 0x40..0x7E are parameter or intermediate bytes; the first byte inside that
      // range ends the sequence. Past 16 bytes the sequence is abandoned without a key.
      if (b < 0x40 || b > 0x7E) {
        if (d->pending.size() > 16) d->state = KeyDecoder::K_GROUND;
        return false;
      }
      d->state = KeyDecoder::K_GROUND;
      std::string seq = std::move(d->pending);
      d->pending.clear();
      // The bracketed paste markers switch pasting on or off, yield no key and cancel an armed
      // prefix.
      if (seq == "200~" || seq == "201~") {
        d->pasting = seq == "200~";
        d->prefixed = false;
        return false;
      }
      *key = {EA_IGNORED};
      // During a paste, escape sequences are ignored.
      if (!d->pasting)
        for (const EscapeKey& k : escape_keys)
          if (seq == k.seq) *key = {k.action};
      return true;
    }
    case KeyDecoder::K_GROUND: break;
  }
  if (b == 27) {
    d->state = KeyDecoder::K_ESC;
    return false;
  }
  if (b >= 0x80) {
    // Lead bytes F0 to F4 need 3 continuation bytes, E0 to EF need 2, C2 to DF need 1; 80 to C1
    // cannot start a character. A byte such as F8 fails the first test but still gets 2 from the
    // E0 test, so it is the b >= 0xF5 check that rejects it.
    int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 ? 1 : -1;
    if (extra < 0 || b >= 0xF5) {
      *key = {EA_CHAR, U'\uFFFD'};
      return true;
    }
    d->state = KeyDecoder::K_UTF8;
    d->pending.assign(1, char(b));
    d->utf8_left = extra;
    return false;
  }
  if (d->pasting) {
    // In a paste a newline enters the line, a tab becomes one blank and other control bytes are
    // dropped.
    if (b == '\r' || b == '\n') *key = {EA_ENTER};
    else if (b == '\t') *key = {EA_LITERAL, U' '};
    else if (b < 32 || b == 127) *key = {EA_IGNORED};
    else *key = {EA_LITERAL, char32_t(b)};
    return true;
  }
  for (const ControlKey& k : control_keys) {
    if (k.byte != b) continue;
    d->prefixed = false;
    *key = {k.action == EA_EOF && !line_empty ? EA_IGNORED : k.action};
    return true;
  }
  if (b < 32) {
    *key = {EA_IGNORED};
    return true;
  }
  return emit_char(d, char32_t(b), key);
}

std::string keyboard_chart(char32_t prefix) {
  std::u32string out;
  std::u32string p(1, prefix);
  out += U"APL glyphs: type the prefix key " + p + U" and then the key shown.\n\n";
  // The keyboard's rows, unshifted and shifted.
  const char32_t* rows[] = {U"`1234567890-=", U"~!@#$%^&*()_+", U"qwertyuiop[]\\", U"QWERTYUIOP{}|",
                            U"asdfghjkl;'",   U"ASDFGHJKL:\"",   U"zxcvbnm,./",    U"ZXCVBNM<>?"};
  for (const char32_t* row : rows) {
    std::u32string keys, glyphs;
    // Each key and its glyph fill three columns, a blank on each side, so the two rows line up;
    // keys without a glyph show a blank.
    for (const char32_t* k = row; *k; k++) {
      char32_t g = prefix_glyph(*k);
      keys += U' ';
      keys += *k;
      keys += U' ';
      glyphs += U' ';
      glyphs += g ? g : U' ';
      glyphs += U' ';
    }
    out += U"  key  " + keys + U"\n  glyph" + glyphs + U"\n";
  }
  out += p + U" then a blank gives " + p + U" itself.\n\n";
  out += U"Overstrikes: type a character, move back (left arrow) and type a second one over it:\n"
         U"  ' ⎕ → ⍞   ○ * → ⍟   ∆ | → ⍋   ∇ | → ⍒   ○ | → ⌽   - ○ → ⊖   ∘ ¨ → ⍤   ¨ ~ → ⍨\n"
         U"  ⊥ ⊤ → ⌶   ÷ ⎕ → ⌹   0 ~ → ⍬   _ = → ≡   _ ≠ → ≢   ∘ ⊥ → ⍎   ∘ ⊤ → ⍕   ∘ ∩ → ⍝\n\n";
  out += U"Editing: Home/Ctrl-A and End/Ctrl-E go to the ends of the line, Ctrl-K clears to the end,\n"
         U"Ctrl-U clears to the start, Insert toggles insert mode (typing over is the default),\n"
         U"Up/Down recall earlier lines, Ctrl-R searches them, Ctrl-C interrupts, Ctrl-D on an\n"
         U"empty line ends the session.\n";
  return session_utf8_encode(out);
}

// ================================================================ screen

std::string line_render(std::u32string_view screen, std::u32string_view line, size_t cursor, uint32_t cols,
                        uint32_t* cursor_row) {
  // A width of 0 is treated as 80 columns.
  if (cols == 0) cols = 80;
  std::string out;
  // *cursor_row is the row the previous render left the cursor on; moving up that many returns to
  // the first row of the prompt.
  if (*cursor_row) out += "\x1b[" + std::to_string(*cursor_row) + "A";
  out += "\r";
  out += session_utf8_encode(screen);
  out += session_utf8_encode(line);
  // ESC [ J erases from there to the end of the screen, clearing what a longer earlier line left
  // behind.
  out += "\x1b[J";
  size_t total = screen.size() + line.size();
  size_t pos = screen.size() + cursor;
  size_t row;
  if (total > 0 && total % cols == 0 && pos >= total) {
    // The terminal holds its cursor on the last column until the next
    // character: move to the next row now.
    out += "\r\n";
    row = total / cols;
  } else {
    // Otherwise the terminal's cursor stays on the row of the last character: total 15 with cols
    // 10 gives row 1.
    row = total == 0 ? 0 : (total - 1) / cols;
  }
  size_t target = pos / cols, col = pos % cols;
  // Moves up from that row to the cursor's row, then to its column.
  if (row > target) out += "\x1b[" + std::to_string(row - target) + "A";
  out += "\r";
  if (col) out += "\x1b[" + std::to_string(col) + "C";
  *cursor_row = uint32_t(target);
  return out;
}

std::string line_render_final(std::u32string_view screen, std::u32string_view line, uint32_t cols,
                              uint32_t* cursor_row) {
  if (cols == 0) cols = 80;
  std::string out = line_render(screen, line, line.size(), cols, cursor_row);
  size_t total = screen.size() + line.size();
  // When the line exactly fills its last row, the render above has already moved to a new row, so
  // no second newline is added.
  if (!(total > 0 && total % cols == 0)) out += "\r\n";
  *cursor_row = 0;
  return out;
}
