/*
 * Talks to the host outside the session: messages on standard error, Yes/No questions on /dev/tty,
 * the install directory and sleeping. Text goes through plain_newlines first, and standard output
 * is flushed before writing so that a message follows earlier output.
 */
#include "hostio.h"

#include <unistd.h>

#include <cstdio>

static std::string plain_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size(); i++) {
    // A '\r' is dropped only before '\n'; a lone '\r' is kept.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

void hostio_message(std::string_view text) {
  std::string out = plain_newlines(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

bool hostio_is_terminal(int fd) { return isatty(fd) == 1; }

static bool answer_is_yes(const char* line) {
  while (*line == ' ' || *line == '\t') line++;
  if (*line != 'y' && *line != 'Y') return false;
  line++;
  // After 'y', only a full "es" is skipped, so "ye" leaves 'e' behind and answers No.
  if ((line[0] == 'e' || line[0] == 'E') && (line[1] == 's' || line[1] == 'S')) line += 2;
  while (*line == ' ' || *line == '\t' || *line == '\r') line++;
  return *line == '\n' || *line == 0;
}

bool hostio_ask_yes_no(std::string_view question) {
  std::string text = plain_newlines(question);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  FILE* tty = hostio_is_terminal(0) ? std::fopen("/dev/tty", "r+") : nullptr;
  if (!tty) {
    hostio_message(text + " Yes");
    return true;
  }
  std::fflush(stdout);
  std::fprintf(tty, "%s (y/n) ", text.c_str());
  std::fflush(tty);
  char line[256];
  // End of input makes fgets fail and the answer No; a line over 255 bytes is judged on its first
  // part.
  bool yes = std::fgets(line, sizeof line, tty) && answer_is_yes(line);
  std::fclose(tty);
  return yes;
}

std::string hostio_install_dir() {
  char buf[4096];
  // One byte is kept free because readlink does not terminate the path; n is used as the length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, size_t(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // An executable in the root directory gives "/" rather than "".
  return slash == 0 ? "/" : path.substr(0, slash);
}

void hostio_sleep(unsigned seconds) {
  while (seconds > 0) seconds = sleep(seconds);
}
