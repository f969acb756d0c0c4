// config: the configuration store, an INI-style file.
//
//   [Velmor APL/W 15.0 Unicode]
//   MAXWS = 64M          ; a comment
//   WSPATH = "/home/me/ws:."
//   [Velmor APL/W 15.0 Unicode\Threads]
//   Flags = 1
//
// Sections and keys compare ignoring case; when a key repeats in a section the
// last one wins. A name of the form A\B is key B of the section "<product>\A".
// The store is read whole once; a file that cannot be read (missing, a
// directory, larger than CONFIG_STORE_MAX_BYTES) leaves the store empty, and a
// line that does not parse is skipped. Nothing in here ever stops the process.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

constexpr uint64_t CONFIG_STORE_MAX_BYTES = 4u << 20;

// $XDG_CONFIG_HOME/velmor/velmor.ini, or <home>/.config/velmor/velmor.ini when
// xdg_config_home is null or empty. A null or empty home means the user's
// home directory from the password database; "" when there is none.
std::string config_store_default_path(const char* xdg_config_home, const char* home);

// Replaces the store with the contents of the file at path. False when the
// file could not be read (the store is then empty).
bool config_store_load(const std::string& path);

// Replaces the store with the given text, as if read from a file (tests).
void config_store_load_text(std::string_view text);

void config_store_clear();

// The value of name in section, quotes removed, or nothing.
std::optional<std::string> config_store_get(std::string_view section, std::string_view name);
