#include "sesloop.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

#include "display.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "stack.h"
#include "sysname.h"
#include "sysvar.h"
#include "wscheck.h"

// ================================================================ text

std::u32string session_utf8_decode(std::string_view s) {
  static const char32_t least[4] = {0, 0x80, 0x800, 0x10000};
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b >= 0xC2 && b < 0xE0 ? 1 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xF0 && b < 0xF5 ? 3 : -1;
    if (extra < 0 || i + extra >= n) {
      out.push_back(U'\uFFFD');
      i++;
      continue;
    }
    char32_t c = extra == 0 ? b : b & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; k++) {
      unsigned char cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (!ok || c < least[extra] || (c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) {
      out.push_back(U'\uFFFD');
      i++;
      continue;
    }
    out.push_back(c);
    i += extra + 1;
  }
  return out;
}

std::string session_utf8_encode(std::u32string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char32_t c : t) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c <= 0x10FFFF) {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

static bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }

// ================================================================ character vectors

// The narrowest character type that holds every code point of the text.
static ElType char_type_for(std::u32string_view t) {
  char32_t top = 0;
  for (char32_t c : t) top = c > top ? c : top;
  return top < 0x100 ? wchar8 : top < 0x10000 ? wchar16 : wchar32;
}

static void char_data_fill(Pocket* p, std::u32string_view t) {
  void* d = data_of(p);
  switch (eltype_desc[eltype_of(p)].bytes) {
    case 1:
      for (size_t i = 0; i < t.size(); i++) static_cast<uint8_t*>(d)[i] = uint8_t(t[i]);
      break;
    case 2:
      for (size_t i = 0; i < t.size(); i++) static_cast<uint16_t*>(d)[i] = uint16_t(t[i]);
      break;
    default:
      std::memcpy(d, t.data(), 4 * t.size());
  }
}

// A character vector of the text in the current heap, narrowest type. New reference.
static Pocket* char_vector(std::u32string_view t) {
  Pocket* p = new_vector(char_type_for(t), uint32_t(t.size()));
  char_data_fill(p, t);
  p->type |= TW_NARROWED;
  return p;
}

// Code points of a simple character vector (char8 through the clear ⎕AVU).
static std::u32string char_vector_text(Pocket* p) {
  uint32_t n = count_of(p);
  std::u32string out(n, U' ');
  const void* d = data_of(p);
  ElType t = eltype_of(p);
  for (uint32_t i = 0; i < n; i++) {
    switch (t) {
      case char8: out[i] = avu_default[static_cast<const uint8_t*>(d)[i]]; break;
      case wchar8: out[i] = static_cast<const uint8_t*>(d)[i]; break;
      case wchar16: out[i] = static_cast<const uint16_t*>(d)[i]; break;
      default: out[i] = static_cast<const uint32_t*>(d)[i]; break;
    }
  }
  return out;
}

// ================================================================ output
//
// The current output row is kept as text so that input that continues it
// (a prompt, the row ⍞← left open) goes into the session log as one row.

static void write_stdout(const char* s, size_t n) { std::fwrite(s, 1, n, stdout); }
SessionWriteFn session_write = write_stdout;

void session_flush() {
  if (session_write == write_stdout) std::fflush(stdout);
}

static std::string screen_row;     // UTF-8 of the open row
static bool row_open = false;

static void log_row(std::string_view utf8) {
  if (session_buffers[SB_LOG].bytes) session_buffer_append(SB_LOG, session_utf8_decode(utf8));
}

void session_print(std::string_view s) {
  if (s.empty()) return;
  session_write(s.data(), s.size());
  screen_row += s;
  row_open = true;
}

void session_print_line(std::string_view s) {
  session_write(s.data(), s.size());
  session_write("\n", 1);
  screen_row += s;
  log_row(screen_row);
  screen_row.clear();
  row_open = false;
}

void session_end_line() {
  if (row_open) session_print_line("");
}

bool session_line_open() { return row_open; }

// The display options from the system variables of the moment.
struct SessionDisplay {
  DisplayOptions o;
  int32_t avu[256];
};

static void display_options_read(SessionDisplay* h) { display_options_current(&h->o, h->avu); }

// A display can be long (a matrix of a hundred thousand empty rows): an
// interrupt stops it between rows.
static void write_display_row(const char* s, size_t n, void*) {
  if (interrupt_pending || exec_weak_interrupt) {
    interrupt_pending = false;
    exec_weak_interrupt = false;
    raise_error(INTERRUPT);
  }
  session_print_line(std::string_view(s, n));
}

