/*
 * Writes a crash dump when the interpreter hits a system error or a fatal signal, and picks the
 * dump's file name. syserr_install records the machine stack's top, sets report as system_error's
 * hook and routes SIGSEGV, SIGBUS, SIGFPE and SIGILL to on_fatal_signal. That handler saves the
 * faulting stack pointer and calls system_error. Through the hook, report then chooses a name with
 * syserr_dump_name, writes the file with syserr_write_dump and ends the process with exit status
 * 3. The writer emits the header, the heap and stack sections and a text trailer, then patches the
 * real section counts into the header.
 */
#include "syserr.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include "error.h"
#include "memory1.h"
#include "memory3.h"
#include "sesloop.h"
#include "stack.h"
#include "startup.h"
#include "wsfile.h"

constexpr int SYSERR_SIGNAL = 998;              // a fatal signal that nothing handled
constexpr uint16_t SECTION_MACHINE_STACK = 49;
constexpr uint64_t MACHINE_STACK_MAX = 262164;

// Set once by syserr_install; while it is null the dump gets no machine-stack section.
static const char* stack_top = nullptr;
// Filled only by on_fatal_signal, and only on x86-64 or AArch64; otherwise it stays null.
static const char* fault_sp = nullptr;   // the machine stack where a signal struck

// ================================================================ writing

namespace {

namespace {
struct Out {
  int fd;
  bool ok = true;
  // Loops because write may take only part of the buffer, and retries after EINTR. After the first
  // failure ok stays false, so every later put does nothing until a caller resets ok.
  void put(const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (ok && n) {
      ssize_t k = ::write(fd, c, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        ok = false;
        return;
      }
      c += k;
      n -= size_t(k);
    }
  }
  void line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Passing one byte less than the buffer keeps room for the newline that replaces the
    // terminator below.
    int n = std::vsnprintf(buf, sizeof buf - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the untruncated length, so a line over 1022 characters is cut to 1022 and
    // the newline still fits.
    if (size_t(n) > sizeof buf - 2) n = int(sizeof buf - 2);
    buf[n++] = '\n';
    put(buf, size_t(n));
  }
};
}  // namespace

// A region's bytes; memory the host no longer maps gives a write error,
// never a fault, so a damaged heap still leaves what can be read.
void region_section(Out& o, uint16_t number, uint16_t id, Addr from, Addr to, uint32_t& count) {
  if (to < from) return;
  uint8_t h[WS_SECTION_BYTES];
  // The length counts four bytes past top, matching the bytes written on the next line.
  ws_section_header(h, number, id, 0, uint64_t(to - from) + 4, from);
  o.put(h, sizeof h);
  o.put(pk(from), uint64_t(to - from) + 4);
  count++;
}

}  // namespace

