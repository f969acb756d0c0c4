// The watchdog of fuzz targets that run APL lines, which may loop: while a
// line is watched, it is interrupted after `fuzz_line_ms`, first with the
// weak interrupt (taken between statements), then with the strong one (taken
// at the next allocation), as two presses of the interrupt key would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "memory1.h"
#include "parse.h"

inline int fuzz_line_ms = 250;

// Never destroyed: the watchdog is still waiting on them when the fuzzer
// exits, and destroying a condition variable with a waiter hangs the exit.
inline std::mutex& fuzz_dog_mutex = *new std::mutex;
inline std::condition_variable& fuzz_dog_cv = *new std::condition_variable;
inline uint64_t fuzz_dog_line = 0;   // the line being watched (0: none)

inline void fuzz_watchdog() {
  std::unique_lock<std::mutex> lock(fuzz_dog_mutex);
  for (;;) {
    fuzz_dog_cv.wait(lock, [] { return fuzz_dog_line != 0; });
    uint64_t watching = fuzz_dog_line;
    auto moved_on = [&] { return fuzz_dog_line != watching; };
    if (fuzz_dog_cv.wait_for(lock, std::chrono::milliseconds(fuzz_line_ms), moved_on)) continue;
    exec_weak_interrupt = true;
    if (fuzz_dog_cv.wait_for(lock, std::chrono::milliseconds(fuzz_line_ms), moved_on)) continue;
    interrupt_pending = true;
    fuzz_dog_cv.wait(lock, moved_on);
  }
}

// Starts the watchdog thread; once per process.
inline void fuzz_watchdog_start(int line_ms) {
  fuzz_line_ms = line_ms;
  std::thread(fuzz_watchdog).detach();
}

// Starts (true) or stops (false) watching the line that runs now.
inline void fuzz_watch(bool on) {
  static uint64_t serial = 0;
  {
    std::lock_guard<std::mutex> lock(fuzz_dog_mutex);
    fuzz_dog_line = on ? ++serial : 0;
  }
  fuzz_dog_cv.notify_all();
}
