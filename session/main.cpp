// velmor: the console front end. Start-up, then the session.
#include <cstdio>
#include <string>

#include "startup.h"

// ---------------------------------------------------------------- placeholder
// Stands in for the session loop until it exists: reads lines until end of
// input or ")OFF" and ignores the rest.

static bool line_is_off(const std::string& line) {
  size_t b = line.find_first_not_of(" \t");
  size_t e = line.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return false;
  std::string word = line.substr(b, e - b + 1);
  for (char& c : word)
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  return word == ")OFF";
}

static void session_placeholder_loop() {
  if (startup_flags.PBANNER) {
    std::printf("%s\n", PRODUCT_KEY);
    std::fflush(stdout);
  }
  std::string line;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, stdin)) {
    line += buf;
    if (line.back() != '\n' && !std::feof(stdin)) continue;  // a longer line: read on
    if (line_is_off(line)) break;
    line.clear();
  }
}

// ---------------------------------------------------------------- entry

int main(int argc, char** argv) {
  startup_run(argc, argv);
  session_placeholder_loop();
  return startup_flags.EXITCODE;
}
