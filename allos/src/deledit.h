// deledit: the ∇-editor, the line editor for traditional functions and
// operators that the session enters on a line that begins with ∇.
//
// The definition being edited is a table of lines keyed by labels of four
// integer and four fraction digits (line 0 is the header), so that lines can
// be put between others. The editor prompts with the bracketed current label,
// which the terminal offers as text the user may overtype; a line may begin
// with bracketed commands that list, delete or edit lines, and a line that
// ends with ∇ fixes the function through the same routine as ⎕FX. While the
// editor is open ⎕PP is 34 and ⎕PW at most 255; both are restored when it
// closes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// A label: the line number times 10000 (four fraction digits).
using EditLabel = uint32_t;
constexpr EditLabel LABEL_ONE = 10000;

// The display form: 3, 3.25, .5 (no leading zero), 0.
std::u32string deledit_label_text(EditLabel l);
// The bracketed label padded to 5 columns (labels of up to three
// characters) or 12.
std::u32string deledit_label_prefix(EditLabel l);
// The rightmost significant digit goes up by one: 3 → 4, 3.19 → 3.2, 9 → 10.
EditLabel deledit_label_advance(EditLabel l);

// One bracketed command.
struct EditCommand {
  bool display = false;   // ⎕ before the number
  bool del = false;       // ∆ before or after the number
  bool edit = false;      // ⎕ after the number
  EditLabel label = 0;
  int32_t m = -1;         // the count or column after the symbol; -1 none
};
// Parses the command that begins at text[*at] ("["); on success *at is past
// its "]". False on a command error.
bool deledit_command_parse(std::u32string_view text, size_t* at, EditCommand* c);

// Character editing: the listed line under a control line. Returns false
// when the result is wider than `width`; otherwise *out is the edited line,
// with `cursor` the first column where blanks went in (or the end), `more`
// whether the control line ended with "," (another control line follows,
// its cursor under `next_column`).
struct CharEdit {
  std::u32string line;
  size_t cursor = 0;
  bool more = false;
  size_t next_column = 0;
};
bool deledit_char_edit(std::u32string_view listed, std::u32string_view control, uint32_t width, CharEdit* out);

// Sets the session's ∇-editor hook.
void deledit_register();
