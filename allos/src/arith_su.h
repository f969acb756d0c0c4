// arith_su: the scalar kernels of every function, in table order.
//
// One kernel array per table (monadic, dyadic) and table set (645, 1287):
// the kernels of one function consecutive, ordered by increasing operand
// promotion rank, the first of each run marked by a zero first-of-function
// byte. Registration (arith) completes them at start-up.
#pragma once
#include <cstdint>

#include "arith.h"

struct ScalarKernelSet {
  ScalarKernel* kernels;
  uint16_t count;
  // Per function code: whether the function has kernels (the rows of the
  // constant data whose last-kernel field is not 0).
  const uint8_t* has_kernels;
};

// fr is 645 or 1287.
ScalarKernelSet arith_su_monadic(int fr);
ScalarKernelSet arith_su_dyadic(int fr);
