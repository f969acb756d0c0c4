#include "interp.h"

#include "sysvar.h"

void interp_register_modules() {
  static bool done = false;
  if (done) return;
  done = true;
  // One line per module, in any order: each registers its own hooks.
  sysvar_register();
}
