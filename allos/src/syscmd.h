// syscmd: the system commands. The command table of 33 entries in its fixed
// order, the reading of name arguments and options, the restriction list,
// and the handlers of the workspace, listing, namespace and state-indicator
// commands. )SI and )SINL belong to the executor, )OFF to the session loop;
// )SH and )CMD join the table from the host-command module.
//
// Commands that empty or replace the state indicator ()CLEAR, )LOAD,
// )XLOAD, )RESET, )SIC, and ⎕LOAD) run at the top level of the interpreter:
// they throw SessionUnwind (sesloop.h), and the loop carries them out once
// every native frame of the statement that read them has gone.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The command names in table order; the index is the command's number.
constexpr int SYSCMD_COUNT = 33;
extern const char* const syscmd_names[SYSCMD_COUNT];

// The restriction list: when set, only the listed command numbers are known.
void syscmd_restrict(const std::vector<int32_t>& allowed);
void syscmd_unrestrict();
bool syscmd_allowed(int index);

// Reads a name argument: blanks around it dropped; a name in double quotes
// may hold blanks (two quotes stand for one); otherwise no blank. Nothing
// when the name is refused ("unacceptable char").
std::optional<std::u32string> syscmd_name_arg(std::u32string_view arg);
// A file name as messages show it: in double quotes, inner ones doubled,
// when it holds a blank or a double quote; at most 258 characters.
std::u32string syscmd_quote_name(std::u32string_view name);

// The option parser. Each option has a name, a kind and, once read, whether
// it was seen and its value. Options that are read are blanked out of the
// text; the rest is left for the command. False after a message.
enum OptionKind { OPT_FLAG = 0, OPT_NUMBER = 1, OPT_TEXT = 2 };
struct CommandOption {
  const char* name;
  OptionKind kind;
  bool seen = false;
  double number = 0;
  std::u32string text;
};
bool syscmd_options(std::u32string& arg, std::vector<CommandOption>& options);

// Loads the first workspace at start (the name from the command line, or
// ./CONTINUE, whose absence is no error) and runs its ⎕LX unless -x.
void syscmd_load_first();

// Replaces the active workspace with a file's image already read: prints the
// " saved " line, sets ⎕WSID and runs ⎕LX (with run_lx). Top level only.
struct WsImage;
void syscmd_install(WsImage& img, const std::u32string& wsid, bool run_lx);

// Runs ⎕LX as a session line would run it.
void syscmd_run_lx();

void syscmd_register();
