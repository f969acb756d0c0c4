// Component files on disk: the checksum, recognising files, the index and
// free trees, damaged bytes found by reading and by the check, repair, and
// the undoing of an update whose process died after its journal record.
#include "qfile1.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "pockutil.h"
#include "qfile2.h"
#include "search.h"

namespace {

struct QFile : testing::Test {
  std::string path;
  void SetUp() override {
    clear_workspace();
    path = "/tmp/qfile1_test." + std::to_string(getpid()) + ".vcf";
    ::unlink(path.c_str());
  }
  void TearDown() override { ::unlink(path.c_str()); }

  std::vector<uint8_t> bytes() {
    std::vector<uint8_t> b;
    FILE* fp = std::fopen(path.c_str(), "rb");
    for (int c; (c = std::fgetc(fp)) != EOF;) b.push_back(uint8_t(c));
    std::fclose(fp);
    return b;
  }
  void write(const std::vector<uint8_t>& b) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    std::fwrite(b.data(), 1, b.size(), fp);
    std::fclose(fp);
  }
  // A file of this type with components 1..n holding ⍳k for component k.
  void make(uint8_t type, uint32_t n) {
    CFile f;
    cf_create(&f, path, type, 0, 0);
    f.exclusive = true;
    for (uint32_t k = 1; k <= n; k++) append(&f, k);
    cf_close(&f);
  }
  static void append(CFile* f, uint32_t k) {
    LocalRoot a(new_vector(int32, k), true);
    for (uint32_t i = 0; i < k; i++) static_cast<int32_t*>(data_of(a.p()))[i] = int32_t(i + 1);
    CfUpdate u(f);
    uint32_t n = u.h.next;
    cf_set_entry(&u, n, cf_put_array(&u, a.p(), n));
    u.h.next = n + 1;
    cf_commit(&u);
  }
  static uint32_t count_read(CFile* f, uint32_t n) {
    LocalRoot a(cf_read_block(f, cf_find(f, n)), true);
    return count_of(a.p());
  }
};

// The error and message that a call raises.
std::pair<int, std::u16string> raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AplError& e) {
    const char16_t* t = msgcat_text(e.msgid);
    return {e.en, t ? t : u""};
  }
  return {0, u""};
}

TEST_F(QFile, ChecksumOfAbcd) {
  uint32_t s = cf_checksum(reinterpret_cast<const uint8_t*>("abcd"), 4);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&s);
  EXPECT_EQ(0x26, b[0]);
  EXPECT_EQ(0x29, b[1]);
  EXPECT_EQ(0xC4, b[2]);
  EXPECT_EQ(0xC6, b[3]);
  EXPECT_EQ(26, raised([] { cf_checksum(reinterpret_cast<const uint8_t*>("abc"), 3); }).first);
}

TEST_F(QFile, TypeTable) {
  EXPECT_EQ(14, cf_type_code(false, true, true, 1));
  EXPECT_EQ(1, cf_type_code(false, false, false, 0));
  EXPECT_EQ(24, cf_type_code(true, true, true, 3));
  EXPECT_EQ(0, cf_type_code(false, true, false, 2));   // levels 2 and 3 need checksums
  EXPECT_EQ(0, cf_type_code(true, false, true, 1));    // transactions need a large span
  EXPECT_FALSE(cf_type_props(21).valid);
}

TEST_F(QFile, RecognisingFiles) {
  make(14, 2);
  std::vector<uint8_t> good = bytes();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    int en;
    const char16_t* msg;
  };
  const Case cases[] = {
      {"bad magic", [](auto& b) { b[0] = 0x55; }, 22, u"Not a component file (bad magic number)"},
      {"unknown type", [](auto& b) { b[1] = 7; }, 22, u"Not a component file (bad magic number)"},
      {"nascent", [](auto& b) { b[1] = 21; }, 22, u"Not a component file (nascent)"},
      {"cut after 40 bytes", [](auto& b) { b.resize(40); }, 22, u"Not a component file (too short)"},
      {"old type", [](auto& b) { b[1] = 6; }, 22, u"Unsupported archaic file architecture"},
      {"no byte order", [](auto& b) { b[6] = 0, b[4] = 0, b[7] = 0, b[8] = 7; }, 23, u"Incompatible file architecture"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    c.damage(b);
    write(b);
    CFile f;
    auto r = raised([&] { cf_open(&f, path, false); });
    EXPECT_EQ(c.en, r.first) << c.what;
    EXPECT_EQ(std::u16string(c.msg), r.second) << c.what;
    EXPECT_EQ(-1, f.fd) << c.what;
  }
}

