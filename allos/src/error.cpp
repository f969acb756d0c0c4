/*
 * Builds and throws AplError records for APL errors, maps error numbers to their standard message
 * texts, and stops the process on internal faults. Each raise function fills an AplError, stamps
 * it with the caller's source location through place, and throws it by value. Numbers 0-99 are
 * looked up in a direct-index table and event numbers by a linear search. Error 76 and numbers
 * 101-199 get texts built on demand. system_error calls the hook, then the report procedure at
 * most once, then writes a line to stderr and exits with code 3.
 */
#include "error.h"

#include <cerrno>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgcat.h"

// Null until a host installs one; system_error calls it before anything else, on every call
// including a repeated one.
SystemErrorHook system_error_hook = nullptr;

// ================================================================ raising

ErrorArg::ErrorArg(const char* utf8) : text(msgcat_utf16(utf8 ? utf8 : "")), is_text(true) {}

static void place(AplError& e, const std::source_location& where) {
  // Keeps a location that is already set, so a record built elsewhere and passed to raise_event
  // keeps its own place.
  if (e.file) return;
  e.file = where.file_name();
  e.line = where.line();
}

void raise_error(int en, int msgid, std::source_location where) {
  AplError e{en, msgid};
  place(e, where);
  throw e;
}

void raise_error(int en, int msgid, std::initializer_list<ErrorArg> args, std::source_location where) {
  AplError e{en, msgid};
  e.args.assign(args.begin(), args.end());
  place(e, where);
  throw e;
}

void raise_error_os(int en, int msgid, int64_t os_code, std::initializer_list<ErrorArg> args,
                    std::source_location where) {
  AplError e{en, msgid};
  e.args.assign(args.begin(), args.end());
  e.os_source = OS_ERRNO;
  e.os_code = os_code;
  place(e, where);
  throw e;
}

void raise_event(AplError e, std::source_location where) {
  place(e, where);
  throw e;
}

// ================================================================ standard messages

struct StandardMessage {
  int en;
  const char* text;
};

// The error numbers below 100 that have a fixed text. 76 is chosen by the
// system error code; 101-199 are formatted.
static const StandardMessage standard_messages[] = {
    {1, "WS FULL"},
    {2, "SYNTAX ERROR"},
    {3, "INDEX ERROR"},
    {4, "RANK ERROR"},
    {5, "LENGTH ERROR"},
    {6, "VALUE ERROR"},
    {7, "FORMAT ERROR"},
    {10, "LIMIT ERROR"},
    {11, "DOMAIN ERROR"},
    {12, "HOLD ERROR"},
    {13, "OPTION ERROR"},
    {15, "LST FULL"},
    {16, "NONCE ERROR"},
    {17, "ACCESS ERROR"},
    {18, "FILE TIE ERROR"},
    {19, "FILE ACCESS ERROR"},
    {20, "FILE INDEX ERROR"},
    {21, "FILE FULL"},
    {22, "FILE NAME ERROR"},
    {23, "FILE DAMAGED"},
    {24, "FILE TIED"},
    {25, "FILE TIED REMOTELY"},
    {26, "FILE SYSTEM ERROR"},
    {28, "FILE SYSTEM NOT AVAILABLE"},
    {30, "FILE SYSTEM TIES USED UP"},
    {31, "FILE TIE QUOTA USED UP"},
    {32, "FILE NAME QUOTA USED UP"},
    {34, "FILE SYSTEM NO SPACE"},
    {35, "FILE ACCESS ERROR - CONVERTING FILE"},
    {36, "INCOMPATIBLE ARRAY"},
    {38, "FILE COMPONENT DAMAGED"},
    {52, "FIELD CONTENTS RANK ERROR"},
    {53, "FIELD CONTENTS TOO MANY COLUMNS"},
    {54, "FIELD POSITION ERROR"},
    {55, "FIELD SIZE ERROR"},
    {56, "FIELD CONTENTS/TYPE MISMATCH"},
    {57, "FIELD TYPE/BEHAVIOUR UNRECOGNISED"},
    {58, "FIELD ATTRIBUTES RANK ERROR"},
    {59, "FIELD ATTRIBUTES LENGTH ERROR"},
    {60, "FULL-SCREEN ERROR"},
    {61, "KEY CODE UNRECOGNISED"},
    {62, "KEY CODE RANK ERROR"},
    {63, "KEY CODE TYPE ERROR"},
    {70, "FORMAT FILE ACCESS ERROR"},
    {71, "FORMAT FILE ERROR"},
    {72, "NO PIPES"},
    {73, "LOST SLAVE"},
    {84, "TRAP ERROR"},
    {86, "FUTURE ERROR"},
    {90, "EXCEPTION"},
    {91, "EXTERNAL DLL EXCEPTION"},
    {92, "TRANSLATION ERROR"},
    {93, "UNACCEPTABLE CHARACTER"},
    {94, "CHARACTER NOT REPRESENTABLE IN CLASSIC"},
    {98, "AFFIRM ERROR"},
    {99, "INTERNAL ERROR"},
};

