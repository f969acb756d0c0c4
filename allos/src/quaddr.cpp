#include "quaddr.h"

#include "pocket.h"
#include "pockutil.h"
#include "sysname.h"

constexpr uint8_t SYSFN_DR = 0x2F;   // ⎕DR's index byte
constexpr int DR_NESTED = 326;

static Pocket* quaddr_monadic(Pocket* w) {
  int code = is_array(w) ? eltype_dr[eltype_of(w)] : DR_NESTED;
  return make_int_scalar(code);
}

void quaddr_register() { sysname_set_monadic(SYSFN_DR, quaddr_monadic); }