TEST_F(QFile, IndexGrowsAtComponent17) {
  make(9, 16);
  CFile f;
  cf_open(&f, path, false);
  EXPECT_EQ(1, f.h.depth);
  f.exclusive = true;
  append(&f, 17);
  EXPECT_EQ(2, f.h.depth);
  for (uint32_t k : {1u, 16u, 17u}) EXPECT_EQ(k, count_read(&f, k));
  cf_close(&f);
}

TEST_F(QFile, AdjacentFreedBlocksMerge) {
  make(20, 4);
  CFile f;
  cf_open(&f, path, false);
  f.exclusive = true;
  uint64_t a2 = cf_find(&f, 2), a3 = cf_find(&f, 3);
  uint64_t l2 = cf_block_info(&f, a2).block_len, l3 = cf_block_info(&f, a3).block_len;
  ASSERT_EQ(a2 + l2, a3);
  for (uint32_t n : {2u, 3u}) {
    CfUpdate u(&f);
    cf_free_component(&u, cf_entry(&u, n));
    cf_set_entry(&u, n, 0);
    cf_commit(&u);
  }
  CfCheck c = cf_scan(&f, true);
  EXPECT_TRUE(c.conditions.empty());
  int free_blocks = 0;
  for (auto& m : c.map)
    if (m[2] == 4) {
      free_blocks++;
      EXPECT_EQ(a2, m[0]);
      EXPECT_EQ(l2 + l3, m[1]);
    }
  EXPECT_EQ(1, free_blocks);
  // Freeing it again is refused.
  CfUpdate u(&f);
  EXPECT_EQ(23, raised([&] { cf_free(&u, a2, l2); }).first);
  cf_close(&f);
}

TEST_F(QFile, FlippedByteInAComponent) {
  make(14, 3);
  CFile f;
  cf_open(&f, path, false);
  uint64_t a2 = cf_find(&f, 2);
  cf_close(&f);
  std::vector<uint8_t> b = bytes();
  b[a2 + 24] ^= 0x40;   // the component's data
  write(b);
  cf_open(&f, path, false);
  f.exclusive = true;
  auto r = raised([&] { count_read(&f, 2); });
  EXPECT_EQ(38, r.first);
  EXPECT_EQ(u"Component checksum mismatch", r.second);
  EXPECT_EQ(3u, count_read(&f, 3));
  CfCheck c = cf_scan(&f, false);
  EXPECT_EQ(std::vector<int>{2}, c.conditions);
  EXPECT_EQ(std::vector<uint32_t>{2}, c.damaged);
  cf_repair(&f);
  EXPECT_EQ(1u, count_read(&f, 1));
  EXPECT_EQ(3u, count_read(&f, 3));
  cf_close(&f);
}

TEST_F(QFile, DamagedIndexNeverLeadsOutsideTheFile) {
  make(14, 3);
  CFile f;
  cf_open(&f, path, false);
  uint64_t root = f.h.index_root;
  cf_close(&f);
  std::vector<uint8_t> b = bytes();
  uint64_t far = 1ull << 40;
  std::memcpy(&b[root + 8], &far, 8);   // component 2's entry
  write(b);
  cf_open(&f, path, false);
  f.exclusive = true;
  EXPECT_EQ(23, raised([&] { count_read(&f, 2); }).first);
  // An entry out of range, and the block it no longer reaches unaccounted for.
  CfCheck c = cf_scan(&f, false);
  EXPECT_EQ((std::vector<int>{1, 3}), c.conditions);
  cf_repair(&f);
  EXPECT_TRUE(cf_scan(&f, false).conditions.empty());
  EXPECT_EQ(1u, count_read(&f, 1));
  EXPECT_EQ(3u, count_read(&f, 3));
  cf_close(&f);
}