// Events and internal control events; "" where the event has no text.
static const StandardMessage event_messages[] = {
    {1001, ""},
    {1002, ""},
    {1003, "INTERRUPT"},
    {1004, "INPUT INTERRUPT"},
    {1005, "EOF INTERRUPT"},
    {1006, "TIMEOUT"},
    {1007, "RESIZE"},
    {1008, "DEADLOCK"},
    {32772, ""},
    {32774, "DEBUG CUTSTACK"},
    {32775, "DEBUG RESET"},
};

constexpr int FIXED_LIMIT = 100;

static std::array<const char*, FIXED_LIMIT> make_fixed_table() {
  std::array<const char*, FIXED_LIMIT> t{};
  // Numbers missing from standard_messages stay null, so fixed_message returns null for numbers
  // such as 8 or 76. Every en in that table must be below FIXED_LIMIT, because the index is not
  // checked.
  for (const StandardMessage& m : standard_messages) t[m.en] = m.text;
  return t;
}
static const std::array<const char*, FIXED_LIMIT> fixed_text = make_fixed_table();

// The fixed text, or null.
static const char* fixed_message(int en) {
  // A number in 0-99 is answered by the table alone, even when its slot is null. Larger numbers
  // and negative ones fall through to the event search.
  if (en >= 0 && en < FIXED_LIMIT) return fixed_text[en];
  for (const StandardMessage& m : event_messages)
    if (m.en == en) return m.text;
  return nullptr;
}

const char* error_name(int en) {
  const char* t = fixed_message(en);
  return t ? t : "ERROR";
}

// The texts of error 76, by the system error code of the failed process
// creation.
static const StandardMessage fork_messages[] = {
    {11, "PROCESSOR TABLE FULL"},
    {12, "INSUFFICIENT SWAP SPACE"},
};
constexpr int FORK_ERROR = 76;

// The standard message is kept in a 128-character buffer.
constexpr size_t STANDARD_MESSAGE_MAX = 127;

std::string error_standard_message(int en, int64_t os_code) {
  // Events listed with "" return that empty text rather than "ERROR n".
  if (const char* t = fixed_message(en)) return t;
  std::u16string text;
  if (en == FORK_ERROR) {
    text = u"UNABLE TO FORK PROCESS";
    for (const StandardMessage& m : fork_messages)
      if (m.en == os_code) text = msgcat_utf16(m.text);
  } else if (en > 100 && en < 200) {
    // For 113 the arguments are 13 and the system's text for errno 13. If formatting fails,
    // value_or leaves the text empty.
    ErrorArg args[] = {en - 100, error_os_text(en - 100)};
    text = msgcat_format(u"FILE ERROR %u %ls", args, 2).value_or(u"");
  } else {
    ErrorArg args[] = {static_cast<uint32_t>(en)};
    text = msgcat_format(u"ERROR %u", args, 1).value_or(u"");
  }
  // Counts UTF-16 units, and is applied before the conversion to UTF-8.
  if (text.size() > STANDARD_MESSAGE_MAX) text.resize(STANDARD_MESSAGE_MAX);
  return msgcat_utf8(text);
}

int error_reported_number(int en) {
  // Only these two numbers are remapped; every other number passes through unchanged.
  if (en == FILE_TIED_REMOTELY) return FILE_TIED;
  if (en == FILE_ACCESS_CONVERTING) return FILE_ACCESS_ERROR;
  return en;
}

std::string error_os_text(int64_t code) {
  // Codes outside 1 to 0x7FFFFFFF return "" before the cast to int, so that cast cannot wrap.
  if (code <= 0 || code > 0x7FFFFFFF) return "";
  char buf[256];
  // The GNU strerror_r may return a static text instead of filling buf.
  const char* s = strerror_r(static_cast<int>(code), buf, sizeof buf);
  return s ? s : "";
}

// ================================================================ system error

SystemErrorReport system_error_report = nullptr;

void system_error(int code, int second) {
  static bool in_progress = false;
  // errno is saved before the hook runs, so calls made by the hook cannot change the number that
  // is reported.
  int os_errno = errno;
  if (system_error_hook) system_error_hook(code, second);
  // A second entry, for example from inside the report procedure, ends the process at once instead
  // of recursing.
  if (in_progress) std::_Exit(3);
  in_progress = true;
  if (system_error_report) system_error_report(code, second, os_errno);
  std::fprintf(stderr, "Syserror: %i code: %i\n  Aplcore was not created.\n", code, os_errno);
  std::fflush(stderr);
  // Reached when no report procedure is installed or the installed one returns.
  std::_Exit(3);
}