void session_show_value(Pocket* v) {
  SessionDisplay h;
  LocalRoot rv(v);
  display_options_read(&h);
  display_array(rv.p(), h.o, write_display_row, nullptr);
}

void session_show_error(int en, const char* const* lines, int nlines) {
  session_end_line();
  for (int i = 0; i < nlines; i++) session_print_line(lines[i]);
}

// A function value: a pocket (derived, defined, dfn) is displayed like any
// object; a primitive shows its glyph, a system function its name, an idiom
// its text.
static void session_show_function(FnValue f) {
  session_end_line();
  session_print_line(session_utf8_encode(function_text(f)));
}

static void append_char(char32_t c, void* ctx) { static_cast<std::u32string*>(ctx)->push_back(c); }

// The text of a tokenised line for the error display, and the caret column.
static std::string session_line_text(Pocket* tokstr, Pocket* namelist, uint32_t token_pos, uint32_t* column) {
  std::u32string text;
  int64_t col = detokenise(tokstr, namelist, append_char, &text, token_pos);
  *column = col < 0 ? 0 : uint32_t(col);
  return session_utf8_encode(text);
}

void session_quad_output(Pocket* v) { session_show_value(v); }

void session_quote_quad_output(Pocket* v) {
  SessionDisplay h;
  LocalRoot rv(v);
  display_options_read(&h);
  std::vector<std::string> rows = display_lines(rv.p(), h.o);
  for (size_t i = 0; i < rows.size(); i++) {
    if (i + 1 < rows.size())
      session_print_line(rows[i]);
    else
      session_print(rows[i]);
  }
}

// ================================================================ session buffers

SessionBuffer session_buffers[SB_COUNT] = {
    {"session log", "LOG_SIZE", 81920, 0, 0, 0, 0, 0},
    {"PF key buffer", "PFKEY_SIZE", 10240, 0, 0, 0, 0, 0},
    {"input buffer", "INPUT_SIZE", 10240, 0, 0, 0, 0, 0},
    {"history buffer", "HISTORY_SIZE", 10240, 0, 0, 0, 0, 0},
};
static_assert(SB_COUNT <= HEAP_MAIN, "the session buffers are the heaps below the main heap");

// A ring slot holding this tag is an empty line (no pocket is needed for it;
// the workspace's shared empty vector cannot be used, because a clear
// workspace rebuilds it while the buffers live on).
constexpr Addr EMPTY_LINE = 1;
constexpr int SYSERR_SESSION = 64;

static uint32_t ring_capacity(const SessionBuffer& b) { return count_of(pk(b.ring)); }
static Addr& ring_slot(const SessionBuffer& b, uint32_t i) {
  return slots_of(pk(b.ring))[(b.first + i) % ring_capacity(b)];
}

// The rings live in their own heaps, held by this walker with count 0: the
// compactor and the integrity check then leave them alone, and an allocation
// scan of their heap does not take them for garbage.
static void buffers_walk(SlotVisitor v, void* ctx) {
  for (SessionBuffer& b : session_buffers)
    if (b.bytes && is_pocket_ref(b.ring)) v(&b.ring, ctx);
}

// Allocation in a buffer's heap: interrupts are not taken there, and the
// heap never compacts (its full handler raises WS FULL, which the callers
// meet by giving up the oldest lines).
struct BufferHeap {
  Heap* saved;
  bool armed;
  explicit BufferHeap(int id) : saved(heap), armed(interrupts_armed) {
    heap = &heaps[id];
    interrupts_armed = false;
  }
  ~BufferHeap() {
    heap = saved;
    interrupts_armed = armed;
  }
};

static void buffer_heap_full(uint32_t n) {
  if (!heap_raise_top(n)) raise_error(WS_FULL);
}

static void buffer_drop_oldest(SessionBuffer& b) {
  Addr& s = ring_slot(b, 0);
  if (is_pocket_ref(s)) {
    uint32_t size = size_of(pk(s));
    b.words = b.words > size ? b.words - size : 0;
    release(pk(s));
  }
  s = 0;
  b.first = (b.first + 1) % ring_capacity(b);
  b.count--;
}

