// startup: from process start to the first session line.
//
// Builds the argument list, decodes the flags, answers every question about a
// configuration parameter (one lookup, one order of sources), checks the
// start-up environment, sizes and reserves the workspace and names the first
// workspace. When start-up cannot go on it says why in the frame
// "Velmor APL could not initialise because ..." and ends the process with the
// exit code that goes with the reason.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vmem.h"

constexpr const char* PRODUCT_KEY = "Velmor APL/W 15.0 Unicode";  // store section, banner
constexpr const char* PRODUCT_TITLE = "Velmor APL";

// ---------------------------------------------------------------- start-up flags

// The names are the ones the system-error dump prints.
struct StartupFlags {
  uint8_t SESSION = 2;        // 1 by "+s", 0 by "-C" and by script mode
  uint8_t QUIT = 2;           // 1 by "+q", 0 by "-q"
  uint8_t PBANNER = 1;        // cleared by "-b" and by script mode
  uint8_t FXQLX = 0;          // "-x", "-Navigate": do not run the first workspace's ⎕LX
  uint8_t INASCII = 0;        // "-a"
  uint8_t LOAD_EVENT = 1;
  uint8_t DEFAULT_QFILE = 0;  // file type for new component files; 0 while unset
  uint8_t FAST_FCHK = 0;      // from APL_FAST_FCHK
  uint32_t DFLAGS = 0;        // debugging switches, "-D"
  int EXITCODE = 0;           // the code with which the process ends
  uint32_t MAXWS = 16u << 20; // workspace size in bytes, once reserved the size obtained
};
extern StartupFlags startup_flags;

// Debugging switches in DFLAGS that other modules test.
constexpr uint32_t DFLAG_HEAP_STRESS = 32;           // compact and verify the heap periodically
constexpr uint32_t DFLAG_LINE_CHECKS = 64 | 128 | 256 | 512;  // check the heap after each line

// Internal switches read at start (0..2, default 1; 0..1, default 0).
extern uint32_t startup_velmor_5977;
extern uint32_t startup_velmor_12021;

// ---------------------------------------------------------------- arguments

// "apl", "+s", then the user's arguments.
extern std::vector<std::string> startup_args;
// The user's arguments as one text, searched for name=value. An argument
// whose value holds a blank or tab is quoted here ("x=a b" gives x="a b").
extern std::string startup_arg_text;
// The first workspace: the last argument that is neither a flag nor a
// parameter assignment; "./CONTINUE" when none; empty in script mode.
extern std::string startup_ws_name;
extern bool startup_script_mode;
extern bool startup_sleep_requested;  // -sleep, or -script -sleep

// Sets the argument list and text from the user's arguments (without the
// program name) and puts the flags back to their initial values.
void startup_set_args(const std::vector<std::string>& user_args);

// Decodes startup_args into startup_flags, the workspace name and script
// mode. An argument holding "=" is a parameter assignment, never flags.
void startup_decode_flags();

// ---------------------------------------------------------------- parameter lookup

// A host program that embeds the interpreter may answer first. It returns its
// value (copied at once) or null for "not mine".
using ParamHostLookup = const char* (*)(const char* name);
extern ParamHostLookup param_host_lookup;

// How the environment is read; by default a getenv that also accepts a
// variable whose name differs only in case. Tests substitute their own.
using ParamEnvLookup = const char* (*)(const char* name);
extern ParamEnvLookup param_getenv;

constexpr size_t PARAM_VALUE_MAX = 32767;  // longer values are cut

// The value of a parameter from, in order: the host, the command line, the
// environment (set and not empty), the configuration store, the built-in
// defaults. Nothing when no source knows it.
std::optional<std::string> param_get(std::string_view name);

// The value of name=value in an argument text (see startup_arg_text).
std::optional<std::string> param_from_arg_text(std::string_view text, std::string_view name);

// The decimal value (leading digits, as strtol reads them), or dflt when the
// parameter is absent or empty.
int64_t param_get_int(std::string_view name, int64_t dflt);

enum CheckState { PARAM_ABSENT, PARAM_INVALID, PARAM_VALUE };
struct CheckedInt {
  CheckState state;
  uint32_t value;
};
// Invalid unless the text is all decimal digits and at most maximum. An empty
// value counts as absent.
CheckedInt param_check_int(std::string_view text, uint32_t maximum);
CheckedInt param_get_checked(std::string_view name, uint32_t maximum);

// Workspace-size text: blanks and tabs dropped, '#' starts a comment, at most
// 20 significant characters, digits then an optional unit K (also the default),
// M or G, then an optional b or B. The byte count must fit in 32 bits.
enum SizeState { SIZE_ABSENT, SIZE_BAD, SIZE_OK };
SizeState size_parse(std::string_view text, uint32_t& bytes);

