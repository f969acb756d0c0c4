// Workspace files: the reader refuses damaged files cleanly, and whatever it
// accepts passes the integrity check once placed in a heap.
#include "wsfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "unit_support.h"
#include "narrow.h"
#include "error.h"
#include "stack.h"
#include "aplfun.h"
#include "space.h"
#include "symbol.h"
#include "wscheck.h"
#include "wsfile_support.h"

namespace {

// The active workspace saved to a file, as bytes.
std::vector<uint8_t> saved_bytes() {
  char name[] = "/tmp/velmor-wsfile-test-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  close(fd);
  std::remove(name);
  EXPECT_EQ(ws_save(name), 0);
  std::ifstream f(name, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(name);
  return b;
}

uint64_t get64(const uint8_t* p) { return ws_test_get64(p); }

void rehash(std::vector<uint8_t>& b) { ASSERT_TRUE(ws_rehash(b)); }

// Loads a file from bytes as )LOAD does: the header checked first, then the
// rest read into the heap and checked there. 0 or the outcome code; a file
// refused after its header leaves a clear workspace.
int load(const std::vector<uint8_t>& b, size_t n) {
  WsImage img;
  int r = ws_read_bytes(b.data(), n, WT_MAIN, img);
  return r ? r : ws_install(img);
}
int load(const std::vector<uint8_t>& b) { return load(b, b.size()); }

// Places an accepted image in the copy heap and checks the whole arena.
void verify_in_copy_heap(WsImage& img) {
  CopyHeap ch;
  ASSERT_EQ(ws_copy_heap_open(img, ch), 0);
  try {
    ws_verify(1);
  } catch (const SystemErrorRaised& e) {
    ADD_FAILURE() << "accepted image fails the check: code " << e.code << " at " << e.second;
  }
  ws_copy_heap_close(ch);
}

}  // namespace

TEST(WsFile, SavedWorkspaceReadsBackAndChecks) {
  LocalRoot keep(new_vector(nested, 3), true);
  for (uint32_t i = 0; i < 3; i++) slots_of(keep.p())[i] = addr_of(new_vector(int32, 1000 * (i + 1)));
  root_set(RS_USER0, keep.p());
  std::vector<uint8_t> b = saved_bytes();
  root_set(RS_USER0, nullptr);
  ASSERT_GT(b.size(), WS_HEADER_BYTES + WS_ROOT_BYTES);
  EXPECT_EQ(b[0], WS_ID_BYTE);
  EXPECT_EQ(b[1], WS_KIND_WS);
  EXPECT_EQ(b[2] << 8 | b[3], WS_VERSION);
  EXPECT_EQ(get64(&b[8]), heaps[HEAP_MAIN].base);
  EXPECT_EQ(get64(&b[24]), WS_ROOT_BYTES);
  WsImage img;
  ASSERT_EQ(ws_read_bytes(b.data(), b.size(), WT_COPY, img), 0);
  verify_in_copy_heap(img);
}

TEST(WsFile, HeaderRefusals) {
  std::vector<uint8_t> good = saved_bytes();
  struct Case {
    size_t at;
    uint8_t value;
    int entry;
  } cases[] = {
      {0, 0x41, WSE_NOT_A_WS},     {1, 9, WSE_NOT_A_WS},         {3, 3, WSE_LATER_VERSION},
      {2, 'c', WSE_CONFERENCE},    {2, 0x0A, WSE_TOO_OLD},       {3, 1, WSE_CANNOT_LOAD},
      {6, 0x33, WSE_ARCHITECTURE}, {24, 0x41, WSE_NOT_A_WS},     {8, 1, WSE_NOT_A_WS},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    b[c.at] = c.value;
    WsImage img;
    EXPECT_EQ(ws_read_bytes(b.data(), b.size(), WT_MAIN, img), ws_code(c.entry)) << "byte " << c.at;
  }
  // A dump (kind 0) goes only where names are copied from.
  std::vector<uint8_t> b = good;
  b[1] = WS_KIND_DUMP;
  WsImage img;
  EXPECT_EQ(ws_read_bytes(b.data(), b.size(), WT_MAIN, img), ws_code(WSE_NOT_A_WS));
  // An image larger than the region can hold.
  b = good;
  uint64_t huge = uint64_t(heap_region_words(&heaps[HEAP_MAIN])) * 4;
  for (int i = 0; i < 8; i++) b[16 + i] = uint8_t(huge >> (8 * i));
  EXPECT_EQ(ws_read_bytes(b.data(), b.size(), WT_MAIN, img), ws_code(WSE_TOO_LARGE));
}

TEST(WsFile, DamagedFilesAreRefused) {
  StressPause pause;
  std::vector<uint8_t> good = saved_bytes();
  std::mt19937 rng(12345);
  // Truncations anywhere.
  for (int i = 0; i < 200; i++) {
    size_t n = rng() % good.size();
    EXPECT_NE(load(good, n), 0) << "truncated to " << n;
  }
  // A byte or a few changed: the check section sees it.
  for (int i = 0; i < 300; i++) {
    std::vector<uint8_t> b = good;
    for (int k = 0, m = 1 + int(rng() % 4); k < m; k++) b[rng() % b.size()] ^= uint8_t(1 + rng() % 255);
    EXPECT_NE(load(b), 0);
  }
  // Trailing bytes after the check section.
  std::vector<uint8_t> b = good;
  b.push_back(0);
  EXPECT_EQ(load(b), ws_code(WSE_NOT_A_WS));
  ws_verify(1);
}

TEST(WsFile, ChangedImagesWithAValidCheckNeverHarm) {
  // The hash made right again, changes inside the image meet the structural
  // checks: each is refused, or accepted as an image that passes the full
  // integrity check. Words of the heap's structure are aimed at more often.
  StressPause pause;
  std::vector<uint8_t> good = saved_bytes();
  uint64_t image = get64(&good[16]);
  size_t from = WS_HEADER_BYTES, to = WS_HEADER_BYTES + WS_ROOT_BYTES + size_t(image);
  std::mt19937 rng(777);
  int refused = 0, accepted = 0;
  for (int i = 0; i < 400; i++) {
    std::vector<uint8_t> b = good;
    int m = 1 + int(rng() % 3);
    for (int k = 0; k < m; k++) {
      // Half the changes fall in the root record and the first pockets,
      // where the structure is dense whatever else the heap holds.
      size_t span = rng() % 2 ? to - from : std::min<size_t>(to - from, WS_ROOT_BYTES + 4096);
      size_t at = from + (rng() % span) / 4 * 4;
      switch (rng() % 4) {
        case 0: b[at] ^= uint8_t(1u << (rng() % 8)); break;            // a length or pointer bit
        case 1: b[at + 3] ^= 0x80; break;                              // a sign
        case 2: std::memset(&b[at], 0xFF, 4); break;
        default: b[at + rng() % 4] = uint8_t(rng()); break;
      }
    }
    rehash(b);
    WsImage img;
    if (ws_read_bytes(b.data(), b.size(), WT_COPY, img) == 0) {
      accepted++;
      verify_in_copy_heap(img);
    } else {
      refused++;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(accepted, 0);
}

namespace {

// Runs one line of APL; the error number it ended with, 0 when none.
int run(const std::u32string& line) {
  LocalRoot names(namelist_new(), true), tokens(nullptr, true);
  ScanResult r = tokenise_line(line.data(), line.size(), names, tokens);
  if (r.status != SCAN_OK || !tokens.p()) return -1;
  return exec_line(tokens.p(), names.p());
}

// Runs a line that may never end (changed tokens can make any loop): after
// a short while it is interrupted, as two presses of the interrupt key
// would: first between statements, then at the next allocation.
int run_limited(const std::u32string& line) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool armed = interrupts_armed;
  interrupts_armed = true;
  std::thread dog([&] {
    std::unique_lock<std::mutex> l(m);
    if (cv.wait_for(l, std::chrono::milliseconds(200), [&] { return done; })) return;
    exec_weak_interrupt = true;
    if (cv.wait_for(l, std::chrono::milliseconds(200), [&] { return done; })) return;
    interrupt_pending = true;
  });
  auto stop_dog = [&] {
    {
      std::lock_guard<std::mutex> l(m);
      done = true;
    }
    cv.notify_one();
    dog.join();
    interrupt_pending = false;
    exec_weak_interrupt = false;
    interrupts_armed = armed;
  };
  int r;
  try {
    r = run(line);
  } catch (...) {
    stop_dog();
    throw;
  }
  stop_dog();
  return r;
}

// The byte ranges of the image that hold tokens: the data of every simple
// one-byte vector after its 16-byte prefix.
std::vector<std::pair<size_t, size_t>> token_ranges(std::vector<uint8_t>& b) {
  std::vector<std::pair<size_t, size_t>> out;
  size_t from = WS_HEADER_BYTES + WS_ROOT_BYTES, to = from + size_t(get64(&b[16])) - 4;
  for (size_t at = from; at < to;) {
    auto* p = reinterpret_cast<Pocket*>(&b[at]);
    int32_t l = p->len;
    if (l == 0) break;
    size_t bytes = 4 * size_t(l < 0 ? -int64_t(l) : l);
    if (l < 0 && kind_of(p) == KIND_SIMPLE && rank_of(p) == 1 && eltype_of(p) == int8 && count_of(p) > 16) {
      size_t d = size_t(static_cast<uint8_t*>(data_of(p)) - b.data());
      out.push_back({d + 16, d + count_of(p)});
    }
    at += bytes;
  }
  return out;
}

}  // namespace

TEST(WsFile, DamagedTokensAreRefusedOrRunWithoutHarm) {
  // A workspace whose function and dfn have run (their markers linked), its
  // token bytes changed and the check made right again: the loader refuses
  // it, or the functions load and run to a result or an APL error, never to
  // a system error.
  StressPause pause;
  clear_workspace();
  ASSERT_EQ(run(U"⎕FX 'r←f x;i' 'r←0' ':For i :In ⍳x' ':If i=2' ':Continue' ':EndIf' 'r←r+i' ':EndFor' 'r←r,{⍵×2}¨⍳x'"), 0);
  ASSERT_EQ(run(U"d←{⍺←1 ⋄ ⍵=0:⍺ ⋄ (⍺×⍵)∇ ⍵-1}"), 0);
  ASSERT_EQ(run(U"v←(f 3),d 5"), 0);
  std::vector<uint8_t> good = saved_bytes();
  auto ranges = token_ranges(good);
  ASSERT_FALSE(ranges.empty());
  std::mt19937 rng(4242);
  int refused = 0, ran = 0;
  for (int i = 0; i < 300; i++) {
    std::vector<uint8_t> b = good;
    auto [lo, hi] = ranges[rng() % ranges.size()];
    for (int k = 0, m = 1 + int(rng() % 3); k < m; k++) b[lo + rng() % (hi - lo)] = uint8_t(rng());
    rehash(b);
    if (load(b) != 0) {
      refused++;
      continue;
    }
    try {
      run_limited(U"f 3");
      run_limited(U"d 5");
      run_limited(U"⎕CR 'f'");
      ran++;
    } catch (const SystemErrorRaised& e) {
      ADD_FAILURE() << "system error " << e.code << " at " << e.second << " after changing tokens, try " << i;
    }
  }
  clear_workspace();
  EXPECT_GT(refused, 0);
  EXPECT_GT(ran, 0);
}

namespace {

// Word offsets (into the file) of the state indicator's frames and of the
// :For records, from the top frame down, found in a saved file: word 3 of a
// frame links the one below; a frame's words from 3 to its block's end are
// what it saved.
struct FrameWords {
  size_t at;        // byte offset of the block in the file
  uint32_t words;   // its size in words
  uint32_t slots;   // its pointer slots (from word 5)
};

size_t image_offset(const std::vector<uint8_t>& b, uint32_t addr) {
  return WS_HEADER_BYTES + WS_ROOT_BYTES + size_t(addr - uint32_t(get64(&b[8])));
}

uint32_t word_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t w;
  std::memcpy(&w, &b[at], 4);
  return w;
}

std::vector<FrameWords> si_frames(const std::vector<uint8_t>& b) {
  std::vector<FrameWords> out;
  uint32_t f = word_at(b, WS_HEADER_BYTES + 12 + 4 * RS_SI);
  while (f >= 512) {
    size_t at = image_offset(b, f);
    uint32_t n = uint32_t(-int32_t(word_at(b, at)));
    out.push_back({at, n, word_at(b, at + 16)});
    f = word_at(b, at + 12);
  }
  size_t from = WS_HEADER_BYTES + WS_ROOT_BYTES, to = from + size_t(get64(&b[16])) - 4;
  for (size_t at = from; at < to;) {
    int32_t l = int32_t(word_at(b, at));
    if (l == 0) break;
    if (l < 0 && (word_at(b, at + 8) & 0xFFFF) == frame_tag(9, 6)) out.push_back({at, uint32_t(-l), 3});
    at += 4 * size_t(l < 0 ? -int64_t(l) : l);
  }
  return out;
}

// Addresses of every pocket of the saved image, by type (the low half of
// the type word).
std::map<uint32_t, std::vector<uint32_t>> pocket_addresses(const std::vector<uint8_t>& b) {
  std::map<uint32_t, std::vector<uint32_t>> out;
  uint32_t base = uint32_t(get64(&b[8]));
  size_t from = WS_HEADER_BYTES + WS_ROOT_BYTES, to = from + size_t(get64(&b[16])) - 4;
  for (size_t at = from; at < to;) {
    int32_t l = int32_t(word_at(b, at));
    if (l == 0) break;
    // Nested arrays that hold a non-pocket item are no swap target: such an
    // array is nobody's value, and any register given one is refused by
    // nothing.
    auto* p = reinterpret_cast<Pocket*>(const_cast<uint8_t*>(&b[at]));
    bool holes = false;
    if (l < 0 && kind_of(p) == KIND_NESTED)
      for (uint32_t i = 0, n = std::max(count_of(p), 1u); i < n; i++)
        holes = holes || slots_of(p)[i] < 512;
    if (l < 0 && !holes) out[word_at(b, at + 8) & 0xFFFF].push_back(base + uint32_t(at - from));
    at += 4 * size_t(l < 0 ? -int64_t(l) : l);
  }
  return out;
}

int32_t int_value(const char32_t* name) {
  LocalRoot names(namelist_new(), true), tokens(nullptr, true);
  std::u32string line = name;
  tokenise_line(line.data(), line.size(), names, tokens);
  Pocket* v = exec_evaluate(tokens.p(), names.p());
  LocalRoot r(v, true);
  if (!v || !is_array(v) || count_of(v) != 1) return INT32_MIN;
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, int32);
  cursor_next(&c);
  int32_t n = c.as_int();
  r.cursor = nullptr;
  return n;
}

}  // namespace