// Appends a line; with `make_room` the oldest lines give way when the heap or
// the ring is full, otherwise a line that does not fit is refused (false).
static bool buffer_append(int id, std::u32string_view line, bool make_room) {
  SessionBuffer& b = session_buffers[id];
  if (!b.bytes) return false;
  if (b.count == ring_capacity(b)) {
    if (!make_room) return false;
    buffer_drop_oldest(b);
  }
  Addr a = EMPTY_LINE;
  if (!line.empty()) {
    // A line larger than all the heap besides the ring never fits: refused
    // before any older line gives way for it.
    uint64_t room = heap_region_words(&heaps[id]) - size_of(pk(b.ring)) - 1;
    uint32_t need = data_size(char_type_for(line), 1, uint32_t(line.size()));
    if (line.size() > room * 4 || need > room) return false;
    // Older lines give way before the heap is asked, while the lines held
    // leave less than twice the need free: a full heap would be scanned in
    // vain for every line written.
    while (make_room && b.count && b.words + 2ull * need > room) buffer_drop_oldest(b);
    for (;;) {
      try {
        BufferHeap in(id);
        Pocket* p = new_vector(char_type_for(line), uint32_t(line.size()));
        char_data_fill(p, line);
        p->type |= TW_FIXED_TYPE;
        a = addr_of(p);
        b.words += size_of(p);
        break;
      } catch (const AplError& e) {
        if (e.en != WS_FULL && e.en != LIMIT_ERROR) throw;
        if (!make_room || b.count == 0 || e.en == LIMIT_ERROR) return false;
        buffer_drop_oldest(b);
      }
    }
  }
  b.count++;
  ring_slot(b, b.count - 1) = a;
  return true;
}

void session_buffer_append(int id, std::u32string_view line) { buffer_append(id, line, true); }

uint32_t session_buffer_lines(int id) { return session_buffers[id].count; }

std::u32string session_buffer_line(int id, uint32_t i) {
  const SessionBuffer& b = session_buffers[id];
  if (i >= b.count) return {};
  Addr a = ring_slot(b, i);
  return is_pocket_ref(a) ? char_vector_text(pk(a)) : std::u32string();
}

void session_buffer_clear(int id) {
  SessionBuffer& b = session_buffers[id];
  while (b.count) buffer_drop_oldest(b);
  b.words = 0;
  b.first = 0;
}

static std::string buffer_message(const SessionBuffer& b, uint32_t bytes) {
  return std::string("There is insufficient free contiguous memory to obtain a ") + size_text(bytes) + " " +
         b.name;
}

bool session_buffer_make(int id, uint32_t bytes, ReserveFn reserve) {
  static bool walker_added = false;
  if (!walker_added) {
    roots_add_walker(buffers_walk);
    walker_added = true;
  }
  SessionBuffer& b = session_buffers[id];
  Addr base = vmem_init() ? reserve(bytes, 0) : 0;
  if (!base) {
    session_end_line();
    session_print_line(buffer_message(b, bytes));
    session_flush();
    if (!b.bytes) std::exit(1);
    return false;
  }
  // The lines that were kept move over as text.
  std::vector<std::u32string> kept;
  if (b.bytes) {
    for (uint32_t i = 0; i < b.count; i++) kept.push_back(session_buffer_line(id, i));
    session_buffer_clear(id);
    vmem_unreserve(heaps[id].base);
    heaps[id].in_use = false;
    b.bytes = 0;
  }
  heap_init(&heaps[id], base, bytes, buffer_heap_full);
  {
    BufferHeap in(id);
    // Room for more lines than the heap can hold: every line needs at least
    // five words besides its slot.
    uint32_t capacity = bytes / 24 > 16 ? bytes / 24 : 16;
    Pocket* ring = new_vector(nested, capacity);
    ring->refc = 0;
    b.ring = addr_of(ring);
  }
  b.bytes = bytes;
  b.first = b.count = 0;
  b.words = 0;
  for (const std::u32string& line : kept) session_buffer_append(id, line);
  return true;
}

void session_buffers_init() {
  for (int id = 0; id < SB_COUNT; id++) {
    const SessionBuffer& b = session_buffers[id];
    uint32_t bytes = param_get_size(b.param, b.minimum, b.minimum);
    session_buffer_make(id, bytes, vmem_reserve);
  }
}