// A size parameter in bytes: absent gives `absent`, below `minimum` is raised
// to it. A bad value ends start-up (exit code 1).
uint32_t param_get_size(std::string_view name, uint32_t minimum, uint32_t absent);

// Whether the built-in default of name has been handed out.
bool param_default_used(std::string_view name);

// Forgets the configuration store read so far and the used flags of the
// built-in defaults; the next lookup reads the store again.
void param_reset();

// ---------------------------------------------------------------- configuration parameters

enum ParamType : uint32_t {
  PT_INT = 0,       // integer
  PT_TRUTH = 1,     // integer used as a truth value
  PT_TEXT = 3,
  PT_FILE = 4,      // file name
  PT_CHECKBOX = 5,  // check-box truth value
};

enum ConfigId : uint32_t {
  CFG_MAXWS = 1, CFG_WSPATH, CFG_APLNID,
  CFG_DEFAULT_IO, CFG_DEFAULT_ML, CFG_DEFAULT_PP, CFG_DEFAULT_PW, CFG_DEFAULT_RL,
  CFG_DEFAULT_RTL, CFG_DEFAULT_DIV, CFG_DEFAULT_WX, CFG_DEFAULT_FR,
  CFG_AUTO_PW, CFG_CODE_E_MAGNITUDE,
  CFG_APLK, CFG_APLT, CFG_APLKEYS, CFG_APLTRANS, CFG_SESSION_FILE,
  CFG_LOG_FILE, CFG_LOG_FILE_INUSE, CFG_LOG_SIZE,
  CFG_INPUT_SIZE, CFG_HISTORY_SIZE, CFG_PFKEY_SIZE,
  CFG_LINES_ON_FUNCTIONS, CFG_QCMD_TIMEOUT, CFG_FILE_STACK_SIZE,
  CFG_TABSTOPS, CFG_TRACE_LEVEL_WARN, CFG_INIFILE,
};

struct ConfigParam {
  uint32_t id;            // ConfigId
  const char* name;       // looked up with param_get
  ParamType type;
  int32_t minimum, maximum, dflt;
  uint32_t dialog[4];     // for a configuration dialog; dialog[0] bit 0: windowed session only
  int32_t (*validate)(int32_t v);  // null, or maps a value read to the value used
};

// The entry with that identifier, or null.
const ConfigParam* config_param_find(uint32_t id);
// The parameter's value read by name (then passed through its validation),
// or the entry's default when it is absent or empty. 0 for an unknown id.
int64_t config_param_get_int(uint32_t id);

// ---------------------------------------------------------------- environment and messages

enum StartupErrorBit : uint32_t {
  SE_FCREATE_PROPS_C = 1,
  SE_FCREATE_PROPS_J = 2,
  SE_FCREATE_PROPS_CJ = 4,
  SE_FAST_FCHK = 8,
  SE_FLOCK = 16,
  SE_REMOTE_SESSION = 32,
  SE_SUBSYSTEM = 64,
};

// Reads the environment parameters with the checked-integer rule, sets
// DEFAULT_QFILE, FAST_FCHK and the internal switches, and returns the set of
// failures (0 when all is well).
uint32_t startup_validate_env();

// "Velmor APL could not initialise" + (" because " + reason when given) + ".".
std::string startup_message(std::string_view reason);
// The failures of a set, in bit order, joined with ", " and " and ".
// subsystem_text is the reason for SE_SUBSYSTEM.
std::string startup_error_text(uint32_t set, std::string_view subsystem_text = "");
// 5 with SE_REMOTE_SESSION, else 6 with SE_SUBSYSTEM, else 1.
int startup_error_exit_code(uint32_t set);

// Shows the message for reason and ends the process with code.
[[noreturn]] void startup_fail(std::string_view reason, int code);
// A subsystem that cannot initialise stops start-up with its own text (exit code 6).
[[noreturn]] void startup_subsystem_failed(std::string_view text);

// ---------------------------------------------------------------- the workspace region

struct Region {
  Addr base;       // 0 when nothing could be reserved
  uint32_t bytes;
};
using ReserveFn = Addr (*)(uint64_t bytes, Addr preferred);

// Asks reserve for size bytes; while it refuses, asks again for one
// sixty-fourth of size less, until it agrees or the request falls to 512 KB
// (524287 bytes) or less.
Region startup_reserve(uint32_t size, Addr preferred, ReserveFn reserve);

// A size for messages: exact in the largest of GB, MB and KB that divides it
// ("64MB", "1600KB"), else in bytes ("1000 bytes").
std::string size_text(uint64_t bytes);

// ---------------------------------------------------------------- the sequence

// Runs start-up once: arguments, flags, environment, MAXWS, the workspace
// region and the clear workspace in it. Returns only when the session can
// begin; every failure ends the process with its message and exit code.
void startup_run(int argc, char** argv);
