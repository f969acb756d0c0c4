// quadsh: ⎕SH and ⎕CMD, and the system commands )SH and )CMD: a command of
// the host's command interpreter (/bin/sh -c, or the configured cmd_prefix
// and cmd_postfix around the command), its standard output read to the end
// and split at line feeds, each line decoded as UTF-8 with ill-formed bytes
// kept as the characters of their values.
//
// The child gets an argument vector, never a command line for a shell to
// split again; its standard input is /dev/null, so a script fed to the
// interpreter on its standard input is never eaten by a child; it inherits
// no descriptor of ours (everything is opened close-on-exec). An interrupt
// while the command runs ends it (SIGTERM, then SIGKILL) and signals
// INTERRUPT.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// Installs ⎕SH ⎕CMD )SH )CMD.
void quadsh_register();

// Runs a command and returns its output lines (UTF-8 bytes, without the line
// feeds and a carriage return before them). Raises as ⎕SH does.
std::vector<std::string> quadsh_run(std::string_view command);
