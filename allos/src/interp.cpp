#include "interp.h"

#include "arith.h"

#include "parse.h"
#include "symbol.h"

#include "sysvar.h"

void interp_register_modules() {
  static bool done = false;
  if (done) return;
  done = true;
  // One line per module, in any order: each registers its own hooks.
  parse_register();
  sysvar_register();
  symbol_register();
  arith_register();
}
