// qnfiles: native files. The native tie table (negative tie numbers, one open
// descriptor each, its position and translate table) and the functions that
// read and write bytes as APL element types, lock byte ranges, read and write
// whole text files, and work with names in the file system.
//
// Host decisions:
// - every descriptor is opened with O_CLOEXEC, so no child started by ⎕SH
//   inherits a tie;
// - the sharing bits of a tie mode are kept among this system's processes
//   with flock: sharing 0x10, 0x20 and 0x30 take an exclusive flock (no other
//   tie of the file in any mode while held), 0x00 and 0x40 a shared one.
//   Programs that do not flock are not restrained;
// - ⎕NLOCK uses open-file-description locks, owned by the tie, so two ties of
//   one file in one process contend like two processes;
// - ⎕NDELETE removes a symbolic link itself, never its target.
#pragma once
#include <cstdint>
#include <string>

#include "pocket.h"

// Installs the native-file functions and unties every file when a clear
// workspace is built.
void qnfiles_register();

// Unties every native file (on )CLEAR and )LOAD).
void qnfiles_untie_all();

// ⎕NINFO with its variant options given: wildcard and follow are 0 or 1.
// Borrowed arguments; a null left argument means property 0.
Pocket* qnfiles_info(Pocket* a, Pocket* w, bool wildcard, bool follow);

// The UTF-8 path named by a simple character scalar or vector (trailing
// blanks removed); DOMAIN ERROR with message id `msgid` for anything else,
// RANK ERROR for rank 2 or more.
std::string qnfiles_path(Pocket* w, int msgid);

// The descriptor of native tie `tie` (a negative number), or -1 when no
// file is tied to it. The table keeps owning the descriptor.
int qnfiles_descriptor(int64_t tie);
