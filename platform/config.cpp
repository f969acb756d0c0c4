/*
 * Keeps an INI-style configuration as a flat list of section, key and value entries, filled whole
 * from a file or from text, and answers lookups against it. config_store_load checks that the path
 * is a regular file within CONFIG_STORE_MAX_BYTES, reads it and passes the text to
 * config_store_load_text, which empties the store and parses it line by line. Lookups scan the
 * list from its end, so the last of repeated keys wins, and compare names ignoring ASCII case.
 */
#include "config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

struct StoreEntry {
  std::string section;
  std::string key;
  std::string value;
};

// Entries in file order; repeated keys are all kept, and the later ones shadow the earlier in
// config_store_get.
static std::vector<StoreEntry> store;

// Only ASCII A to Z are folded; any other byte, including each byte of a UTF-8 sequence, must
// match exactly.
static bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

static std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) b++;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) e--;
  return s.substr(b, e - b);
}

// A value in double quotes keeps its blanks and any ';' or '#' inside; an
// unquoted value ends at a ';' or '#' that follows a blank (so "a#b" is kept).
static std::string store_value(std::string_view v) {
  v = trim(v);
  if (!v.empty() && v[0] == '"') {
    size_t close = v.find('"', 1);
    // An unclosed quote keeps everything after it, so "abc gives abc.
    if (close == std::string_view::npos) return std::string(v.substr(1));
    return std::string(v.substr(1, close - 1));
  }
  // Starting at 1 keeps a leading ';' or '#': "64M ; a comment" gives 64M, while "#x" stays whole.
  for (size_t i = 1; i < v.size(); i++)
    if ((v[i] == ';' || v[i] == '#') && (v[i - 1] == ' ' || v[i - 1] == '\t')) {
      v = trim(v.substr(0, i));
      break;
    }
  return std::string(v);
}

void config_store_clear() { store.clear(); }

void config_store_load_text(std::string_view text) {
  store.clear();
  bool in_section = false;
  std::string section;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Trimming drops a trailing '\r' too, so CRLF files parse the same as LF files.
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      // A broken section header must not let its keys land in the previous
      // section: keys are ignored until the next good header.
      in_section = close != std::string_view::npos && trim(line.substr(close + 1)).empty();
      // The name between the brackets is trimmed: "[ A ]" names section A.
      if (in_section) section = std::string(trim(line.substr(1, close - 1)));
      continue;
    }
    size_t eq = line.find('=');
    // Keys before the first good header, and lines without '=', are dropped.
    if (!in_section || eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) continue;
    // An empty value after '=' is stored as the empty string.
    store.push_back({section, std::string(key), store_value(line.substr(eq + 1))});
  }
}

bool config_store_load(const std::string& path) {
  // Emptied first so that every failing return leaves the store empty.
  store.clear();
  if (path.empty()) return false;
  struct stat st;
  // stat rejects missing files, directories and oversized files before opening.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (uint64_t(st.st_size) > CONFIG_STORE_MAX_BYTES) return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::string text;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    if (text.size() > CONFIG_STORE_MAX_BYTES) break;  // the file grew under us
  }
  // A file that grew past the limit while being read fails as a whole.
  bool ok = !std::ferror(f) && text.size() <= CONFIG_STORE_MAX_BYTES;
  std::fclose(f);
  if (!ok) return false;
  config_store_load_text(text);
  return true;
}

std::optional<std::string> config_store_get(std::string_view section, std::string_view name) {
  std::string sect(section);
  // The last backslash splits: with section S, "A\B\C" looks up key C in section "S\A\B".
  size_t slash = name.rfind('\\');
  if (slash != std::string_view::npos) {
    sect += '\\';
    sect += name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  for (size_t i = store.size(); i-- > 0;)
    if (equal_ignoring_case(store[i].key, name) && equal_ignoring_case(store[i].section, sect))
      return store[i].value;
  return std::nullopt;
}

std::string config_store_default_path(const char* xdg_config_home, const char* home) {
  // A non-empty XDG_CONFIG_HOME is used as given, with no check that it is absolute.
  if (xdg_config_home && *xdg_config_home) return std::string(xdg_config_home) + "/velmor/velmor.ini";
  std::string dir = home ? home : "";
  if (dir.empty()) {
    // Falls back to the password database only when home is null or empty.
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_dir) dir = pw->pw_dir;
  }
  if (dir.empty()) return "";
  return dir + "/.config/velmor/velmor.ini";
}