// A damaged header or index costs no more work than the file is long: a
// span of component numbers the file can't hold, an index block that names
// itself, two entries that name one block.
TEST_F(QFile, DamageIsCheckedWithinTheFile) {
  struct Case {
    const char* what;
    std::function<void(CFile&, std::vector<uint8_t>&)> damage;
    std::vector<int> conditions;
    std::vector<uint32_t> damaged;
  };
  auto get64 = [](std::vector<uint8_t>& b, uint64_t at) {
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
  };
  auto put64 = [](std::vector<uint8_t>& b, uint64_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); };
  // Components 1 to 18: the root's entry 1 leads to the bottom block that
  // holds component 18 in its entry 1.
  const Case cases[] = {
      {"huge span", [](CFile&, auto& b) { uint32_t n = 0x34FF0003; std::memcpy(&b[16], &n, 4); }, {7}, {}},
      {"next below first", [](CFile&, auto& b) { uint32_t n = 0; std::memcpy(&b[16], &n, 4); }, {1, 7}, {}},
      {"index names itself", [&](CFile& f, auto& b) { put64(b, f.h.index_root + 8, f.h.index_root); }, {3, 4}, {17, 18}},
      {"two entries, one block",
       [&](CFile& f, auto& b) { put64(b, get64(b, f.h.index_root + 8) + 8, cf_find(&f, 1)); }, {3, 4}, {}},
  };
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    make(14, 18);
    CFile f;
    cf_open(&f, path, false);
    ASSERT_EQ(2, f.h.depth);
    std::vector<uint8_t> b = bytes();
    c.damage(f, b);
    cf_close(&f);
    write(b);
    cf_open(&f, path, false);
    f.exclusive = true;
    CfCheck k = cf_scan(&f, true);
    EXPECT_EQ(c.conditions, k.conditions) << c.what;
    EXPECT_EQ(c.damaged, k.damaged) << c.what;
    cf_repair(&f);
    EXPECT_EQ(1u, count_read(&f, 1)) << c.what;
    EXPECT_EQ(16u, count_read(&f, 16)) << c.what;
    // The numbers of a damaged span come back from the components found.
    EXPECT_EQ(1u, f.h.first) << c.what;
    EXPECT_EQ(19u, f.h.next) << c.what;
    cf_close(&f);
  }
}

// A file written by a machine of the other byte order: every field of the
// header, the index and the component headers byte-reversed, the component
// data in its writer's order (format byte without its little-endian bit),
// the checksums over those bytes. It reads, checks clean, and takes a new
// component in its own order.
TEST_F(QFile, ByteSwappedFileReadsAndWrites) {
  make(14, 3);
  CFile f;
  cf_open(&f, path, false);
  ASSERT_EQ(0u, f.h.free_addr);
  ASSERT_EQ(1, f.h.depth);
  uint64_t root = f.h.index_root;
  std::vector<uint64_t> comps;
  for (uint32_t k = 1; k <= 3; k++) comps.push_back(cf_find(&f, k));
  cf_close(&f);
  std::vector<uint8_t> b = bytes();
  auto swap = [&](uint64_t at, unsigned w) { std::reverse(b.begin() + long(at), b.begin() + long(at + w)); };
  b[6] &= 0x7F;
  for (uint64_t at : {12, 16, 20, 68, 80, 84, 96}) swap(at, 4);
  for (uint64_t at : {24, 32, 40, 48, 56, 72, 120, 128, 160, 168, 176, 200}) swap(at, 8);
  for (unsigned d = 0; d < 16; d++) swap(root + 8 * d, 8);
  for (uint64_t x : comps) {
    uint32_t len;
    std::memcpy(&len, &b[x], 4);
    for (uint64_t at : {0, 8, 12, 16, 20}) swap(x + at, 4);
    b[x + 4] &= 0x7F;
    for (uint64_t at = 24; at < 24 + len; at += 4) swap(x + at, 4);
    uint64_t body = 24 + (len + 3) / 4 * 4;
    uint32_t sum = cf_checksum(&b[x], body);
    std::memcpy(&b[x + body], &sum, 4);
    swap(x + body + 4, 4);
  }
  write(b);
  cf_open(&f, path, false);
  f.exclusive = true;
  EXPECT_TRUE(f.swapped);
  EXPECT_EQ(1u, f.h.first);
  EXPECT_EQ(4u, f.h.next);
  for (uint32_t k = 1; k <= 3; k++) {
    LocalRoot a(cf_read_block(&f, cf_find(&f, k)), true);
    ASSERT_EQ(k, count_of(a.p()));
    EXPECT_EQ(int32_t(k), static_cast<const int32_t*>(data_of(a.p()))[k - 1]);
  }
  CfCheck c = cf_scan(&f, false);
  EXPECT_TRUE(c.conditions.empty() && c.damaged.empty());
  append(&f, 4);
  {
    CfUpdate u(&f);
    cf_free_component(&u, cf_entry(&u, 2));
    cf_set_entry(&u, 2, cf_put_array(&u, LocalRoot(new_vector(int32, 5), true).p(), 2));
    cf_commit(&u);
  }
  cf_close(&f);
  cf_open(&f, path, false);
  EXPECT_TRUE(f.swapped);
  EXPECT_EQ(4u, count_read(&f, 4));
  EXPECT_EQ(5u, count_read(&f, 2));
  EXPECT_EQ(3u, count_read(&f, 3));
  c = cf_scan(&f, false);
  EXPECT_TRUE(c.conditions.empty() && c.damaged.empty());
  cf_close(&f);
}

