// A libFuzzer target for the workspace loader.
//
// An input is a workspace file. When its layout is whole (the header's
// image size leads to the two section headers and the check word at its
// end), the check word is made right first, so that changed bytes reach the
// structural checks rather than the hash. Half the mutations make a pocket
// pointer name another pocket, so that slots meet pockets of other kinds.
// Then:
//  - the reader refuses the file cleanly, or accepts it;
//  - an accepted image goes into the copy heap and passes the integrity
//    check there, and is installed as the active workspace, which may still
//    refuse a state indicator it cannot go on from;
//  - an installed workspace passes the integrity check, and the state
//    indicator it brought is resumed twice with →⎕LC, cleared with → and
//    the check made again.
// The resumed lines may loop: a watchdog interrupts them. A crash, a system
// error or a sanitizer report is a failure. The seeds (fuzz/corpus/wsfile)
// hold functions suspended under pendent calls of every sort.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_watchdog.h"
#include "fuzz_workspace.h"
#include "memory1.h"
#include "parse.h"
#include "scan.h"
#include "sesloop.h"
#include "wscheck.h"
#include "wsfile.h"
#include "../tests/wsfile_support.h"

static void discard(const char*, size_t) {}


static void run_line(const std::u32string& text) {
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult r = tokenise_line(text.data(), text.size(), names, tokens);
  if (r.status != SCAN_OK || !tokens.p()) return;
  interrupts_armed = true;
  interrupt_pending = false;
  exec_weak_interrupt = false;
  fuzz_watch(true);
  exec_line(tokens.p(), names.p());
  fuzz_watch(false);
  interrupt_pending = false;
  exec_weak_interrupt = false;
}

// Half the mutations swap pointers: a word of the image that names a pocket
// is made to name another pocket (of whatever kind), so that slots meet
// pockets of kinds they never hold; the rest are libFuzzer's own.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  std::minstd_rand rng(seed);
  uint64_t image = size >= WS_HEADER_BYTES ? ws_test_get64(data + 16) : 0;
  size_t from = WS_HEADER_BYTES, to = WS_HEADER_BYTES + WS_ROOT_BYTES + image;
  if (rng() % 2 || image < 16 || to > size) return LLVMFuzzerMutate(data, size, max_size);
  uint32_t base = uint32_t(ws_test_get64(data + 8));
  std::vector<uint32_t> starts;   // addresses of the pockets in use
  for (size_t at = from + WS_ROOT_BYTES; at + 12 <= to - 4;) {
    int32_t l;
    std::memcpy(&l, data + at, 4);
    if (l == 0 || l == INT32_MIN) break;
    if (l < 0) starts.push_back(base + uint32_t(at - from - WS_ROOT_BYTES));
    at += 4 * size_t(l < 0 ? -int64_t(l) : l);
  }
  if (starts.size() < 2) return LLVMFuzzerMutate(data, size, max_size);
  std::vector<size_t> slots;      // words that hold one of those addresses
  for (size_t at = from + 12; at + 4 <= to - 4; at += 4) {
    uint32_t v;
    std::memcpy(&v, data + at, 4);
    if (v >= base && std::binary_search(starts.begin(), starts.end(), v)) slots.push_back(at);
  }
  if (slots.empty()) return LLVMFuzzerMutate(data, size, max_size);
  for (int k = 0, m = 1 + int(rng() % 2); k < m; k++) {
    uint32_t v = starts[rng() % starts.size()];
    std::memcpy(data + slots[rng() % slots.size()], &v, 4);
  }
  return size;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("wsfile_fuzz", 32ull << 20);
  session_register();
  session_buffers_init();
  session_write = discard;
  fuzz_watchdog_start(200);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  ws_rehash(b);
  {
    WsImage img;
    if (ws_read_bytes(b.data(), b.size(), WT_COPY, img) != 0) return 0;
    CopyHeap ch;
    if (ws_copy_heap_open(img, ch) != 0) return 0;
    ws_verify(1);
    ws_copy_heap_close(ch);
  }
  WsImage img;
  if (ws_read_bytes(b.data(), b.size(), WT_MAIN, img) != 0) return 0;
  if (ws_install(img) == 0) {
    for (const char32_t* line : {U"→⎕LC", U"→⎕LC", U"→"}) {
      run_line(line);
      ws_verify(1);
    }
  }
  clear_workspace();
  return 0;
}
