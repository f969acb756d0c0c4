#include "error.h"

#include <cstdio>
#include <cstdlib>

SystemErrorHook system_error_hook = nullptr;

void raise_error(int en, int msgid) { throw AplError{en, msgid}; }

const char* error_name(int en) {
  switch (en) {
    case WS_FULL: return "WS FULL";
    case SYNTAX_ERROR: return "SYNTAX ERROR";
    case INDEX_ERROR: return "INDEX ERROR";
    case RANK_ERROR: return "RANK ERROR";
    case LENGTH_ERROR: return "LENGTH ERROR";
    case VALUE_ERROR: return "VALUE ERROR";
    case FORMAT_ERROR: return "FORMAT ERROR";
    case LIMIT_ERROR: return "LIMIT ERROR";
    case DOMAIN_ERROR: return "DOMAIN ERROR";
    case HOLD_ERROR: return "HOLD ERROR";
    case NONCE_ERROR: return "NONCE ERROR";
    case FILE_TIE_ERROR: return "FILE TIE ERROR";
    case EXTERNAL_DLL_EXCEPTION: return "EXTERNAL DLL EXCEPTION";
    case INTERRUPT: return "INTERRUPT";
    case INPUT_INTERRUPT: return "INPUT INTERRUPT";
    case EOF_INTERRUPT: return "EOF INTERRUPT";
    default: return "ERROR";
  }
}

void system_error(int code, int second) {
  static bool in_progress = false;
  if (system_error_hook) system_error_hook(code, second);
  if (in_progress) std::_Exit(3);
  in_progress = true;
  std::fprintf(stderr, "Syserror: %i code: %i\n  Aplcore was not created.\n", code, second);
  std::fflush(stderr);
  std::_Exit(3);
}
