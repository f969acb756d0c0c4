// syserr: the system-error procedure and its dump file.
//
// A system error (an integrity failure, or a fatal signal caught on an
// alternate stack) writes a dump of the interpreter's state: a kind-0
// workspace file (header, root record, main heap image, end word), then
// sections for the thread stacks, the auxiliary heaps, the session buffers
// and the machine stack, then a text trailer whose lines begin with "!".
// The dump holds everything in the workspace, so it is created for the
// owner alone (mode 0600) and never through a symbolic link. Names can be
// copied out of a dump with )COPY.
//
// The name comes from APLCORENAME (else "aplcore"); a "*" in its file part
// numbers the dumps: the directory's files named prefix, digits, suffix are
// counted (regular files only), the oldest is deleted when MAXAPLCORES
// (default 2147483647) of them exist, and the new one takes the number after
// the newest one's. MAXAPLCORES 0 writes no dump.
#pragma once
#include <string>
#include <vector>

// Installs the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, on an
// alternate stack) and the report hook of system_error. stack_top is the
// top of the machine stack to dump (an address in main's frame).
void syserr_install(const void* stack_top);

// The dump's name for a configured name (numbering applied; files that
// rotation removes are deleted). Exposed for the tests.
std::string syserr_dump_name(const std::string& configured, long long max_cores);

// Writes the dump to path; false when the file cannot be created.
bool syserr_write_dump(const std::string& path, int code, int second, int os_errno);
