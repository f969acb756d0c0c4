// A libFuzzer target for the workspace loader.
//
// An input is a workspace file. When its layout is whole (the header's
// image size leads to the two section headers and the check word at its
// end), the check word is made right first, so that changed bytes reach the
// structural checks rather than the hash. Then:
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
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

static uint64_t get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// Makes the check word right when the layout leads to it.
static void rehash(std::vector<uint8_t>& b) {
  if (b.size() < WS_HEADER_BYTES) return;
  uint64_t image = get64(&b[16]);
  uint64_t end = uint64_t(WS_HEADER_BYTES) + WS_ROOT_BYTES + image + 2 * WS_SECTION_BYTES + 8;
  if (image > b.size() || end != b.size()) return;
  size_t at = WS_HEADER_BYTES;
  uint64_t h = ws_hash(b.data(), WS_HEADER_BYTES, WS_HASH_SEED);
  h = ws_hash(&b[at], WS_ROOT_BYTES, h);
  at += WS_ROOT_BYTES;
  h = ws_hash(&b[at], image, h);
  at += image;
  h = ws_hash(&b[at], WS_SECTION_BYTES, h);
  at += WS_SECTION_BYTES;
  h = ws_hash(&b[at], WS_SECTION_BYTES, h);
  at += WS_SECTION_BYTES;
  for (int i = 0; i < 8; i++) b[at + i] = uint8_t(h >> (8 * i));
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
  rehash(b);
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