void session_buffers_verify() {
  for (int id = 0; id < SB_COUNT; id++) {
    const SessionBuffer& b = session_buffers[id];
    if (!b.bytes) continue;
    const Heap& h = heaps[id];
    if (!h.in_use || b.ring < h.base || b.ring >= h.top) system_error(SYSERR_SESSION, id);
    Pocket* ring = pk(b.ring);
    if (kind_of(ring) != KIND_NESTED || ring->refc != 0 || b.count > ring_capacity(b))
      system_error(SYSERR_SESSION, id);
    for (uint32_t i = 0; i < ring_capacity(b); i++) {
      Addr a = slots_of(ring)[i];
      bool in_ring = (i + ring_capacity(b) - b.first) % ring_capacity(b) < b.count;
      if (!in_ring) {
        if (a) system_error(SYSERR_SESSION, id);
        continue;
      }
      if (a == EMPTY_LINE) continue;
      if (a < h.base || a >= h.top) system_error(SYSERR_SESSION, id);
      Pocket* p = pk(a);
      if (kind_of(p) != KIND_SIMPLE || rank_of(p) != 1 || p->refc != 1 || !(p->type & TW_FIXED_TYPE) ||
          !(eltype_desc[eltype_of(p)].flags & EF_CHAR))
        system_error(SYSERR_SESSION, id);
    }
  }
}

// ================================================================ the log file

static void log_file_failed(const char* what) {
  session_end_line();
  session_print_line(std::string("Failed to complete ") + what + " of log file.");
  session_print_line("Probably because the file cannot be accessed.");
}

static void put_word(std::string& out, uint32_t w) {
  for (int i = 0; i < 4; i++) out.push_back(char((w >> (8 * i)) & 0xFF));
}

