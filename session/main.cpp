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
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sesloop.h"
#include "startup.h"
#include "syscmd.h"
#include "syserr.h"

// ---------------------------------------------------------------- interrupts

static void on_interrupt(int) { session_interrupt_signal(); }

// A write past the file size limit (RLIMIT_FSIZE) fails with EFBIG and is
// reported as any failed write is ("Can't save - write failed", a file
// error), instead of ending the session. A handler, not SIG_IGN, so that
// the programs ⎕SH and ⎕CMD start get the default again.
static void on_file_limit(int) {}

static void interrupts_install() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;   // no restart: a read waiting for input must return
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_file_limit;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGXFSZ, &sa, nullptr);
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
    // A byte-order mark before the first line is not part of it.
    if (first && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    if (first && plain.skip_shebang && bytes.compare(0, 2, "#!") == 0) continue;
    *rq->line = session_utf8_decode(bytes);
    return LINE_OK;
  }
}

static const LineSource plain_source = {plain_read, false};

// ---------------------------------------------------------------- the terminal

static termios saved_termios;
static bool termios_saved = false;

static void terminal_write(const std::string& s) {
  size_t at = 0;
  while (at < s.size()) {
    ssize_t n = write(1, s.data() + at, s.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += size_t(n);
  }
}

// Bracketed paste is asked for only while a line is read.
static bool paste_marks_on = false;

static void paste_marks(bool on) {
  if (on == paste_marks_on) return;
  terminal_write(on ? "\x1b[?2004h" : "\x1b[?2004l");
  paste_marks_on = on;
}

static void terminal_restore() {
  if (!termios_saved) return;
  paste_marks(false);
  tcsetattr(0, TCSADRAIN, &saved_termios);
}

static void terminal_raw() {
  termios t = saved_termios;
  t.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
  t.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(0, TCSADRAIN, &t);
  paste_marks(true);
}

static uint32_t terminal_columns() {
  winsize ws;
  if (ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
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

// The keyboard's state lasts from line to line (a paste can span lines).
static KeyDecoder keyboard;

// ---------------------------------------------------------------- history file
//
// Lines typed at the terminal are kept across sessions in a file under the
// XDG state directory ($XDG_STATE_HOME/velmor/history, by default
// ~/.local/state/velmor/history), one line of UTF-8 each; HISTORY_FILE names
// another file, and an empty HISTORY_FILE keeps none.

constexpr size_t HISTORY_KEEP = 1000;
static std::string history_path;

static std::string history_file_name() {
  if (std::optional<std::string> v = param_get("HISTORY_FILE")) return *v;
  std::string dir;
  if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x == '/') dir = x;
  else if (const char* h = std::getenv("HOME"); h && *h) dir = std::string(h) + "/.local/state";
  else return "";
  return dir + "/velmor/history";
}

// Makes the directories above path (owner only).
static void make_parents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0700);
}

static void history_load() {
  history_path = history_file_name();
  if (history_path.empty()) return;
  std::FILE* f = std::fopen(history_path.c_str(), "rb");
  if (!f) return;
  std::vector<std::string> lines;
  std::string line;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c != '\n') {
      line.push_back(char(c));
      continue;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
  }
  std::fclose(f);
  size_t from = lines.size() > HISTORY_KEEP ? lines.size() - HISTORY_KEEP : 0;
  for (size_t i = from; i < lines.size(); i++) session_buffer_append(SB_HISTORY, session_utf8_decode(lines[i]));
  // A file that has grown to twice what is kept is cut back.
  if (lines.size() > 2 * HISTORY_KEEP) {
    std::string tmp = history_path + ".new";
    if (std::FILE* o = std::fopen(tmp.c_str(), "wb")) {
      bool ok = true;
      for (size_t i = from; i < lines.size(); i++)
        ok = ok && std::fwrite(lines[i].data(), 1, lines[i].size(), o) == lines[i].size() && std::fputc('\n', o) != EOF;
      if (std::fclose(o) == 0 && ok) std::rename(tmp.c_str(), history_path.c_str());
      else std::remove(tmp.c_str());
    }
  }
}

