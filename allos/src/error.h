// error: raising APL errors and stopping on internal faults.
//
// An APL error is raised, never returned. raise_error unwinds with a C++
// exception to the nearest catch point; local-root records pop themselves
// (and release what they own) on the way. What the raise carries (number,
// message id, format arguments, the place in the source) is everything the
// catch point needs to record the event (errrec.h); nothing is written to the
// workspace while raising, so raising WS FULL never allocates there.
#pragma once
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

enum ErrorNumber : int {
  WS_FULL = 1,
  SYNTAX_ERROR = 2,
  INDEX_ERROR = 3,
  RANK_ERROR = 4,
  LENGTH_ERROR = 5,
  VALUE_ERROR = 6,
  FORMAT_ERROR = 7,
  LIMIT_ERROR = 10,
  DOMAIN_ERROR = 11,
  HOLD_ERROR = 12,
  NONCE_ERROR = 16,
  FILE_TIE_ERROR = 18,
  FILE_ACCESS_ERROR = 19,
  FILE_TIED = 24,
  FILE_TIED_REMOTELY = 25,       // ⎕EN shows FILE_TIED
  FILE_ACCESS_CONVERTING = 35,   // ⎕EN shows FILE_ACCESS_ERROR
  EXCEPTION = 90,
  EXTERNAL_DLL_EXCEPTION = 91,
  INTERRUPT = 1003,
  INPUT_INTERRUPT = 1004,
  EOF_INTERRUPT = 1005,
  EVENT_CUTSTACK = 32772,        // internal control events: never seen by APL code
  DEBUG_CUTSTACK = 32774,
  DEBUG_RESET = 32775,
};

// A format argument of a catalogue message: a text for %ls, a number for
// %i %d %u %lu %x. Texts are UTF-16, as the catalogue is.
struct ErrorArg {
  std::u16string text{};
  int64_t number = 0;
  bool is_text = false;

  template <std::integral T>
  ErrorArg(T v) : number(static_cast<int64_t>(v)) {}
  ErrorArg(const char16_t* s) : text(s), is_text(true) {}
  ErrorArg(std::u16string s) : text(std::move(s)), is_text(true) {}
  ErrorArg(std::u16string_view s) : text(s), is_text(true) {}
  ErrorArg(const char* utf8);   // converted from UTF-8
  ErrorArg(const std::string& utf8) : ErrorArg(utf8.c_str()) {}
};

// Which system reported an operating-system error (the first item of the
// OSError property of ⎕DMX).
enum OsErrorSource : int {
  OS_NONE = 0,
  OS_ERRNO = 1,     // the C library's error number; its text comes from strerror
  OS_OTHER = 2,     // another library's own code and text
};

// What raising carries to the catch point.
constexpr uint32_t ERR_SIGNALLED = 1;   // raised by ⎕SIGNAL: the executor cuts the state
                                        // indicator back past the function that called it
constexpr uint32_t ERR_EM = 2;          // `em` replaces the standard message of `en`
constexpr uint32_t ERR_MESSAGE = 4;     // `message` replaces the catalogue's text

struct AplError {
  int en;                          // error number, as raised (25 stays 25)
  int msgid;                       // message id, 0 when none
  uint32_t flags = 0;              // ERR_*
  std::vector<ErrorArg> args{};    // fill the message's placeholders
  std::u16string em{};             // event message (ERR_EM)
  std::u16string message{};        // Message given literally (ERR_MESSAGE)
  std::u16string vendor{};         // Vendor property
  int os_source = OS_NONE;         // OSError: the system, its code, its text
  int64_t os_code = 0;
  std::u16string os_text{};        //   (empty: looked up from the code for OS_ERRNO)
  const char* file = nullptr;      // where in the interpreter it was raised
  uint32_t line = 0;
};

[[noreturn]] void raise_error(int en, int msgid = 0,
                              std::source_location where = std::source_location::current());
// With the arguments of the message's placeholders, in order.
[[noreturn]] void raise_error(int en, int msgid, std::initializer_list<ErrorArg> args,
                              std::source_location where = std::source_location::current());
// An operating-system failure: errno-style code, shown in ⎕DMX.OSError.
[[noreturn]] void raise_error_os(int en, int msgid, int64_t os_code,
                                 std::initializer_list<ErrorArg> args = {},
                                 std::source_location where = std::source_location::current());
// Throws e as it stands, with the place filled in when e has none (⎕SIGNAL
// and others that build the whole record themselves).
[[noreturn]] void raise_event(AplError e,
                              std::source_location where = std::source_location::current());

// ---------------------------------------------------------------- error numbers

// The fixed standard message of an error number ("DOMAIN ERROR"); "" for the
// events that have no text (1001, 1002, 32772); "ERROR" when the number has
// no fixed text (101-199, 76 and numbers outside the table: the whole text
// is error_standard_message's).
const char* error_name(int en);

// The standard message of an error number as the first line of the error
// display shows it (UTF-8, at most 127 characters): the fixed text, "FILE
// ERROR n s" for 101-199 with the system's text for n, for 76 the text chosen
// by the system error code of the failed process creation (os_code), else
// "ERROR n".
std::string error_standard_message(int en, int64_t os_code = 0);

// The number ⎕EN reports for an event: 25 shows as 24, 35 as 19.
int error_reported_number(int en);

// The operating system's text for an errno-style code ("" when it has none).
std::string error_os_text(int64_t code);

// An internal inconsistency: records the code and stops the interpreter.
// A host hook (tests install one) is called first; if it returns, the
// process ends with exit code 3.
using SystemErrorHook = void (*)(int code, int second);
extern SystemErrorHook system_error_hook;
[[noreturn]] void system_error(int code, int second = 0);
// The procedure that writes the dump and tells the user (syserr), called
// once with the code, the locating number and the operating-system error
// number; it ends the process. Until it is installed the message alone is
// written.
using SystemErrorReport = void (*)(int code, int second, int os_errno);
extern SystemErrorReport system_error_report;