bool session_log_save(const std::string& path) {
  const SessionBuffer& b = session_buffers[SB_LOG];
  uint32_t from = 0;
  if (b.bytes && b.count && ring_slot(b, 0) == EMPTY_LINE) from = 1;
  uint32_t n = b.bytes ? b.count - from : 0;
  std::string out;
  put_word(out, LOG_FILE_ID);
  put_word(out, LOG_FILE_CHECK);
  put_word(out, n);
  for (uint32_t i = from; i < from + n; i++) {
    Addr a = ring_slot(b, i);
    ElType t = wchar8;
    uint32_t count = 0;
    const char* data = nullptr;
    if (is_pocket_ref(a)) {
      t = eltype_of(pk(a));
      count = count_of(pk(a));
      data = static_cast<const char*>(data_of(pk(a)));
    }
    put_word(out, uint32_t(t) * 0x1000001u);
    put_word(out, count);
    if (count) out.append(data, size_t(count) * eltype_desc[t].bytes);
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  bool ok = f && std::fwrite(out.data(), 1, out.size(), f) == out.size();
  if (f && std::fclose(f) != 0) ok = false;
  if (!ok) log_file_failed("write");
  return ok;
}

// The lines of a log file's bytes, or nothing when they do not form one.
static std::optional<std::vector<std::u32string>> log_file_parse(const std::string& bytes) {
  size_t at = 0;
  auto word = [&](uint32_t* w) {
    if (bytes.size() - at < 4) return false;
    *w = 0;
    for (int i = 0; i < 4; i++) *w |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    at += 4;
    return true;
  };
  uint32_t id, check, count;
  if (!word(&id) || !word(&check) || !word(&count) || check != LOG_FILE_CHECK) return std::nullopt;
  uint32_t version = (id >> 16) & 0xFF;
  std::vector<std::u32string> lines;
  for (uint32_t k = 0; k < count; k++) {
    ElType t = wchar32;
    if (version >= 2) {
      uint32_t tw;
      if (!word(&tw)) return std::nullopt;
      t = static_cast<ElType>(tw & 15);
      if (t >= ELTYPE_COUNT || !(eltype_desc[t].flags & EF_CHAR)) return std::nullopt;
    }
    uint32_t n;
    if (!word(&n)) return std::nullopt;
    uint32_t width = eltype_desc[t].bytes;
    if ((bytes.size() - at) / width < n) return std::nullopt;
    std::u32string line(n, U' ');
    for (uint32_t i = 0; i < n; i++) {
      uint32_t c = 0;
      for (uint32_t j = 0; j < width; j++) c |= uint32_t(uint8_t(bytes[at + j])) << (8 * j);
      at += width;
      line[i] = t == char8 ? char32_t(avu_default[c]) : char32_t(c);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

bool session_log_load(const std::string& path) {
  std::string bytes;
  bool ok = false;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
    ok = !std::ferror(f);
    std::fclose(f);
  }
  std::optional<std::vector<std::u32string>> lines;
  if (ok) lines = log_file_parse(bytes);
  if (!lines || !session_buffers[SB_LOG].bytes) {
    log_file_failed("read");
    return false;
  }
  session_buffer_clear(SB_LOG);
  for (const std::u32string& line : *lines)
    if (!buffer_append(SB_LOG, line, false)) break;
  return true;
}

std::string session_log_file_name() {
  std::optional<std::string> inuse = param_get("LOG_FILE_INUSE");
  if (inuse && !inuse->empty() && std::strtol(inuse->c_str(), nullptr, 10) == 0) return "";
  std::optional<std::string> name = param_get("LOG_FILE");
  if (!name || name->empty()) return "";
  std::string folded;
  for (char c : *name) folded.push_back(char(c >= 'a' && c <= 'z' ? c - 32 : c));
  if (folded == "NUL" || folded == "/DEV/NULL") return "";
  size_t slash = name->find_last_of('/');
  size_t dot = name->find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) *name += ".vlf";
  return *name;
}

// ================================================================ interrupts

volatile sig_atomic_t session_input_waiting = 0;
volatile sig_atomic_t session_input_interrupt = 0;

void session_interrupt_signal() {
  if (session_input_waiting) {
    session_input_interrupt = 1;
  } else if (!exec_weak_interrupt) {
    exec_weak_interrupt = true;
  } else {
    interrupt_pending = true;
  }
}

// ================================================================ reading lines

static const LineSource* session_line_source = nullptr;
SessionEvaluateFn session_evaluate = nullptr;
void (*session_del_editor)() = nullptr;
const char* session_banner_hint = nullptr;
uint64_t session_keying_ms = 0;
bool session_echo_input = false;

static bool input_ended = false;       // the source reported the end of input
static bool correction_pending = false; // the input buffer's last line waits for correction

void session_set_line_source(const LineSource* src) {
  session_line_source = src;
  input_ended = false;
  correction_pending = false;
}

// The text of the history buffer, for recall at a terminal.
static std::vector<std::u32string> history_snapshot;

static size_t first_nonblank(std::u32string_view t);
static void read_history(std::vector<std::u32string>* out);
static void history_add(std::u32string_view line);

// Text that the ∇-editor puts into the input line before a line is read.
struct HeldText {
  std::u32string_view text;
  size_t cursor;
  HeldKind kind;
  std::u32string_view prompt;
};

// A line from a file or pipe typed over held text from column 0: a blank
// keeps the character under it.
static std::u32string typed_over(std::u32string_view held, std::u32string_view typed) {
  std::u32string out(held);
  for (size_t i = 0; i < typed.size(); i++) {
    if (i >= out.size()) out.push_back(typed[i]);
    else if (!is_blank(typed[i])) out[i] = typed[i];
  }
  return out;
}

// One line from the source, with the keying time, the echo and the end of
// the output row. INPUT INTERRUPT and EOF INTERRUPT are raised here.
static std::u32string input_line_get(const HeldText* held = nullptr) {
  if (input_ended) {
    startup_flags.QUIT = 1;
    raise_error(EOF_INTERRUPT);
  }
  std::u32string prefill;
  if (correction_pending && session_buffer_lines(SB_INPUT))
    prefill = session_buffer_line(SB_INPUT, session_buffer_lines(SB_INPUT) - 1);
  correction_pending = false;
  bool shown = session_line_source && session_line_source->shows_input;
  size_t cursor = prefill.size();
  if (held) {
    prefill = held->text;
    cursor = held->cursor;
    // A file or pipe does not see held text: a prompt is shown (outside
    // scripts), a line to edit is shown on a row of its own.
    if (!shown && held->kind != HELD_EDIT && !startup_script_mode) {
      session_print(session_utf8_encode(held->prompt));
    } else if (!shown && held->kind == HELD_EDIT && first_nonblank(held->text) < held->text.size()) {
      session_end_line();
      session_print_line(session_utf8_encode(held->text));
    }
  }
  session_flush();
  auto t0 = std::chrono::steady_clock::now();
  std::u32string line;
  LineRequest rq{screen_row, prefill, &line, &history_snapshot, cursor};
  LineStatus st = session_line_source ? session_line_source->read(&rq) : LINE_EOF;
  session_keying_ms += uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  if (st != LINE_OK) {
    // The source (a terminal) has ended the row itself; for a file or pipe
    // the row is ended here.
    if (shown) {
      screen_row.clear();
      row_open = false;
    } else {
      session_end_line();
    }
    if (st == LINE_EOF) {
      input_ended = true;
      startup_flags.QUIT = 1;
      raise_error(EOF_INTERRUPT);
    }
    raise_error(INPUT_INTERRUPT);
  }
  std::string utf8 = session_utf8_encode(line);
  if (session_echo_input) {
    // A line the editor reads is shown as it was typed, without the
    // session's indentation.
    std::string echo = (held ? "\x01\x02" : "\x01") + utf8 + "\n";
    session_write(echo.data(), echo.size());
  } else if (!shown && row_open) {
    session_write("\n", 1);
  }
  screen_row += utf8;
  log_row(screen_row);
  screen_row.clear();
  row_open = false;
  if (held && !shown) {
    if (held->kind != HELD_EDIT && !startup_script_mode) line = std::u32string(held->prompt) + line;
    else if (held->kind == HELD_EDIT) line = typed_over(held->text, line);
  }
  return line;
}

std::u32string session_read_edit_line(std::u32string_view held, size_t cursor, HeldKind kind,
                                      std::u32string_view prompt) {
  // Lines typed earlier in the editor can be recalled too.
  if (session_line_source && session_line_source->shows_input) read_history(&history_snapshot);
  HeldText h{held, cursor, kind, prompt};
  std::u32string line = input_line_get(&h);
  history_add(line);
  return line;
}

bool session_input_ended() { return input_ended; }

static size_t first_nonblank(std::u32string_view t) {
  size_t i = 0;
  while (i < t.size() && is_blank(t[i])) i++;
  return i;
}

// A wchar32 vector of the line (fixed-type, as the tokeniser takes it). New reference.
static Pocket* line_pocket(std::u32string_view line) {
  Pocket* p = new_vector(wchar32, uint32_t(line.size()));
  std::memcpy(data_of(p), line.data(), 4 * line.size());
  p->type |= TW_FIXED_TYPE;
  return p;
}

static ReadOutcome line_outcome(std::u32string_view line) {
  size_t i = first_nonblank(line);
  if (i == line.size()) return READ_EMPTY;
  return line[i] == U')' ? READ_COMMAND : READ_EXPRESSION;
}

static void history_add(std::u32string_view line) {
  if (first_nonblank(line) == line.size()) return;
  session_buffer_append(SB_HISTORY, line);
}

ReadOutcome session_read_line() {
  std::u32string line = input_line_get();
  history_add(line);
  temp_release(0);
  temp_slots[0].p = addr_of(line_pocket(line));
  return line_outcome(line);
}

// ================================================================ tokenising

// Tokenises the text of a line into the two roots. Null when the line can be
// executed, else the tokeniser's complaint ("open quote error", "too many
// names").
static const char* line_tokenise(std::u32string_view text, LocalRoot* tokstr, LocalRoot* namelist) {
  ScanResult r = tokenise_line(text.data(), text.size(), *namelist, *tokstr);
  return scan_status_message(r.status);
}

// Prints the tokeniser's complaint and puts the line back for correction.
static bool line_rejected(const char* complaint, std::u32string_view line) {
  if (!complaint) return false;
  session_end_line();
  session_print_line(complaint);
  if (!input_ended) {
    session_buffer_append(SB_INPUT, line);
    correction_pending = session_buffers[SB_INPUT].bytes != 0;
  }
  return true;
}

// ================================================================ ⎕ and ⍞ input

Pocket* session_evaluated_input() {
  for (;;) {
    session_end_line();
    session_print_line("\u2395:");
    if (!startup_script_mode) session_print("      ");
    std::u32string text = input_line_get();
    history_add(text);
    LocalRoot line(line_pocket(text), true);
    switch (line_outcome(text)) {
      case READ_EMPTY: continue;
      case READ_COMMAND: session_command_run(line.p()); continue;
      case READ_EXPRESSION: break;
    }
    LocalRoot tokstr(nullptr, true), namelist(nullptr, true);
    if (line_rejected(line_tokenise(text, &tokstr, &namelist), text)) continue;
    if (!session_evaluate) raise_error(NONCE_ERROR);
    if (Pocket* v = session_evaluate(tokstr.p(), namelist.p())) return v;
  }
}

Pocket* session_character_input() {
  if (startup_flags.SESSION == 0 && !startup_script_mode) raise_error(DOMAIN_ERROR);
  std::u32string text = input_line_get();
  return char_vector(text);
}

// ================================================================ commands

static void command_off(std::u32string_view) { session_off(); }

char32_t session_command_buffer[COMMAND_WIDTH + 1];
// )OFF is there from the start; the system-command module adds the others.
SessionCommand session_commands[COMMAND_TABLE_MAX] = {{"OFF", command_off}};
int session_command_count = 1;

void session_command_reset() {
  session_command_buffer[0] = COMMAND_SENTINEL;
  for (uint32_t i = 1; i <= COMMAND_WIDTH; i++) session_command_buffer[i] = U' ';
}

void session_command_add(const char* name, CommandFn fn) {
  for (int i = 0; i < session_command_count; i++) {
    if (std::strcmp(session_commands[i].name, name) == 0) {
      session_commands[i].fn = fn;
      return;
    }
  }
  if (session_command_count == COMMAND_TABLE_MAX) system_error(SYSERR_SESSION, COMMAND_TABLE_MAX);
  session_commands[session_command_count++] = {name, fn};
}

static char32_t fold_upper(char32_t c) { return c >= U'a' && c <= U'z' ? c - 32 : c; }

void session_command_run(Pocket* line) {
  std::u32string text = char_vector_text(line);
  size_t at = first_nonblank(text);
  if (text.size() - at > COMMAND_WIDTH) raise_error(INPUT_INTERRUPT);
  session_command_reset();
  for (size_t i = at; i < text.size(); i++) session_command_buffer[1 + i - at] = text[i];

  // The command sits at 1 .. 255 of the buffer, ")" first.
  const char32_t* cmd = session_command_buffer + 1;
  uint32_t i = 1;
  while (i < COMMAND_WIDTH && is_blank(cmd[i])) i++;
  std::string word;
  bool plain = true;
  for (; i < COMMAND_WIDTH && !is_blank(cmd[i]); i++) {
    char32_t c = fold_upper(cmd[i]);
    if (c >= 0x80) plain = false;
    word.push_back(char(c));
  }
  uint32_t from = i, to = COMMAND_WIDTH;
  while (from < to && is_blank(cmd[from])) from++;
  while (to > from && is_blank(cmd[to - 1])) to--;
  std::u32string args(cmd + from, cmd + to);
  for (int k = 0; plain && !word.empty() && k < session_command_count; k++) {
    if (word == session_commands[k].name) {
      session_commands[k].fn(args);
      session_command_reset();
      return;
    }
  }
  session_command_reset();
  session_end_line();
  session_print_line("Incorrect command");
}

void (*session_exit_hook)() = nullptr;

void session_off() {
  session_end_line();
  std::string log = session_log_file_name();
  if (!log.empty()) session_log_save(log);
  session_flush();
  if (session_exit_hook) session_exit_hook();
  std::fflush(nullptr);
  std::exit(startup_flags.EXITCODE);
}

// ================================================================ the loop

static bool top_frame_is(uint32_t tag) {
  Pocket* top = si_top();
  return top && frame_tag_of(top) == tag;
}

static void line_execute() {
  Pocket* line = pk(temp_slots[0].p);
  std::u32string text = char_vector_text(line);
  LocalRoot tokstr(nullptr, true), namelist(nullptr, true);
  if (line_rejected(line_tokenise(text, &tokstr, &namelist), text)) return;
  size_t i = first_nonblank(text);
  if (i < text.size() && text[i] == U'\u2207' && session_del_editor && !top_frame_is(FR_DFN)) {
    session_del_editor();
    return;
  }
  exec_line(tokstr.p(), namelist.p());
}

void session_top_level(std::function<void()> work) {
  for (;;) {
    temp_release_all();
    try {
      work();
      return;
    } catch (const SessionUnwind& u) {
      work = u.run;
    } catch (const AplError& e) {
      if (input_ended) session_off();
      session_end_line();
      session_print_line(error_name(e.en));
      return;
    }
  }
}

void session_cycle() {
  if (input_ended) session_off();
  session_end_line();
  session_command_reset();
  interrupts_armed = true;
  interrupt_pending = false;
  exec_weak_interrupt = false;
  if (top_frame_is(FR_EVALUATED_INPUT)) session_print_line("\u2395:");
  if (!startup_script_mode) session_print("      ");
  temp_release_all();
  try {
    switch (session_read_line()) {
      case READ_EMPTY: return;
      case READ_COMMAND: session_command_run(pk(temp_slots[0].p)); break;
      case READ_EXPRESSION: line_execute(); break;
    }
  } catch (const AplError& e) {
    if (input_ended) session_off();
    session_end_line();
    session_print_line(error_name(e.en));
  } catch (const SessionUnwind& u) {
    session_top_level(u.run);
  }
  uint32_t d = startup_flags.DFLAGS;
  if (d & (64 | 128)) ws_verify(0);
  if (d & (256 | 512)) session_buffers_verify();
}

static void read_history(std::vector<std::u32string>* out) {
  out->clear();
  for (uint32_t i = 0; i < session_buffer_lines(SB_HISTORY); i++) out->push_back(session_buffer_line(SB_HISTORY, i));
}

void session_run() {
  if (startup_flags.PBANNER) {
    session_print_line(PRODUCT_KEY);
    if (session_banner_hint) session_print_line(session_banner_hint);
  }
  std::string log = session_log_file_name();
  if (!log.empty()) {
    if (std::FILE* f = std::fopen(log.c_str(), "rb")) {
      std::fclose(f);
      session_log_load(log);
    }
  }
  for (;;) {
    // Only a source that shows what is typed (the terminal editor) recalls
    // earlier lines; a script would copy its whole history for every line.
    if (session_line_source && session_line_source->shows_input) read_history(&history_snapshot);
    session_cycle();
  }
}

// ================================================================ ⎕AI

static const std::chrono::steady_clock::time_point session_connected = std::chrono::steady_clock::now();

// The user number, the processor time, the time connected and the keying
// time, the three times in milliseconds.
static Pocket* niladic_ai() {
  timespec cpu{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
  auto connected = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                          session_connected);
  double v[4] = {double(getuid()), std::round(double(cpu.tv_sec) * 1e3 + double(cpu.tv_nsec) / 1e6),
                 double(connected.count()), double(session_keying_ms)};
  Pocket* z = new_vector(float64, 4);
  std::memcpy(data_of(z), v, sizeof v);
  return z;
}

constexpr uint8_t NL_AI = 0x11;

// ⎕OFF ends the session as )OFF does.
static Pocket* niladic_off() { session_off(); }

// ⎕SD: the session's rows and columns (the terminal's, else 24 by 80).
static Pocket* niladic_sd() {
  int32_t rows = 24, cols = 80;
  winsize ws{};
  if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows = ws.ws_row;
    cols = ws.ws_col;
  }
  Pocket* z = new_vector(int32, 2);
  static_cast<int32_t*>(data_of(z))[0] = rows;
  static_cast<int32_t*>(data_of(z))[1] = cols;
  narrow_in_place(z);
  return z;
}

void session_register() {
  sysname_set_niladic(NL_AI, niladic_ai);
  sysname_set_niladic(0x17, niladic_off);   // ⎕OFF
  sysname_set_niladic(0x26, niladic_sd);    // ⎕SD
  exec_hooks.show = session_show_value;
  exec_hooks.show_function = session_show_function;
  exec_hooks.error = session_show_error;
  exec_hooks.line_text = session_line_text;
  sysvar_set_hooks(SV_QUAD, session_evaluated_input, session_quad_output);
  sysvar_set_hooks(SV_QUOTE_QUAD, session_character_input, session_quote_quad_output);
  session_command_reset();
  if (const char* e = std::getenv("VELMOR_ECHO_INPUT")) session_echo_input = *e != 0;
}

// ================================================================ translation files

static std::optional<std::string> param_nonempty(const std::string& name) {
  std::optional<std::string> v = param_get(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

std::string session_translation_file(int stream, bool is_terminal, bool* redirected,
                                     bool (*exists)(const std::string& path)) {
  *redirected = false;
  std::optional<std::string> name = param_nonempty("APLT" + std::to_string(stream));
  if (!name) {
    if (is_terminal) {
      name = param_nonempty("APLT");
      if (!name) name = param_nonempty("TERM");
      if (!name) name = "default";
    } else {
      name = "redirected";
      *redirected = true;
    }
  }
  size_t sep = name->find_last_of("/\\:");
  size_t dot = name->find_last_of('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) *name += ".VOT";
  if (sep != std::string::npos) return *name;
  if (std::optional<std::string> dirs = param_nonempty("APLTRANS")) {
    // Directories separated by ":" or ";"; the first that has the file wins.
    size_t from = 0;
    while (from <= dirs->size()) {
      size_t to = dirs->find_first_of(":;", from);
      if (to == std::string::npos) to = dirs->size();
      std::string dir = dirs->substr(from, to - from);
      if (!dir.empty()) {
        std::string path = dir + (dir.back() == '/' ? "" : "/") + *name;
        if (exists(path)) return path;
      }
      from = to + 1;
    }
    return "";
  }
  if (std::optional<std::string> home = param_nonempty("VELMOR")) return *home + "/apltrans/" + *name;
  return "";
}