TEST(WsFile, DamagedStateIndicatorIsRefusedOrResumesWithoutHarm) {
  // A function suspended under pendent calls of every sort (a :For with a
  // :Trap, each, ⍎, a dfn, parentheses) saved; the words of its frames and
  // :For records changed, the check made right again. The loader refuses
  // the file, or the functions resume with →⎕LC to a result or an APL
  // error, never to a system error.
  StressPause pause;
  clear_workspace();
  ASSERT_EQ(run(U"⎕FX 'r←f x;i' 'r←0' ':For i :In ⍳x' ':Trap 11' 'r←r+(+/g¨,i)×2' ':EndTrap' ':EndFor'"), 0);
  ASSERT_EQ(run(U"⎕FX 'r←g x' 'r←⍎''h x'''"), 0);
  ASSERT_EQ(run(U"h←{1+(k ⍵)}"), 0);
  ASSERT_EQ(run(U"⎕FX 'r←k x' 'r←x÷y' 'r←r+0'"), 0);
  ASSERT_EQ(run(U"v←10+f 3"), VALUE_ERROR);
  // A second suspension above it, in an expression run in two spaces.
  ASSERT_EQ(run(U"r←(⎕NS '')(⎕NS '')"), 0);
  ASSERT_EQ(run(U"w←1+r.(+/#.k 2 4)"), VALUE_ERROR);
  std::vector<uint8_t> good = saved_bytes();
  clear_workspace();

  // As saved, it resumes: y←1 then each k gives x, h x+1, so f 3 is
  // 2×(2+3+4) and v is 28; w is 1+6 in each space.
  {
    WsImage img;
    ASSERT_EQ(ws_read_bytes(good.data(), good.size(), WT_MAIN, img), 0);
    ASSERT_EQ(ws_install(img), 0);
    ASSERT_EQ(run(U"y←1"), 0);
    ASSERT_EQ(run(U"→⎕LC"), 0);
    ASSERT_EQ(run(U"→⎕LC"), 0);
    EXPECT_EQ(int_value(U"+/w"), 14);
    EXPECT_EQ(int_value(U"v"), 28);
    clear_workspace();
  }

  auto frames = si_frames(good);
  ASSERT_GE(frames.size(), 10u);
  auto pockets = pocket_addresses(good);
  std::mt19937 rng(5150);
  int refused = 0, resumed = 0;
  for (int i = 0; i < 1500; i++) {
    std::vector<uint8_t> b = good;
    for (int k = 0, m = 1 + int(rng() % 2); k < m; k++) {
      const FrameWords& f = frames[rng() % frames.size()];
      uint32_t w = 3 + uint32_t(rng() % (f.words - 3));
      size_t at = f.at + 4 * size_t(w);
      uint32_t v = word_at(b, at);
      bool slot = w == 3 || (w >= 5 && w < 5 + f.slots);
      // A pointer goes to another pocket of its own type: the structure
      // the frame reads is another one of the same sort.
      uint32_t base = uint32_t(get64(&b[8]));
      if (slot && v >= base && image_offset(b, v) + 12 <= b.size() && rng() % 4) {
        auto same = pockets.find(word_at(b, image_offset(b, v) + 8) & 0xFFFF);
        if (same != pockets.end()) v = rng() % 5 ? same->second[rng() % same->second.size()] : 0;
      }
      else if (!slot) switch (rng() % 5) {
        case 0: v += 1 + rng() % 8; break;
        case 1: v -= 1 + rng() % 8; break;
        case 2: v = rng() % 16; break;
        case 3: v ^= 1u << (rng() % 32); break;
        default: v = uint32_t(rng()); break;
      }
      std::memcpy(&b[at], &v, 4);
    }
    rehash(b);
    WsImage img;
    if (ws_read_bytes(b.data(), b.size(), WT_MAIN, img) != 0 || ws_install(img) != 0) {
      refused++;
      continue;
    }
    try {
      run_limited(U"y←1");
      run_limited(U"→⎕LC");
      run_limited(U"→⎕LC");
      run_limited(U"→⎕LC");
      run_limited(U"→");
      run_limited(U"→");
      ws_verify(1);
      resumed++;
    } catch (const SystemErrorRaised& e) {
      ADD_FAILURE() << "system error " << e.code << " at " << e.second << " after changing the SI, try " << i;
    }
    clear_workspace();
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(resumed, 0);
}

TEST(WsFile, AFailedWriteLeavesTheOldFile) {
  // A save that meets the file size limit, as one meets a full disk: the
  // outcome is "write failed", the old workspace file is unchanged and no
  // temporary file is left beside it.
  clear_workspace();
  char dir[] = "/tmp/velmor-wsfile-full-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/full.vws";
  ASSERT_EQ(ws_save(path), 0);
  std::ifstream f0(path, std::ios::binary);
  std::vector<uint8_t> before((std::istreambuf_iterator<char>(f0)), std::istreambuf_iterator<char>());
  LocalRoot big(new_vector(int32, 4u << 20), true);
  root_set(RS_USER0, big.p());
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = before.size() + 4096;
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int r = ws_save(path);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  root_set(RS_USER0, nullptr);
  EXPECT_EQ(r, ws_code(WSE_WRITE_FAILED));
  std::ifstream f1(path, std::ios::binary);
  std::vector<uint8_t> after((std::istreambuf_iterator<char>(f1)), std::istreambuf_iterator<char>());
  EXPECT_EQ(before, after);
  int entries = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.' || std::strncmp(e->d_name, ".velmor", 7) == 0;
    closedir(d);
  }
  EXPECT_EQ(entries, 1);
  std::remove(path.c_str());
  rmdir(dir);
}

