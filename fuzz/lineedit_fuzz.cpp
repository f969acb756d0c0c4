// A libFuzzer target for the terminal's keyboard and line editor: the input
// bytes are what a terminal sends (keys, escape sequences, UTF-8, pastes).
// They are decoded into keys and applied to a line editor with a small
// history; every line drawn must leave the cursor on a row inside the line,
// and the editor's cursor must stay within the line or just past its end.
// Any violation aborts, which libFuzzer reports as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lineedit.h"

static void fail(const char* what) {
  std::fprintf(stderr, "lineedit_fuzz: %s\n", what);
  std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::u32string> history = {U"x←⍳10", U"+/x", U"'open"};
  KeyDecoder keys;
  LineEditor e;
  line_edit_start(&e, U"      ", &history, 3);
  uint32_t row = 0;
  uint32_t cols = size ? 1 + data[0] % 40 : 10;
  for (size_t i = 1; i < size; i++) {
    EditKey k;
    if (!key_decode(&keys, data[i], e.buf.empty(), &k)) continue;
    EditOutcome o = line_edit_key(&e, k);
    if (e.cursor > e.buf.size()) fail("the cursor stands past the end of the line");
    line_render(U"  ", e.buf, e.cursor, cols, &row);
    if (row > (2 + e.buf.size() + e.cursor) / cols + 1) fail("the cursor row is outside the line");
    if (o != EDIT_GOING) line_edit_start(&e, U"", &history);
  }
  line_render_final(U"  ", e.buf, cols, &row);
  if (row != 0) fail("the final draw leaves the cursor row");
  return 0;
}