// A rebuild finds the components by their checksums: an index wiped out
// comes back whole, a replaced component reads its newest value (its old
// block, still sound, is in the file too), and a file without checksums is
// refused.
TEST_F(QFile, RebuildFindsComponentsByTheirChecksums) {
  make(14, 20);
  CFile f;
  cf_open(&f, path, false);
  f.exclusive = true;
  // Components 4 and 5 get longer values at the end of the file; their old
  // blocks merge into one free block whose node is at 4's, so 5's old block
  // keeps a sound header and checksum.
  for (uint32_t n : {4u, 5u}) {
    CfUpdate u(&f);
    uint64_t old = cf_entry(&u, n);
    cf_set_entry(&u, n, cf_put_array(&u, LocalRoot(new_vector(int32, 30), true).p(), n));
    cf_free_component(&u, old);
    cf_commit(&u);
  }
  uint64_t root = f.h.index_root;
  cf_close(&f);
  std::vector<uint8_t> b = bytes();
  std::fill(b.begin() + long(root), b.begin() + long(root + 128), 0);   // the root: nothing reachable
  write(b);
  cf_open(&f, path, false);
  f.exclusive = true;
  EXPECT_EQ(20u, cf_scan(&f, false).damaged.size());
  cf_rebuild(&f);
  for (uint32_t k = 1; k <= 20; k++) EXPECT_EQ(k == 4 || k == 5 ? 30u : k, count_read(&f, k)) << k;
  CfCheck c = cf_scan(&f, false);
  EXPECT_TRUE(c.damaged.empty());
  EXPECT_EQ(std::vector<int>{}, c.conditions);
  append(&f, 21);
  EXPECT_EQ(21u, count_read(&f, 21));
  cf_close(&f);
  ::unlink(path.c_str());
  make(9, 2);
  cf_open(&f, path, false);
  f.exclusive = true;
  EXPECT_EQ(u"File not checksummed", raised([&] { cf_rebuild(&f); }).second);
  cf_close(&f);
}

// A damaged access matrix would shut everyone out: the check reports it
// and the repair drops it, so the file is the owner's alone again.
TEST_F(QFile, DamagedAccessMatrixIsDropped) {
  make(14, 2);
  CFile f;
  cf_open(&f, path, false);
  f.exclusive = true;
  {
    CfUpdate u(&f);
    LocalRoot m(new_matrix(int32, 1, 3), true);
    u.h.access = cf_put_array(&u, m.p(), 0);
    u.h.acgen++;
    cf_commit(&u);
  }
  uint64_t at = f.h.access;
  uint32_t gen = f.h.acgen;
  cf_close(&f);
  std::vector<uint8_t> b = bytes();
  b[at + 30] ^= 1;
  write(b);
  cf_open(&f, path, false);
  f.exclusive = true;
  EXPECT_EQ(std::vector<int>{1}, cf_scan(&f, false).conditions);
  cf_repair(&f);
  EXPECT_EQ(0u, f.h.access);
  EXPECT_NE(gen, f.h.acgen);
  CfCheck c = cf_scan(&f, false);
  EXPECT_TRUE(c.conditions.empty() && c.damaged.empty());
  EXPECT_EQ(2u, count_read(&f, 2));
  cf_close(&f);
}

TEST_F(QFile, AnUpdateCutShortIsUndone) {
  // The process "dies" at each point of a journaled replace; the next
  // operation finds the pending record and brings the old bytes back.
  for (int stop = 1; stop <= 3; stop++) {
    ::unlink(path.c_str());
    make(14, 3);
    CFile f;
    cf_open(&f, path, false);
    f.exclusive = true;
    cf_stop_at = stop;
    try {
      CfUpdate u(&f);
      LocalRoot a(new_vector(int32, 9), true);
      uint64_t old = cf_entry(&u, 2);
      uint64_t x = cf_put_array(&u, a.p(), 2);
      cf_free_component(&u, old);
      cf_set_entry(&u, 2, x);
      cf_commit(&u);
      ADD_FAILURE() << "the update was not stopped";
    } catch (const CfStopped&) {
    }
    cf_stop_at = 0;
    cf_close(&f);
    cf_open(&f, path, false);
    EXPECT_NE(0u, f.h.journal) << stop;
    f.exclusive = true;
    cf_begin_op(&f, true);
    EXPECT_EQ(0u, f.h.journal) << stop;
    for (uint32_t k = 1; k <= 3; k++) EXPECT_EQ(k, count_read(&f, k)) << stop;
    CfCheck c = cf_scan(&f, false);
    EXPECT_TRUE(c.conditions.empty() && c.damaged.empty()) << stop;
    append(&f, 4);
    EXPECT_EQ(4u, count_read(&f, 4));
    cf_close(&f);
  }
}

}  // namespace
