// wscopy: copying names out of a saved workspace ()COPY, )PCOPY, ⎕CY).
//
// The file's image goes into the copy heap (wsfile.h), where its pockets stay
// put. The copy first reads what it needs out of that heap without
// allocating anything in the active workspace (the source of functions, the
// members of namespaces), then builds the copies here: arrays item by item,
// traditional functions fixed again from their lines, dfns and derived
// functions evaluated again from their text, namespaces made afresh with
// their members. A reference inside an array copies only when the namespace
// it names is copied by the same command.
#pragma once
#include <ctime>
#include <string>
#include <vector>

struct WsImage;

struct WsCopyOutcome {
  int code = 0;                          // a negative result code when nothing was copied
  std::time_t saved = 0;
  std::vector<std::u32string> not_found;
  std::vector<std::u32string> not_copied;
};

// Copies the listed names (every name when the list is empty) of the image's
// root namespace into the current namespace; with `protect`, names that have
// a value here are left alone. `nested`: called from a running statement
// (⎕CY), so that dfns are evaluated inside it.
WsCopyOutcome ws_copy(WsImage& img, const std::vector<std::u32string>& names, bool protect,
                      bool nested = false);
