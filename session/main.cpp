// velmor: the console front end. Start-up, then the session.
//
// Lines come from one of two sources. At a terminal (standard input and
// output both) they are typed into the line editor of sesloop, key by key,
// with the terminal in raw mode while a line is typed. From a file or pipe
// (and always in script mode) they are read whole, however long, up to each
// line feed.
//
// Script mode: `velmor -script FILE` reads the script from FILE and
// `velmor -script < FILE` from standard input; a first line that begins
// with "#!" is passed over, so a script can name velmor as its interpreter.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "sesloop.h"
#include "startup.h"
#include "syscmd.h"

// ---------------------------------------------------------------- interrupts

static void on_interrupt(int) { session_interrupt_signal(); }

static void interrupts_install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;   // no restart: a read waiting for input must return
  sigaction(SIGINT, &sa, nullptr);
}

// ---------------------------------------------------------------- files and pipes

struct PlainInput {
  int fd = 0;
  std::string pending;      // bytes read past the last line
  bool at_end = false;
  bool first_line = true;
  bool skip_shebang = false;
};
static PlainInput plain;

// Reads more bytes; false at the end of input. An interrupt while waiting
// sets `interrupted`.
static bool plain_fill(bool* interrupted) {
  char buf[65536];
  for (;;) {
    session_input_waiting = 1;
    ssize_t n = read(plain.fd, buf, sizeof buf);
    session_input_waiting = 0;
    if (session_input_interrupt) {
      session_input_interrupt = 0;
      if (n > 0) plain.pending.append(buf, size_t(n));
      *interrupted = true;
      return true;
    }
    if (n > 0) {
      plain.pending.append(buf, size_t(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

static LineStatus plain_read(LineRequest* rq) {
  for (;;) {
    size_t nl = plain.pending.find('\n');
    if (nl == std::string::npos && !plain.at_end) {
      bool interrupted = false;
      if (!plain_fill(&interrupted)) plain.at_end = true;
      if (interrupted) return LINE_INTERRUPT;
      continue;
    }
    if (nl == std::string::npos && plain.pending.empty()) return LINE_EOF;
    std::string bytes = plain.pending.substr(0, nl);
    plain.pending.erase(0, nl == std::string::npos ? std::string::npos : nl + 1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
    bool first = plain.first_line;
    plain.first_line = false;
    if (first && plain.skip_shebang && bytes.compare(0, 2, "#!") == 0) continue;
    *rq->line = session_utf8_decode(bytes);
    return LINE_OK;
  }
}

static const LineSource plain_source = {plain_read, false};

// ---------------------------------------------------------------- the terminal

static termios saved_termios;
static bool termios_saved = false;

static void terminal_restore() {
  if (termios_saved) tcsetattr(0, TCSADRAIN, &saved_termios);
}

static void terminal_raw() {
  termios t = saved_termios;
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(0, TCSADRAIN, &t);
}

static void terminal_write(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = write(1, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += size_t(n);
  }
}

// One byte from the terminal; -1 at the end of input, -2 on an interrupt
// signal that arrived from elsewhere.
static int terminal_byte() {
  for (;;) {
    unsigned char b;
    session_input_waiting = 1;
    ssize_t n = read(0, &b, 1);
    session_input_waiting = 0;
    if (session_input_interrupt) {
      session_input_interrupt = 0;
      return -2;
    }
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    return -1;
  }
}

// The keyboard: control keys and escape sequences become editing actions,
// other bytes are UTF-8 characters. Ctrl-D ends the input only on an empty
// line.
struct ControlKey {
  uint8_t byte;
  EditAction action;
};
static const ControlKey control_keys[] = {
    {3, EA_INTERRUPT},    {4, EA_EOF},        {9, EA_TAB},          {10, EA_ENTER},
    {13, EA_ENTER},       {11, EA_CLEAR_TO_END}, {8, EA_RUBOUT},    {127, EA_RUBOUT},
    {2, EA_LEFT},         {6, EA_RIGHT},      {16, EA_RECALL_PREV}, {14, EA_RECALL_NEXT},
};
struct EscapeKey {
  const char* seq;   // after ESC [ or ESC O
  EditAction action;
};
static const EscapeKey escape_keys[] = {
    {"A", EA_RECALL_PREV}, {"B", EA_RECALL_NEXT}, {"C", EA_RIGHT}, {"D", EA_LEFT}, {"3~", EA_BLANK},
};

static EditKey escape_key() {
  int c = terminal_byte();
  if (c != '[' && c != 'O') return {EA_IGNORED};
  std::string seq;
  for (;;) {
    int d = terminal_byte();
    if (d < 0) return {EA_IGNORED};
    seq.push_back(char(d));
    if (d >= 0x40 && d <= 0x7E) break;
  }
  for (const EscapeKey& k : escape_keys)
    if (seq == k.seq) return {k.action};
  return {EA_IGNORED};
}

static EditKey terminal_key(const LineEditor& e) {
  int b = terminal_byte();
  if (b == -1) return {EA_EOF};
  if (b == -2) return {EA_INTERRUPT};
  if (b == 27) return escape_key();
  for (const ControlKey& k : control_keys)
    if (k.byte == b) return {k.action == EA_EOF && e.used ? EA_IGNORED : k.action};
  if (b < 32) return {EA_IGNORED};
  std::string bytes(1, char(b));
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  for (int i = 0; i < extra; i++) {
    int c = terminal_byte();
    if (c < 0) break;
    bytes.push_back(char(c));
  }
  std::u32string t = session_utf8_decode(bytes);
  return {EA_CHAR, t.empty() ? U'\uFFFD' : t[0]};
}

// Shows the row: what the screen held before the line, the line, the cursor.
static void terminal_show(std::string_view screen, const LineEditor& e) {
  std::string s = "\r";
  s += screen;
  s += session_utf8_encode(line_edit_text(&e));
  s += "\x1b[K\r";
  size_t col = session_utf8_decode(screen).size() + e.cursor;
  if (col) s += "\x1b[" + std::to_string(col) + "C";
  terminal_write(s);
}

static LineStatus terminal_read(LineRequest* rq) {
  LineEditor e;
  line_edit_start(&e, rq->prefill, rq->history);
  terminal_raw();
  terminal_show(rq->screen, e);
  LineStatus st = LINE_OK;
  for (;;) {
    EditOutcome o = line_edit_key(&e, terminal_key(e));
    if (o == EDIT_GOING) {
      terminal_show(rq->screen, e);
      continue;
    }
    if (o == EDIT_INTERRUPT) st = LINE_INTERRUPT;
    if (o == EDIT_EOF) st = LINE_EOF;
    break;
  }
  e.cursor = e.used;
  terminal_show(rq->screen, e);
  terminal_write("\r\n");
  terminal_restore();
  *rq->line = line_edit_text(&e);
  return st;
}

static const LineSource terminal_source = {terminal_read, true};

// ---------------------------------------------------------------- script mode

// The script file: the last argument that is neither a flag nor a parameter
// assignment (what names the first workspace outside script mode).
static std::string script_file_name() {
  std::string name;
  for (size_t i = 2; i < startup_args.size(); i++) {
    const std::string& a = startup_args[i];
    if (a.empty() || a[0] == '-' || a[0] == '+' || a.find('=') != std::string::npos) continue;
    name = a;
  }
  return name;
}

// ---------------------------------------------------------------- entry

int main(int argc, char** argv) {
  startup_run(argc, argv);
  session_register();
  session_buffers_init();
  if (startup_script_mode) {
    plain.skip_shebang = true;
    std::string file = script_file_name();
    if (!file.empty()) {
      plain.fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (plain.fd < 0) startup_fail("the script " + file + " cannot be read", 1);
    }
    session_set_line_source(&plain_source);
  } else if (isatty(0) && isatty(1) && tcgetattr(0, &saved_termios) == 0) {
    termios_saved = true;
    session_set_line_source(&terminal_source);
  } else {
    session_set_line_source(&plain_source);
  }
  session_exit_hook = terminal_restore;
  interrupts_install();
  session_top_level(syscmd_load_first);
  session_run();
}
