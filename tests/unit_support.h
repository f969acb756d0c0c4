// What unit tests share: the system-error hook turns a system error into this
// exception, so a test can expect an integrity code.
#pragma once
#include <cstdint>

struct SystemErrorRaised {
  int code;
  int second;
};

// Size of the workspace that the unit-test driver reserves.
extern uint64_t unit_ws_bytes;

// Suspends the compaction-at-every-allocation mode for a test whose size
// would make it quadratic.
struct StressPause {
  bool was;
  StressPause();
  ~StressPause();
};