bool syserr_write_dump(const std::string& path, int code, int second, int os_errno) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  Out o{fd};
  Heap& m = heaps[HEAP_MAIN];
  uint8_t head[WS_HEADER_BYTES];
  ws_header(head, WS_KIND_DUMP, m.base, uint64_t(m.top - m.base) + 4, 1, 0);
  o.put(head, sizeof head);
  o.put(root_record, WS_ROOT_BYTES);
  // The main heap image plus four bytes past top, the same length given in the header.
  o.put(pk(m.base), uint64_t(m.top - m.base) + 4);

  uint32_t stacks = 0, others = 0;
  uint8_t sh[WS_SECTION_BYTES];
  ws_section_header(sh, WS_SECTION_STACK, 0, 0, 0, 0);   // the thread's stack lives in the heap
  o.put(sh, sizeof sh);
  stacks++;
  // Heaps 5 to 15 count as stack sections and heaps 3 down to 0 as other sections. The two counts
  // go into the header at the end.
  for (int i = 5; i <= 15; i++)
    if (heaps[i].in_use) region_section(o, uint16_t(i), uint16_t(i), heaps[i].base, heaps[i].top, stacks);
  for (int i = 3; i >= 0; i--)
    if (heaps[i].in_use) region_section(o, uint16_t(i), uint16_t(i), heaps[i].base, heaps[i].top, others);
  char here;
  // Without a recorded fault, the address of this local stands in for the current stack pointer.
  const char* lo = fault_sp ? fault_sp : &here;
  // On the signal stack with no record of where the fault was, the machine
  // stack is not known: no section.
  if (stack_top && lo < stack_top && stack_top - lo < (64 << 20)) {
    uint64_t n = uint64_t(stack_top - lo);
    // The length is capped and rounded down to a multiple of 4: a span of 1003 bytes gives 1000.
    if (n > MACHINE_STACK_MAX) n = MACHINE_STACK_MAX;
    n &= ~uint64_t(3);
    ws_section_header(sh, SECTION_MACHINE_STACK, 0, 0, n, uint64_t(reinterpret_cast<uintptr_t>(lo)));
    o.put(sh, sizeof sh);
    o.put(lo, n);
    others++;
  }

  // The trailer, even after a region that could not be read to its end.
  o.ok = true;
  o.put("\n========================== Interesting Information\n", 52);
  const StartupFlags& f = startup_flags;
  struct {
    const char* label;
    unsigned long long v;
  } hex[] = {{"BuildID:", 0},
             {"syserror:", unsigned(code)},
             {"errno:", unsigned(os_errno)},
             {"detail:", unsigned(second)},
             {"DFLAGS:", f.DFLAGS},
             {"MAXWS:", f.MAXWS},
             {"MAXWP:", 0},
             {"FXQLX:", f.FXQLX},
             {"SESSION:", f.SESSION},
             {"INASCII:", f.INASCII},
             {"QUIT:", f.QUIT},
             {"PBANNER:", f.PBANNER},
             {"EXITCODE:", unsigned(f.EXITCODE)},
             {"LOAD_EVENT:", f.LOAD_EVENT},
             {"DEFAULT_QFILE:", f.DEFAULT_QFILE},
             {"FAST_FCHK:", f.FAST_FCHK}};
  // Each label is left-aligned in 32 columns, followed by its value in hex.
  for (auto& h : hex) o.line("!%-32s 0x%llx", h.label, h.v);
  o.line("!%-32s %10d", "MAJOR_VERSION:", 15);
  o.line("!%-32s %10d", "MINOR_VERSION:", 0);
  o.line("!%-32s %10d", "SVN_REVISION:", 0);
  o.line("!%-32s %10d", "BITS:", 32);
  o.line("!EDITION:                            Unicode");
  o.line("!%-32s %10d", "DEBUG:", 0);
  o.line("!Created: %s %s", __DATE__, __TIME__);
  std::string cmd;
  // The startup arguments from the third on, joined by single blanks.
  for (size_t i = 2; i < startup_args.size(); i++) cmd += (i > 2 ? " " : "") + startup_args[i];
  o.line("!CommandLine: %s", cmd.c_str());
  o.line("!WSID: ");
  o.line("!%-32s 0x%08x", "sediment:", unsigned(m.sediment));
  o.line("!%-32s 0x%08x", "wsptr:", unsigned(m.base));
  o.line("!%-32s 0x%08llx", "top_of_Cstack:", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(stack_top)));
  if (code >= 990) o.line("!ExceptionCode: signal %d", second);
  o.line("!CStack:");
  void* frames[64];
  int nf = ::backtrace(frames, 64);
  for (int i = 0; i < nf; i++)
    o.line("!  0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])));
  o.line("!CStack: END.");
  o.line("!AddressSpace:");
  // The process's memory map is copied line by line, each line prefixed with "!  ".
  int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps >= 0) {
    char buf[4096];
    std::string line;
    ssize_t k;
    while ((k = ::read(maps, buf, sizeof buf)) > 0) {
      for (ssize_t i = 0; i < k; i++) {
        if (buf[i] == '\n') {
          o.line("!  %s", line.c_str());
          line.clear();
        } else {
          line.push_back(buf[i]);
        }
      }
    }
    ::close(maps);
  }
  // The state indicator, frame by frame, as far as it can be walked.
  bool crashed = false;
  unsigned depth = 0;
  // Follows word 3 of each frame while it is a pocket reference. A link outside the main heap, or
  // more than 100000 frames, ends the walk as CRASHED.
  for (Addr a = root_record->slot[RS_SI]; is_pocket_ref(a); depth++) {
    if (a < m.base || a >= m.top || depth > 100000) {
      crashed = true;
      break;
    }
    Pocket* fr = pk(a);
    o.line("!APLStack: frame 0x%04x", frame_tag_of(fr));
    a = words(fr)[3];
  }
  o.line(crashed ? "!APLStack: CRASHED." : "!APLStack: END.");

  // The real counts of sections.
  uint8_t counts[8];
  // Both counts are stored little-endian, four bytes each, and written at byte offset 32 of the
  // header.
  for (int i = 0; i < 4; i++) counts[i] = uint8_t(stacks >> (8 * i)), counts[4 + i] = uint8_t(others >> (8 * i));
  // A dump that could be created is reported even when a region could not
  // be read to its end: what it holds is still worth having.
  if (o.ok) (void)!::pwrite(fd, counts, 8, 32);
  ::close(fd);
  return true;
}

// ================================================================ names

