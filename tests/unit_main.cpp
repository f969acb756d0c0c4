// The unit-test driver: one workspace for the whole run, the integrity check
// after every test, and (with VELMOR_TEST_STRESS set) a compaction before
// every allocation with the check after each compaction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "error.h"
#include "memory1.h"
#include "memory3.h"
#include "pockutil.h"
#include "unit_support.h"
#include "wscheck.h"

static void throw_system_error(int code, int second) { throw SystemErrorRaised{code, second}; }

class VerifyAfterEachTest : public testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    if (!heaps[HEAP_MAIN].in_use || local_roots) return;
    try {
      ws_verify(0);
    } catch (const SystemErrorRaised& e) {
      ADD_FAILURE() << "workspace check failed after the test: code " << e.code << " at " << e.second;
    }
  }
};

uint64_t unit_ws_bytes = 64ull << 20;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  system_error_hook = throw_system_error;
  if (!vmem_init()) return 2;
  Addr base = vmem_reserve(unit_ws_bytes, 0);
  if (!base) return 2;
  workspace_init(base, unit_ws_bytes);
  if (const char* s = std::getenv("VELMOR_TEST_STRESS"); s && *s && std::string(s) != "0") {
    heap_stress = true;
    heap_stress_words = 0;
  }
  testing::UnitTest::GetInstance()->listeners().Append(new VerifyAfterEachTest);
  return RUN_ALL_TESTS();
}

StressPause::StressPause() : was(heap_stress) { heap_stress = false; }
StressPause::~StressPause() { heap_stress = was; }
