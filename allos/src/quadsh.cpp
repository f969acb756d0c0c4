/*
 * Runs a host command through /bin/sh -c, or with the text placed between the cmd_prefix and
 * cmd_postfix parameters, and hands back its standard output as lines. quadsh_run spawns the child
 * with a pipe on its standard output. It polls that pipe every 100 ms so that a pending interrupt
 * can end the child, then reaps the child and splits the bytes at line feeds. ⎕SH and ⎕CMD share
 * one function: it turns a character vector into UTF-8 for quadsh_run and turns each output line
 * into a narrowed character vector. )SH and )CMD print the lines to the session instead, and
 * nothing is installed until quadsh_register runs.
 */
#include "quadsh.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "sesloop.h"
#include "startup.h"
#include "syscmd.h"
#include "sysname.h"
#include "textcodec.h"

// The child gets this process's environment unchanged.
extern char** environ;

constexpr uint8_t FN_SH = 0x6A, FN_CMD = 0x4A;
constexpr int MSG_RIGHT = 42;
constexpr int MSG_NO_START = 63;
constexpr int MSG_NO_STATUS = 65;
// The limit is checked against the command as shown, including its "/bin/sh -c " form, so without
// a prefix the usable length is 11 characters less.
constexpr size_t COMMAND_LINE_MAX = 1023;
// Output beyond this is refused rather than allowed to exhaust memory.
constexpr size_t OUTPUT_MAX = size_t(1) << 32;

// Either flag counts; raise_interrupt clears both so that one interrupt is signalled once.
static bool interrupted() { return exec_weak_interrupt || interrupt_pending; }

[[noreturn]] static void raise_interrupt() {
  exec_weak_interrupt = false;
  interrupt_pending = false;
  raise_error(INTERRUPT);
}