namespace {

// Matches prefix, then 1 to 15 decimal digits, then suffix, and returns the digits as a number.
// For example, "core12.bin" with prefix "core" and suffix ".bin" gives 12. Fifteen digits always
// fit in a long long.
bool numbered(const std::string& name, const std::string& prefix, const std::string& suffix, long long* n) {
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.size() > 15) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  *n = std::atoll(digits.c_str());
  return true;
}

}  // namespace

std::string syserr_dump_name(const std::string& configured, long long max_cores) {
  // An empty or over-long (260 or more) configured name falls back to "aplcore".
  std::string name = configured.empty() || configured.size() >= 260 ? "aplcore" : configured;
  size_t star = name.find('*');
  if (star == std::string::npos) return name;
  size_t sep = name.find_last_of("/\\");
  // A second "*", or a "*" in the directory part, also gives plain "aplcore".
  if (name.find('*', star + 1) != std::string::npos || (sep != std::string::npos && star < sep)) return "aplcore";
  // Without a separator the current directory is searched. A separator at position 0 means the
  // root directory.
  std::string dir = sep == std::string::npos ? "." : name.substr(0, sep == 0 ? 1 : sep);
  std::string file = sep == std::string::npos ? name : name.substr(sep + 1);
  std::string prefix = file.substr(0, star - (sep == std::string::npos ? 0 : sep + 1));
  std::string suffix = file.substr(prefix.size() + 1);
  DIR* d = ::opendir(dir.c_str());
  long long count = 0, newest_n = 0;
  std::string oldest;
  std::time_t oldest_t = 0, newest_t = 0;
  bool any = false;
  if (d) {
    while (dirent* e = ::readdir(d)) {
      long long n;
      if (!numbered(e->d_name, prefix, suffix, &n)) continue;
      struct stat st;
      std::string p = dir + "/" + e->d_name;
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      count++;
      // Oldest and newest are judged by modification time, not by the number in the name.
      if (!any || st.st_mtime < oldest_t) oldest = p, oldest_t = st.st_mtime;
      if (!any || st.st_mtime > newest_t) newest_n = n, newest_t = st.st_mtime;
      any = true;
    }
    ::closedir(d);
  }
  // At most one file is removed per dump. For example, with MAXAPLCORES 2, core1.bin the oldest
  // and core3.bin the newest, core1.bin is deleted and the result is core4.bin.
  if (any && count >= max_cores) ::unlink(oldest.c_str());
  std::string num = std::to_string(any ? newest_n + 1 : 1);
  return name.substr(0, star) + num + name.substr(star + 1);
}

// ================================================================ the procedure

static void report(int code, int second, int os_errno) {
  std::string configured = param_get("APLCORENAME").value_or("");
  long long max_cores = param_get_int("MAXAPLCORES", 2147483647);
  char msg[96];
  // The message shows the system-error code and the OS error; the detail value goes only into the
  // dump.
  std::snprintf(msg, sizeof msg, "Syserror: %i code: %i", code, os_errno);
  // The session's pending output is flushed before anything is written to stderr.
  session_flush();
  if (max_cores == 0) {
    std::fprintf(stderr, "%s\n  Aplcore was not created.\n", msg);
    std::fflush(stderr);
    // _Exit ends the process without running exit handlers or flushing stdio, hence the explicit
    // fflush before it.
    std::_Exit(3);
  }
  std::string name = syserr_dump_name(configured, max_cores);
  if (!syserr_write_dump(name, code, second, os_errno)) {
    std::fprintf(stderr, "%s\nCould not write file %s. Core file is NOT saved.\n", msg, name.c_str());
    std::fflush(stderr);
    std::_Exit(3);
  }
  std::fprintf(stderr, "%s\nAn aplcore file \"%s\" has been created.\n", msg, name.c_str());
  std::fflush(stderr);
  std::_Exit(3);
}

// SA_NODEFER leaves the signal unblocked inside the handler. Resetting it to SIG_DFL therefore
// makes a second fault of the same kind end the process instead of re-entering.
static void on_fatal_signal(int sig, siginfo_t*, void* context) {
  // A fault while the dump is written ends the process at once.
  std::signal(sig, SIG_DFL);
#if defined(__x86_64__)
  fault_sp = reinterpret_cast<const char*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  fault_sp = reinterpret_cast<const char*>(static_cast<ucontext_t*>(context)->uc_mcontext.sp);
#endif
  // system_error receives the signal number as its detail, so the trailer's ExceptionCode line
  // shows it.
  system_error(SYSERR_SIGNAL, sig);
}

void syserr_install(const void* top) {
  stack_top = static_cast<const char*>(top);
  system_error_report = report;
  // A static 256 KiB alternate stack lets the handler run even when the fault is an overflow of
  // the machine stack.
  static char alt[1 << 18];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::sigaction(s, &sa, nullptr);
}
