// What the fuzz targets that work in a workspace share: a broken property
// or a system error aborts (libFuzzer reports it as a crash, with the
// target's name in the message), and the workspace is made once at start.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"

inline const char* fuzz_target_name = "fuzz";

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", fuzz_target_name, what);
  std::abort();
}

inline void fuzz_on_system_error(int code, int second) {
  std::fprintf(stderr, "%s: system error %d (%d)\n", fuzz_target_name, code, second);
  std::abort();
}

// Names the target and makes a workspace of `bytes`.
inline void fuzz_workspace(const char* name, uint64_t bytes) {
  fuzz_target_name = name;
  system_error_hook = fuzz_on_system_error;
  if (!vmem_init()) fail("no arena");
  Addr base = vmem_reserve(bytes, 0);
  if (!base) fail("no workspace");
  workspace_init(base, bytes);
}
