// error: raising APL errors and stopping on internal faults.
//
// An APL error is raised, never returned. raise_error unwinds with a C++
// exception to the nearest catch point; local-root records pop themselves
// (and release what they own) on the way.
#pragma once
#include <cstdint>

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
  EXTERNAL_DLL_EXCEPTION = 91,
  INTERRUPT = 1003,
  INPUT_INTERRUPT = 1004,
  EOF_INTERRUPT = 1005,
};

struct AplError {
  int en;      // error number
  int msgid;   // message id, 0 when none
};

[[noreturn]] void raise_error(int en, int msgid = 0);

// The text of an error number as the error report shows it ("DOMAIN ERROR").
const char* error_name(int en);

// An internal inconsistency: records the code and stops the interpreter.
// A host hook (tests install one) is called first; if it returns, the
// process ends with exit code 3.
using SystemErrorHook = void (*)(int code, int second);
extern SystemErrorHook system_error_hook;
[[noreturn]] void system_error(int code, int second = 0);
