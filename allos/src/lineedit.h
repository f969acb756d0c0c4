// lineedit: the terminal line editor, its keyboard and its screen.
//
// A line is built key by key. Typing over a character composes the pair
// through the overstrike table (display_overstrike) or replaces it; the
// Insert key toggles an insert mode in which characters go in between.
// The line has no length limit: only command lines are held to 255
// characters, by the command processor.
//
// The keyboard: control keys and escape sequences become editing actions,
// UTF-8 bytes characters. A prefix key (backtick unless configured) followed
// by a key gives an APL glyph from the prefix map; text pasted between the
// terminal's bracketed-paste marks goes in as it is, a line end in it ending
// the line (the rest of the paste comes with the next line read).
//
// The screen: the line is drawn after what the row already shows (a prompt,
// an open output row) and wraps over as many rows as it needs; each redraw
// starts from the row where the line began, so a line wider than the
// terminal is edited in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum EditAction : uint8_t {
  EA_CHAR,          // ch typed at the cursor
  EA_RIGHT,
  EA_LEFT,
  EA_RUBOUT,
  EA_BLANK,
  EA_CLEAR_TO_END,
  EA_TAB,
  EA_ENTER,
  EA_INTERRUPT,
  EA_EOF,
  EA_RECALL_PREV,   // the previous line of the history buffer replaces the line
  EA_RECALL_NEXT,
  EA_IGNORED,       // any other key
  EA_HOME,          // to the start of the line
  EA_END,           // to the end of the line
  EA_CLEAR_TO_START,  // removes what stands before the cursor
  EA_INSERT_TOGGLE,   // insert mode on or off
  EA_DELETE,        // the Delete key: a blank in overstrike mode, removes the character in insert mode
  EA_SEARCH,        // searches the history backwards for what is typed next
  EA_LITERAL,       // ch pasted: goes in at the cursor as it is
};
struct EditKey {
  EditAction action;
  char32_t ch = 0;
};
enum EditOutcome { EDIT_GOING, EDIT_DONE, EDIT_INTERRUPT, EDIT_EOF };

struct LineEditor {
  std::u32string buf;     // the line; the cursor may stand past its end only while it grows it
  size_t cursor = 0;
  bool insert = false;    // insert mode (the Insert key)
  const std::vector<std::u32string>* history = nullptr;   // oldest first
  size_t recall = 0;      // history position being shown; history->size(): none
  // History search: the text searched for, the line it was found in, and
  // the line as it was before the search.
  bool searching = false;
  std::u32string query;
  size_t found = 0;       // history index; history->size(): nothing found
  std::u32string before;
};

void line_edit_start(LineEditor* e, std::u32string_view prefill,
                     const std::vector<std::u32string>* history = nullptr, size_t cursor = SIZE_MAX);
EditOutcome line_edit_key(LineEditor* e, EditKey k);
std::u32string line_edit_text(const LineEditor* e);
// The whole editor as a function of a key sequence: the outcome of the key
// that ended it (EDIT_GOING when none did) and the line at that point.
EditOutcome line_edit_run(std::u32string_view prefill, const std::vector<EditKey>& keys,
                          std::u32string* line, const std::vector<std::u32string>* history = nullptr);

// ---------------------------------------------------------------- keyboard

// Turns terminal bytes into keys. feed() returns true when the byte
// completes a key (in *key). The prefix key's state and a bracketed paste in
// progress last from one line to the next.
struct KeyDecoder {
  char32_t prefix = U'`';
  bool prefixed = false;   // the prefix key was pressed
  bool pasting = false;    // between the paste marks
  enum { K_GROUND, K_ESC, K_CSI, K_UTF8 } state = K_GROUND;
  std::string pending;     // bytes of the sequence being read
  int utf8_left = 0;
};
bool key_decode(KeyDecoder* d, uint8_t byte, bool line_empty, EditKey* key);

// The glyph the prefix key and `c` give; 0 when the map has none.
char32_t prefix_glyph(char32_t c);
// The keyboard chart: the prefix map, the overstrikes and the editing keys
// (UTF-8, lines ended with "\n").
std::string keyboard_chart(char32_t prefix);

// ---------------------------------------------------------------- screen

// Draws the line after `screen` (the row's text before the line) for a
// terminal `cols` wide. *cursor_row is the row of the cursor, counted from
// the row where the line begins, as the last draw left it; it is updated.
// Returns the bytes to write.
std::string line_render(std::u32string_view screen, std::u32string_view line, size_t cursor, uint32_t cols,
                        uint32_t* cursor_row);
// The same for the end of the line: the cursor goes past the end and the row
// is ended.
std::string line_render_final(std::u32string_view screen, std::u32string_view line, uint32_t cols,
                              uint32_t* cursor_row);