namespace {

// A pocket of a saved file: its byte offset in the file, its address when
// saved and its type word.
struct FilePocket {
  size_t at;
  uint32_t addr;
  uint32_t type;
};

std::vector<FilePocket> file_pockets(const std::vector<uint8_t>& b) {
  std::vector<FilePocket> out;
  uint32_t base = uint32_t(get64(&b[8]));
  size_t from = WS_HEADER_BYTES + WS_ROOT_BYTES, to = from + size_t(get64(&b[16])) - 4;
  for (size_t at = from; at < to;) {
    int32_t l = int32_t(word_at(b, at));
    if (l == 0) break;
    if (l < 0) out.push_back({at, base + uint32_t(at - from), word_at(b, at + 8)});
    at += 4 * size_t(l < 0 ? -int64_t(l) : l);
  }
  return out;
}

// The symbol named `name` (not an interned constant) in a saved file.
const FilePocket* file_symbol(const std::vector<FilePocket>& ps, const std::vector<uint8_t>& b, const char16_t* name) {
  for (const FilePocket& p : ps) {
    if ((p.type & 15) != KIND_SYMBOL || (p.type & SYM_CONSTANT)) continue;
    size_t i = 0;
    for (; name[i]; i++)
      if (b[p.at + 28 + 2 * i] != (name[i] & 0xFF) || b[p.at + 29 + 2 * i] != name[i] >> 8) break;
    if (!name[i] && b[p.at + 28 + 2 * i] == 0 && b[p.at + 29 + 2 * i] == 0) return &p;
  }
  return nullptr;
}

// The pocket that a word of a file names.
const FilePocket* file_target(const std::vector<FilePocket>& ps, uint32_t addr) {
  for (const FilePocket& p : ps)
    if (p.addr == addr) return &p;
  return nullptr;
}

}  // namespace