// Ends a child that is still running and reaps it.
static void child_end(pid_t pid) {
  kill(pid, SIGTERM);
  // The child gets up to 20 checks 10 ms apart, about 200 ms, to exit on SIGTERM before SIGKILL,
  // which it can't catch.
  for (int i = 0; i < 20; i++) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  // Waiting goes on after a signal interrupts it, so the child is reaped and left as no zombie.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Closes a descriptor when the routine leaves, also by an error.
namespace {
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

std::vector<std::string> quadsh_run(std::string_view command) {
  if (interrupted()) raise_interrupt();
  std::vector<std::string> lines;
  if (command.empty()) return lines;
  std::string line;
  // With a non-empty prefix the text run is prefix, command and postfix joined with no space
  // added, still through /bin/sh -c.
  std::optional<std::string> prefix = param_get("cmd_prefix");
  if (prefix && !prefix->empty()) {
    line = *prefix + std::string(command) + param_get("cmd_postfix").value_or("");
  } else {
    line = std::string(command);
  }
  std::string shown = (prefix && !prefix->empty()) ? line : "/bin/sh -c " + line;
  if (shown.size() > COMMAND_LINE_MAX) raise_error(DOMAIN_ERROR, MSG_NO_START);
  // The argument vector holds C strings, so an embedded NUL would silently cut the command short.
  if (line.find('\0') != std::string::npos) raise_error(DOMAIN_ERROR, MSG_RIGHT);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 onto descriptor 1 makes a copy
  // without that flag, so the write end survives the exec only as standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) raise_error_os(DOMAIN_ERROR, MSG_NO_START, errno);
  FdGuard rd{fds[0]}, wr{fds[1]};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // The child starts with the default signal actions, whatever ours are.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal is reset to its default action and none is blocked in the child, so a signal
  // ignored or blocked here is not ignored or blocked in the command.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char sh[] = "/bin/sh", dash_c[] = "-c";
  // line.data() must stay valid until posix_spawn returns; line lives to the end of the routine.
  char* argv[] = {sh, dash_c, line.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself rather than setting errno.
  if (rc != 0) raise_error_os(DOMAIN_ERROR, MSG_NO_START, rc);
  // Our copy of the write end must be closed before reading. Otherwise read never sees end of
  // file, since the pipe keeps a writer for as long as this process holds one.
  close(wr.fd);
  wr.fd = -1;

  std::string out;
  char buf[65536];
  for (;;) {
    if (interrupted()) {
      child_end(pid);
      raise_interrupt();
    }
    struct pollfd pf = {rd.fd, POLLIN, 0};
    // The 100 ms timeout bounds how long an interrupt waits while the command is silent. A timeout
    // or EINTR gives k of 0 or less and loops back to the interrupt check.
    int k = poll(&pf, 1, 100);
    if (k < 0 && errno != EINTR) {
      int err = errno;
      child_end(pid);
      raise_error_os(DOMAIN_ERROR, MSG_NO_STATUS, err);
    }
    if (k <= 0) continue;
    ssize_t n = read(rd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      child_end(pid);
      raise_error_os(DOMAIN_ERROR, MSG_NO_STATUS, err);
    }
    // End of file comes once every holder of the write end has closed it.
    if (n == 0) break;
    // The test runs before appending, so out never grows past OUTPUT_MAX, and the child is ended
    // before the error is raised.
    if (out.size() + size_t(n) > OUTPUT_MAX) {
      child_end(pid);
      raise_error(LIMIT_ERROR);
    }
    out.append(buf, size_t(n));
  }
  int status;
  // Output has ended but the child may still be running; an interrupt during this wait ends it
  // just as during reading.
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) {
      if (interrupted()) {
        child_end(pid);
        raise_interrupt();
      }
      continue;
    }
    raise_error_os(DOMAIN_ERROR, MSG_NO_STATUS, errno);
  }
  // Only death by a signal is an error; a nonzero exit status still returns the lines read. The
  // event carries the signal number as its code and strsignal's name in its text.
  if (WIFSIGNALED(status)) {
    AplError e{DOMAIN_ERROR, MSG_NO_STATUS};
    e.os_source = OS_OTHER;
    e.os_code = WTERMSIG(status);
    std::string why = std::string("Killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                      strsignal(WTERMSIG(status)) + ")";
    e.os_text = std::u16string(why.begin(), why.end());
    raise_event(e);
  }
  // Splits at each line feed and drops one carriage return just before it. "ab\r\ncd\r" gives "ab"
  // and "cd\r", and "x\n" gives only "x", because the loop ends when at reaches the size, so a
  // final line feed adds no empty line.
  size_t at = 0;
  while (at < out.size()) {
    size_t lf = out.find('\n', at);
    size_t end = lf == std::string::npos ? out.size() : lf;
    size_t stop = end > at && lf != std::string::npos && out[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(out.substr(at, stop - at));
    at = lf == std::string::npos ? out.size() : lf + 1;
  }
  return lines;
}

// The count is tested before the type, so any empty vector, numeric ones included, is an empty
// command and yields no lines.
static std::string command_of(Pocket* w_in) {
  if (!is_array(w_in)) raise_error(DOMAIN_ERROR, MSG_RIGHT);
  if (rank_of(w_in) > 1) raise_error(RANK_ERROR);
  if (count_of(w_in) == 0) return "";
  if (eltype_of(w_in) == nested || !(eltype_desc[eltype_of(w_in)].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR, MSG_RIGHT);
  LocalRoot w(w_in);
  uint32_t n = count_of(w.p());
  TextWriter tw(TE_UTF8, LE_LF);
  Cursor c;
  cursor_open(&c, &w);
  // Each element is read as a code point whatever its stored width, then written as UTF-8; a
  // failed encoding raises DOMAIN ERROR.
  cursor_set_target(&c, wchar32);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    tw.put(c.as_char());
  }
  w.cursor = nullptr;
  if (tw.failed) raise_error(DOMAIN_ERROR, MSG_RIGHT);
  return tw.out;
}

// Decodes the UTF-8 bytes to one 32-bit character each, then lets narrow_in_place store the vector
// in a narrower character type.
static Pocket* line_vector(const std::string& s) {
  std::u32string u;
  auto p = reinterpret_cast<const uint8_t*>(s.data()), end = p + s.size();
  while (p < end) u.push_back(text_utf8_next(p, end));
  if (u.size() > UINT32_MAX) raise_error(LIMIT_ERROR);
  Pocket* z = new_vector(wchar32, uint32_t(u.size()));
  std::memcpy(data_of(z), u.data(), 4 * u.size());
  narrow_in_place(z);
  return z;
}

static Pocket* sh_monadic(Pocket* w) {
  std::vector<std::string> lines = quadsh_run(command_of(w));
  if (lines.size() > UINT32_MAX) raise_error(LIMIT_ERROR);
  LocalRoot z(new_vector(nested, uint32_t(lines.size())), true);
  if (lines.empty()) {
    take_ref(perm_empty_char());
    slots_of(z.p())[0] = addr_of(perm_empty_char());
    return z.give();
  }
  // One item per output line, each a character vector, stored in output order.
  for (size_t i = 0; i < lines.size(); i++) {
    Pocket* v = line_vector(lines[i]);
    slots_of(z.p())[i] = addr_of(v);
  }
  return z.give();
}

// )SH and )CMD: the output goes to the session. A restriction list that
// leaves the command out makes it unknown, as for every other command.
static int command_index(const char* name) {
  // Searches the command table one by one; an unknown name gives -1, which is passed to
  // syscmd_allowed as it is.
  for (int i = 0; i < SYSCMD_COUNT; i++)
    if (std::strcmp(syscmd_names[i], name) == 0) return i;
  return -1;
}

static void command_run(std::u32string_view args, const char* name) {
  // A refused command prints the same text as an unknown one and runs nothing.
  if (!syscmd_allowed(command_index(name))) {
    session_end_line();
    session_print_line("Incorrect command");
    return;
  }
  // The rest of the command line, as UTF-8, is the shell command; an empty one runs nothing and
  // prints no lines.
  TextWriter tw(TE_UTF8, LE_LF);
  for (char32_t c : args) tw.put(c);
  if (tw.failed) raise_error(DOMAIN_ERROR, MSG_RIGHT);
  std::vector<std::string> lines = quadsh_run(tw.out);
  // Ends the current session line before the output so that the first output line starts on a line
  // of its own.
  session_end_line();
  for (const std::string& l : lines) session_print_line(l);
}

static void command_sh(std::u32string_view args) { command_run(args, "SH"); }
static void command_cmd(std::u32string_view args) { command_run(args, "CMD"); }

// ⎕SH and ⎕CMD are one function under two index bytes; )SH and )CMD differ only in the name
// checked against the restriction list.
void quadsh_register() {
  sysname_set_monadic(FN_SH, sh_monadic);
  sysname_set_monadic(FN_CMD, sh_monadic);
  session_command_add("SH", command_sh);
  session_command_add("CMD", command_cmd);
}