static void history_save(std::u32string_view line) {
  if (history_path.empty() || line.find_first_not_of(U" \t") == std::u32string_view::npos) return;
  make_parents(history_path);
  int fd = open(history_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string bytes = session_utf8_encode(line) + "\n";
  ssize_t n = write(fd, bytes.data(), bytes.size());
  (void)n;
  close(fd);
}

// ---------------------------------------------------------------- reading a line

static std::string terminal_draw(std::u32string_view screen, const LineEditor& e, uint32_t* row) {
  if (e.searching) {
    std::u32string label = U"(search)'" + e.query + U"': ";
    return line_render(label, e.buf, e.cursor, terminal_columns(), row);
  }
  return line_render(screen, e.buf, e.cursor, terminal_columns(), row);
}

static LineStatus terminal_read(LineRequest* rq) {
  LineEditor e;
  line_edit_start(&e, rq->prefill, rq->history, rq->cursor);
  std::u32string screen = session_utf8_decode(rq->screen);
  terminal_raw();
  uint32_t row = 0;
  terminal_write(terminal_draw(screen, e, &row));
  LineStatus st = LINE_OK;
  for (;;) {
    int b = terminal_byte();
    EditKey k{EA_IGNORED};
    if (b == -1) k = {EA_EOF};
    else if (b == -2) k = {EA_INTERRUPT};
    else if (!key_decode(&keyboard, uint8_t(b), e.buf.empty(), &k)) continue;
    EditOutcome o = line_edit_key(&e, k);
    if (o == EDIT_GOING) {
      terminal_write(terminal_draw(screen, e, &row));
      continue;
    }
    if (o == EDIT_INTERRUPT) st = LINE_INTERRUPT;
    if (o == EDIT_EOF) st = LINE_EOF;
    break;
  }
  paste_marks(false);
  terminal_write(line_render_final(screen, e.buf, terminal_columns(), &row));
  terminal_restore();
  *rq->line = line_edit_text(&e);
  if (st == LINE_OK) history_save(*rq->line);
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

// ---------------------------------------------------------------- help

static const char* const usage_text =
    "usage: velmor [flags] [name=value ...] [workspace]\n"
    "       velmor -script [flags] [name=value ...] [FILE]\n"
    "\n"
    "Starts an APL session with the workspace named (./CONTINUE when none is\n"
    "named and it exists, else a clear workspace).\n"
    "\n"
    "Flags:\n"
    "  -script     read the session from FILE or standard input, without prompts\n"
    "  -b          no banner\n"
    "  -x          do not run the workspace's latent expression\n"
    "  -q, +q      leave, or stay, at the end of input\n"
    "  -DS         compact the workspace at every allocation and check it\n"
    "  -h, --help  this text\n"
    "  --version   the version\n"
    "  --keys      the keyboard chart: how to type APL glyphs\n"
    "\n"
    "Parameters (name=value on the command line, or in the environment):\n"
    "  MAXWS=256M        the workspace size\n"
    "  LOG_FILE=name     the session log file; LOG_FILE_INUSE=0 keeps none\n"
    "  HISTORY_FILE=path the terminal's line history (empty: none)\n"
    "  PREFIX_KEY=`      the key that starts a glyph at the terminal\n"
    "  DEFAULT_IO, DEFAULT_ML, DEFAULT_PP, SESSION_COLS  starting values of the\n"
    "                    system variables\n"
    "  INIFILE=path      the configuration file\n"
    "\n"
    "Parameters are looked up on the command line, then in the environment, then\n"
    "in the configuration file ($XDG_CONFIG_HOME/velmor/velmor.ini, by default\n"
    "~/.config/velmor/velmor.ini), then in the built-in defaults.\n";

static char32_t prefix_key() {
  std::optional<std::string> v = param_get("PREFIX_KEY");
  std::u32string k = v ? session_utf8_decode(*v) : std::u32string();
  return k.size() == 1 && k[0] > U' ' ? k[0] : U'`';
}

// --help, -h, --version and --keys answer and end before anything starts.
static void answer_and_exit(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage_text, stdout);
    } else if (a == "--version") {
      std::printf("velmor %s\n", PRODUCT_KEY);
    } else if (a == "--keys") {
      const char* env = std::getenv("PREFIX_KEY");
      std::u32string k = env ? session_utf8_decode(env) : std::u32string();
      std::fputs(keyboard_chart(k.size() == 1 && k[0] > U' ' ? k[0] : U'`').c_str(), stdout);
    } else {
      continue;
    }
    std::exit(0);
  }
}

// ---------------------------------------------------------------- entry

int main(int argc, char** argv) {
  answer_and_exit(argc, argv);
  syserr_install(&argc);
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
    keyboard.prefix = prefix_key();
    history_load();
    static std::string hint = "Type APL glyphs with the prefix key " + session_utf8_encode(std::u32string(1, keyboard.prefix)) +
                              " (" + session_utf8_encode(std::u32string(1, keyboard.prefix)) +
                              "r gives ⍴; velmor --keys shows them all). Leave with )OFF or Ctrl-D.";
    session_banner_hint = hint.c_str();
    session_set_line_source(&terminal_source);
  } else {
    session_set_line_source(&plain_source);
  }
  session_exit_hook = terminal_restore;
  interrupts_install();
  session_top_level(syscmd_load_first);
  session_run();
}