TEST(WsFile, PointersToPocketsOfTheWrongKindAreRefused) {
  // Each slot is given a pocket of a kind that the code reading it never
  // finds there, and the check word is made right: the loader refuses the
  // file.
  StressPause pause;
  clear_workspace();
  ASSERT_EQ(run(U"⎕FX 'r←f x;t' 't←x' 'r←t+1'"), 0);
  ASSERT_EQ(run(U"v←1 2 3 ⋄ w←'abc' (2 3) ⋄ d←{⍵+1} ⋄ s←+/ ⋄ n←⎕NS '' ⋄ n.q←4"), 0);
  std::vector<uint8_t> good = saved_bytes();
  {
    WsImage img;
    ASSERT_EQ(ws_read_bytes(good.data(), good.size(), WT_COPY, img), 0);
  }
  auto ps = file_pockets(good);
  auto sym = [&](const char16_t* n) {
    const FilePocket* p = file_symbol(ps, good, n);
    EXPECT_NE(p, nullptr);
    return p;
  };
  auto value_of = [&](const char16_t* n) { return file_target(ps, word_at(good, sym(n)->at + 4 * SYM_VALUE)); };
  const FilePocket *v = sym(u"v"), *f = sym(u"f"), *n = sym(u"n"), *d = sym(u"d"), *s = sym(u"s"), *w = sym(u"w");
  ASSERT_TRUE(v && f && n && d && s && w);
  const FilePocket *fn = value_of(u"f"), *vv = value_of(u"v"), *ref = value_of(u"n"), *ww = value_of(u"w"),
                   *derived = value_of(u"s");
  ASSERT_TRUE(fn && vv && ref && ww && derived);
  const FilePocket* body = file_target(ps, word_at(good, ref->at + 12));
  ASSERT_NE(body, nullptr);
  const FilePocket* tokens = file_target(ps, word_at(good, fn->at + 4 * FN_TOKENS));
  const FilePocket* names = file_target(ps, word_at(good, fn->at + 4 * FN_NAMES));
  ASSERT_TRUE(tokens && names);
  struct Case {
    const char* what;
    size_t at;           // the word changed
    const FilePocket* to;
  } cases[] = {
      {"a variable's value: a name list", v->at + 4 * SYM_VALUE, names},
      {"a variable's value: a function", v->at + 4 * SYM_VALUE, fn},
      {"a variable's value: a symbol", v->at + 4 * SYM_VALUE, f},
      {"a function's value: an array", f->at + 4 * SYM_VALUE, vv},
      {"a dfn name's value: a namespace", d->at + 4 * SYM_VALUE, ref},
      {"a namespace name's value: an array", n->at + 4 * SYM_VALUE, vv},
      {"a symbol's owner: a reference", v->at + 4 * SYM_OWNER, ref},
      {"a symbol's tree link: an array", n->at + 4 * SYM_LEFT, vv},
      {"a function's name: an array", fn->at + 4 * FN_NAME, vv},
      {"a function's name list: an array", fn->at + 4 * FN_NAMES, tokens},
      {"a function's line table: an array", fn->at + 4 * FN_LINES, vv},
      {"a function's locals: an array", fn->at + 4 * FN_TEMPLATE, vv},
      {"a derived function's operator: an array", derived->at + 16, vv},
      {"a nested item: a symbol", ww->at + 16, v},
      {"a nested item: a function", ww->at + 16, fn},
      {"a reference's body: a symbol", ref->at + 12, n},
      {"a namespace's tree: a character vector", body->at + 20 + 4 * NSS_TREE, tokens},
      {"a namespace's reference: its body", body->at + 20 + 4 * NSS_REF, body},
      {"a namespace's parent: a symbol", body->at + 12, n},
      {"the root namespace: a reference", WS_HEADER_BYTES + 12 + 4 * RS_ROOT_NS, ref},
      {"the symbol table: an array", WS_HEADER_BYTES + 12 + 4 * RS_SYMTAB, vv},
      {"the state indicator: an array", WS_HEADER_BYTES + 12 + 4 * RS_SI, vv},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.to, nullptr) << c.what;
    std::vector<uint8_t> b = good;
    std::memcpy(&b[c.at], &c.to->addr, 4);
    rehash(b);
    // Read into the heap before it was refused, it leaves a clear workspace.
    run(U"z←⍳7");
    EXPECT_EQ(load(b), ws_code(WSE_NOT_A_WS)) << c.what;
    EXPECT_EQ(run(U"z"), VALUE_ERROR) << c.what;
    ws_verify(1);
  }
  // The file as saved loads.
  ASSERT_EQ(load(good), 0);
  EXPECT_EQ(int_value(U"+/v"), 6);
  EXPECT_EQ(int_value(U"n.q+f 1"), 6);
  clear_workspace();
}
