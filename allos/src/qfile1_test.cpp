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

#include "decimal.h"
#include "error.h"
#include "externalise.h"
#include "interp.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "pockutil.h"
#include "qfile2.h"
#include "search.h"
#include "sysname.h"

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
      {"old type, no index and no matrix",
       [](auto& b) { b[1] = 6, std::fill(b.begin() + 24, b.begin() + 40, 0); }, 22, u"Unsupported archaic file architecture"},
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

// Two entries that name one block: the repair keeps the entry reached
// first and drops the other (reported as damaged), so that replacing the
// component kept spoils nothing.
TEST_F(QFile, RepairLeavesNoBlockNamedTwice) {
  make(14, 3);
  CFile f;
  cf_open(&f, path, false);
  f.exclusive = true;
  {
    CfUpdate u(&f);
    cf_set_entry(&u, 3, cf_entry(&u, 1));
    cf_commit(&u);
  }
  // The block component 3 had is no longer reached: unaccounted for.
  CfCheck c = cf_scan(&f, false);
  EXPECT_EQ((std::vector<int>{3, 4}), c.conditions);
  EXPECT_EQ((std::vector<uint32_t>{3}), c.damaged);
  cf_repair(&f);
  c = cf_scan(&f, false);
  EXPECT_TRUE(c.conditions.empty());
  EXPECT_EQ((std::vector<uint32_t>{3}), c.damaged);
  {
    CfUpdate u(&f);
    EXPECT_EQ(0u, cf_entry(&u, 3));
    uint64_t old = cf_entry(&u, 1);
    LocalRoot a(new_vector(int32, 40), true);
    cf_set_entry(&u, 1, cf_put_array(&u, a.p(), 1));
    cf_free_component(&u, old);
    cf_commit(&u);
  }
  append(&f, 4);
  EXPECT_EQ(40u, count_read(&f, 1));
  EXPECT_EQ(2u, count_read(&f, 2));
  EXPECT_EQ(4u, count_read(&f, 4));
  EXPECT_TRUE(cf_scan(&f, false).conditions.empty());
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
       [&](CFile& f, auto& b) { put64(b, get64(b, f.h.index_root) + 8, cf_find(&f, 1)); }, {3, 4}, {2}},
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

// A front drop of thousands of components keys the whole index again: its
// journal record runs far past the usual length of a few blocks, and is
// still written whole, replayed whole, or ignored when torn.
TEST_F(QFile, ALongJournalRecordIsUndoneToo) {
  const uint32_t count = 2000;
  for (int stop = 1; stop <= 3; stop++) {
    ::unlink(path.c_str());
    CFile f;
    cf_create(&f, path, 14, 0, 0);
    f.exclusive = true;
    for (uint32_t k = 1; k <= count; k++) {
      LocalRoot a(make_int_scalar(int64_t(k)), true);
      CfUpdate u(&f);
      cf_set_entry(&u, k, cf_put_array(&u, a.p(), k));
      u.h.next = k + 1;
      cf_commit(&u);
    }
    cf_stop_at = stop;
    try {
      CfUpdate d(&f);
      cf_free_component(&d, cf_entry(&d, 1));
      cf_rekey(&d, 2);
      cf_commit(&d);
      ADD_FAILURE() << "the update was not stopped";
    } catch (const CfStopped&) {
    }
    cf_stop_at = 0;
    cf_close(&f);
    cf_open(&f, path, false);
    EXPECT_NE(0u, f.h.journal) << stop;
    EXPECT_GT(f.h.journal_len, 12744u) << stop;
    f.exclusive = true;
    cf_begin_op(&f, true);
    EXPECT_EQ(0u, f.h.journal) << stop;
    EXPECT_EQ(1u, f.h.first) << stop;
    for (uint32_t k = 1; k <= count; k += 97) {
      LocalRoot a(cf_read_block(&f, cf_find(&f, k)), true);
      LocalRoot b(make_int_scalar(int64_t(k)), true);
      EXPECT_TRUE(search_match(a.p(), b.p())) << stop << " " << k;
    }
    CfCheck c = cf_scan(&f, false);
    EXPECT_TRUE(c.conditions.empty() && c.damaged.empty()) << stop;
    CfUpdate d(&f);
    cf_free_component(&d, cf_entry(&d, 1));
    cf_rekey(&d, 2);
    cf_commit(&d);
    EXPECT_EQ(2u, f.h.first);
    EXPECT_EQ(0, raised([&] { count_read(&f, count); }).first);
    cf_close(&f);
  }
}

}  // namespace

// ---------------------------------------------------------------- the bytes on disk

namespace {

void put_le(std::vector<uint8_t>& b, uint64_t at, unsigned w, uint64_t v) {
  for (unsigned i = 0; i < w; i++) b[at + i] = uint8_t(v >> (8 * i));
}
uint64_t get_le(const std::vector<uint8_t>& b, uint64_t at, unsigned w) {
  uint64_t v = 0;
  for (unsigned i = 0; i < w; i++) v |= uint64_t(b[at + i]) << (8 * i);
  return v;
}

uint8_t sysfn(const char16_t* n) {
  size_t len = 0;
  while (n[len]) len++;
  return sysname_index(sysname_find(n, len)->code);
}

Pocket* int_vector(std::initializer_list<int32_t> v) {
  Pocket* p = new_vector(int32, uint32_t(v.size()));
  int32_t* d = static_cast<int32_t*>(data_of(p));
  for (int32_t x : v) *d++ = x;
  return p;
}

Pocket* char_vector(const std::string& s) {
  Pocket* p = new_vector(char8, uint32_t(s.size()));
  std::memcpy(data_of(p), s.data(), s.size());
  return p;
}

// ⍳k as an int32 vector.
Pocket* iota(uint32_t k) {
  Pocket* p = new_vector(int32, k);
  for (uint32_t i = 0; i < k; i++) static_cast<int32_t*>(data_of(p))[i] = int32_t(i + 1);
  return p;
}

// An item of an integer or decimal result, as a whole number.
int64_t int_at(Pocket* p, uint32_t i) {
  const void* d = data_of(p);
  switch (eltype_of(p)) {
    case int8: return static_cast<const int8_t*>(d)[i];
    case int16: return static_cast<const int16_t*>(d)[i];
    case int32: return static_cast<const int32_t*>(d)[i];
    case int64: return static_cast<const int64_t*>(d)[i];
    case decf_dpd: return int64_t(decimal_to_double(static_cast<const Decf*>(d)[i]));
    default: ADD_FAILURE() << "not an integer"; return 0;
  }
}

uint32_t owner_word() {
  uid_t uid = getuid();
  return (uid == 0 ? 0xFFFFFFF0u : uint32_t(uid) << 4) | 13;
}

}  // namespace

// A file made by hand, byte by byte from the layout of the format (large
// span, checksummed, journaling level 1), as another program would write
// it: first component number 5, so that the index is keyed by the offset
// from it; component blocks no longer than they need; three free blocks in
// trees whose shapes differ, each ordered by its key. The system functions
// read every component, the check finds it sound, and new blocks are taken
// from its free trees by best fit.
TEST_F(QFile, AFileMadeByHandFromTheLayout) {
  interp_register_modules();
  const uint32_t first = 5, count = 18;
  std::vector<uint8_t> b(256, 0);
  b[0] = 0xAA;
  b[1] = 14;
  b[6] = 0x84;   // little-endian writer, Unicode components
  b[7] = 2;      // index depth: offsets 0 to 17
  put_le(b, 8, 4, 1);
  put_le(b, 12, 4, first);
  put_le(b, 16, 4, first + count);
  put_le(b, 68, 4, owner_word());
  put_le(b, 120, 8, 1700000000);
  auto add_free = [&](uint64_t len) {
    uint64_t at = b.size();
    b.resize(at + len, 0xEE);
    return at;
  };
  std::vector<uint64_t> comp;
  auto add_component = [&](uint32_t k) {
    LocalRoot a(iota(k), true);
    uint64_t n = ext_size(a.p());
    uint64_t at = b.size(), body = 24 + (n + 3) / 4 * 4, len = std::max<uint64_t>(48, body + 12);
    b.resize(at + len, 0);
    ext_write(a.p(), &b[at + 24]);
    put_le(b, at, 4, n);
    b[at + 4] = 0x84;   // the writer's byte order and character form
    b[at + 5] = 1;
    put_le(b, at + 8, 4, 0);
    put_le(b, at + 12, 4, 77);
    put_le(b, at + 16, 4, 1700000000 + k);
    put_le(b, at + 20, 4, 500000);
    uint32_t sum = cf_checksum(&b[at], body);
    std::memcpy(&b[at + body], &sum, 4);   // the rest of the trailer is left 0
    comp.push_back(at);
  };
  uint64_t f1 = add_free(96);
  for (uint32_t k = 1; k <= 8; k++) add_component(k);
  uint64_t f2 = add_free(48);
  for (uint32_t k = 9; k <= count; k++) add_component(k);
  uint64_t f3 = add_free(200);
  uint64_t root = add_free(128), leaf0 = add_free(128), leaf1 = add_free(128);
  std::fill(b.begin() + long(root), b.end(), 0);
  put_le(b, root, 8, leaf0);
  put_le(b, root + 8, 8, leaf1);
  for (uint32_t o = 0; o < count; o++) put_le(b, (o < 16 ? leaf0 : leaf1) + 8 * (o % 16), 8, comp[o]);
  put_le(b, 24, 8, root);
  // By address: f2 at the root, f1 left, f3 right. By size: f1 (96) at the
  // root, f2 (48) left, f3 (200) right.
  auto node = [&](uint64_t at, uint64_t l, uint64_t r, uint64_t size, uint64_t sl, uint64_t sr) {
    uint64_t v[6] = {at, l, r, size, sl, sr};
    for (int i = 0; i < 6; i++) put_le(b, at + 8 * i, 8, v[i]);
  };
  node(f1, 0, 0, 96, f2, f3);
  node(f2, f1, f3, 48, 0, 0);
  node(f3, 0, 0, 200, 0, 0);
  put_le(b, 40, 8, f2);
  put_le(b, 48, 8, f1);
  write(b);

  CFile f;
  cf_open(&f, path, false);
  EXPECT_EQ(first, f.h.first);
  EXPECT_EQ(2, f.h.depth);
  CfCheck c = cf_scan(&f, false);
  EXPECT_TRUE(c.conditions.empty()) << c.conditions.size();
  EXPECT_TRUE(c.damaged.empty());
  cf_close(&f);

  LocalRoot name(char_vector(path), true);
  int32_t t;
  {
    LocalRoot zero(make_int_scalar(0), true);
    LocalRoot tie(sysfn_call_dyadic(sysfn(u"FTIE"), name.p(), zero.p()), true);
    t = int32_t(int_at(tie.p(), 0));
  }
  auto read = [&](uint32_t n) -> Pocket* {
    LocalRoot w(int_vector({t, int32_t(n)}), true);
    return sysfn_call_monadic(sysfn(u"FREAD"), w.p());
  };
  for (uint32_t k = 1; k <= count; k++) {
    LocalRoot a(read(first + k - 1), true);
    LocalRoot want(iota(k), true);
    EXPECT_TRUE(search_match(a.p(), want.p())) << k;
  }
  // ⎕FRDCI: the block's data and header, the writer, the time in sixtieths.
  {
    LocalRoot w(int_vector({t, int32_t(first)}), true);
    LocalRoot ci(sysfn_call_monadic(sysfn(u"FRDCI"), w.p()), true);
    EXPECT_EQ(77, int_at(ci.p(), 1));
    EXPECT_EQ(60 * (1700000000ll + 1) + 30, int_at(ci.p(), 2));
  }
  // An array whose block takes exactly 96 bytes goes into f1 whole; one of
  // 48 into f2; a longer one takes the front of f3, whose rest stays free.
  auto array_of_block = [&](uint64_t len) -> uint32_t {
    for (uint32_t k = 0; k < 64; k++) {
      LocalRoot a(new_vector(int8, k), true);
      if (std::max<uint64_t>(48, 24 + (ext_size(a.p()) + 3) / 4 * 4 + 12) == len) return k;
    }
    ADD_FAILURE() << "no int8 vector takes " << len;
    return 0;
  };
  for (auto [len, where] : {std::pair{96ull, f1}, {48ull, f2}, {64ull, f3}}) {
    LocalRoot a(new_vector(int8, array_of_block(len)), true);
    LocalRoot w(make_int_scalar(t), true);
    LocalRoot n(sysfn_call_dyadic(sysfn(u"FAPPEND"), a.p(), w.p()), true);
    CFile g;
    cf_open(&g, path, true);
    EXPECT_EQ(where, cf_find(&g, uint32_t(int_at(n.p(), 0)))) << len;
    cf_close(&g);
  }
  // Dropping the first two components keys the rest from 7.
  {
    LocalRoot w(int_vector({t, 2}), true);
    LocalRoot r(sysfn_call_monadic(sysfn(u"FDROP"), w.p()), true);
  }
  for (uint32_t k = 3; k <= count; k++) {
    LocalRoot a(read(first + k - 1), true);
    EXPECT_TRUE(search_match(a.p(), LocalRoot(iota(k), true).p())) << k;
  }
  {
    LocalRoot w(make_int_scalar(t), true);
    LocalRoot r(sysfn_call_monadic(sysfn(u"FUNTIE"), w.p()), true);
  }
  cf_open(&f, path, false);
  EXPECT_EQ(first + 2, f.h.first);
  c = cf_scan(&f, false);
  EXPECT_TRUE(c.conditions.empty() && c.damaged.empty());
  cf_close(&f);
}

// The bytes that this program writes, at the offsets of the format: the
// header fields of both spans, the index keyed by offset from the first
// component, component headers and checksums, and free blocks whose nodes
// hold their own address and exact size in trees ordered by those keys.
TEST_F(QFile, TheBytesWrittenAtTheirOffsets) {
  for (bool large : {true, false}) {
    ::unlink(path.c_str());
    uint8_t type = large ? 14 : 1;
    CFile f;
    cf_create(&f, path, type, cf_user, 0);
    f.exclusive = true;
    for (uint32_t k = 1; k <= 20; k++) append(&f, k);
    {
      CfUpdate u(&f);   // components 1 to 3 leave: the rest is keyed from 4
      for (uint32_t n = 1; n <= 3; n++) cf_free_component(&u, cf_entry(&u, n));
      cf_rekey(&u, 4);
      cf_commit(&u);
    }
    uint64_t freed = cf_find(&f, 8), freed_len = cf_block_info(&f, freed).block_len;
    for (uint32_t n : {8u, 10u, 12u}) {   // three free blocks apart
      CfUpdate u(&f);
      cf_free_component(&u, cf_entry(&u, n));
      cf_set_entry(&u, n, 0);
      cf_commit(&u);
    }
    cf_close(&f);
    std::vector<uint8_t> b = bytes();
    unsigned aw = large ? 8 : 4;
    uint64_t hlen = large ? 256 : 52;
    EXPECT_EQ(0xAA, b[0]);
    EXPECT_EQ(type, b[1]);
    EXPECT_EQ(0x80, b[6] & 0x80);
    EXPECT_EQ(2, b[7]);   // offsets 0 to 16
    EXPECT_EQ(4u, get_le(b, 12, 4));
    EXPECT_EQ(21u, get_le(b, 16, 4));
    EXPECT_EQ(0u, get_le(b, large ? 64 : 44, 4));   // the lock bytes
    EXPECT_EQ(owner_word(), get_le(b, large ? 68 : 48, 4)) << large;
    uint64_t root = get_le(b, large ? 24 : 20, aw);
    uint64_t leaf0 = get_le(b, root, aw), leaf1 = get_le(b, root + aw, aw);
    ASSERT_TRUE(leaf0 && leaf1);
    // Component 20 is offset 16: digit 1 of the root, digit 0 below.
    uint64_t c20 = get_le(b, leaf1, aw);
    uint64_t c4 = get_le(b, leaf0, aw);
    EXPECT_EQ(0u, get_le(b, leaf0 + 4 * aw, aw));   // component 8, freed
    uint32_t ch = large ? 24 : 12, tr = large ? 12 : 0;
    for (auto [at, k] : {std::pair{c20, 20u}, {c4, 4u}}) {
      ASSERT_GE(at, hlen);
      uint64_t len = get_le(b, at, 4);
      if (large) {
        len |= get_le(b, at + 8, 4) << 32;
        EXPECT_EQ(cf_user, get_le(b, at + 12, 4));
        EXPECT_NE(0u, get_le(b, at + 16, 4));
        EXPECT_EQ(0x80, b[at + 4] & 0x80);
      } else {
        EXPECT_NE(0u, get_le(b, at + 4, 4));
        EXPECT_EQ(cf_user & 0xFFFF, get_le(b, at + 10, 2));
      }
      LocalRoot want(iota(k), true);
      EXPECT_EQ(ext_size(want.p()), len) << k;
      if (tr) {
        uint64_t body = ch + (len + 3) / 4 * 4;
        uint32_t sum = cf_checksum(&b[at], body);
        EXPECT_EQ(0, std::memcmp(&sum, &b[at + body], 4)) << k;
      }
    }
    // The free trees: each node its own address and exact size; in order
    // by address one way and by size the other; component 8's block whole.
    std::vector<std::pair<uint64_t, uint64_t>> by_addr, by_size;
    std::function<void(uint64_t, int, std::vector<std::pair<uint64_t, uint64_t>>&)> walk =
        [&](uint64_t x, int lf, auto& out) {
          if (!x) return;
          walk(get_le(b, x + lf * aw, aw), lf, out);
          EXPECT_EQ(x, get_le(b, x, aw));
          out.push_back({get_le(b, x, aw), get_le(b, x + 3 * aw, aw)});
          walk(get_le(b, x + (lf + 1) * aw, aw), lf, out);
        };
    walk(get_le(b, large ? 40 : 32, aw), 1, by_addr);
    walk(get_le(b, large ? 48 : 36, aw), 4, by_size);
    // Component 1's block, 2's and 3's merged (the index root lies between
    // 1 and 2), and 8's, 10's and 12's.
    ASSERT_EQ(5u, by_addr.size()) << large;
    ASSERT_EQ(5u, by_size.size());
    EXPECT_TRUE(std::is_sorted(by_addr.begin(), by_addr.end()));
    EXPECT_TRUE(std::is_sorted(by_size.begin(), by_size.end(), [](auto& x, auto& y) { return x.second < y.second; }));
    EXPECT_EQ(freed, by_addr[2].first);
    EXPECT_EQ(freed_len, by_addr[2].second);
    EXPECT_EQ(std::max<uint64_t>(large ? 48 : 24, ch + (ext_size(LocalRoot(iota(8), true).p()) + 3) / 4 * 4 + tr),
              freed_len);
  }
}

// A file of the old small-span format (type 2), made by hand: no flags in
// byte 6, the index depth in byte 4 (which marks the writer's byte order as
// this machine's), component headers of 12 bytes decoded by the header's
// format bytes. It reads and checks sound; it is never written.
TEST_F(QFile, OldFormatsAreReadNotWritten) {
  std::vector<uint8_t> b(52, 0);
  b[0] = 0xAA;
  b[1] = 2;
  b[2] = 0x84;
  b[3] = 1;
  b[4] = 1;   // the depth, where old files keep it
  put_le(b, 8, 4, 1);
  put_le(b, 12, 4, 1);
  put_le(b, 16, 4, 3);
  put_le(b, 48, 4, owner_word());
  std::vector<uint64_t> comp;
  for (uint32_t k : {3u, 7u}) {
    LocalRoot a(iota(k), true);
    uint64_t n = ext_size(a.p()), at = b.size();
    b.resize(at + std::max<uint64_t>(24, 12 + (n + 3) / 4 * 4), 0);
    put_le(b, at, 4, n);
    put_le(b, at + 4, 4, 1600000000);
    put_le(b, at + 10, 2, 5);
    ext_write(a.p(), &b[at + 12]);
    comp.push_back(at);
  }
  uint64_t root = b.size();
  b.resize(root + 64, 0);
  put_le(b, root, 4, comp[0]);
  put_le(b, root + 4, 4, comp[1]);
  put_le(b, 20, 4, root);
  write(b);
  CFile f;
  cf_open(&f, path, false);
  EXPECT_TRUE(f.readonly);
  EXPECT_FALSE(f.large);
  EXPECT_EQ(1, f.h.depth);
  EXPECT_EQ(3u, count_read(&f, 1));
  EXPECT_EQ(7u, count_read(&f, 2));
  EXPECT_EQ(5u, cf_block_info(&f, comp[0]).user);
  CfCheck c = cf_scan(&f, false);
  EXPECT_TRUE(c.conditions.empty() && c.damaged.empty());
  f.exclusive = true;
  auto r = raised([&] { append(&f, 1); });
  EXPECT_EQ(19, r.first);
  EXPECT_EQ(u"File opened read-only", r.second);
  cf_close(&f);
  EXPECT_EQ(b, bytes());
  // ⎕FCOPY makes a file of the current small-span type of it.
  interp_register_modules();
  std::string copy = path + ".copy.vcf";
  ::unlink(copy.c_str());
  {
    LocalRoot name(char_vector(path), true);
    LocalRoot zero(make_int_scalar(0), true);
    LocalRoot tie(sysfn_call_dyadic(sysfn(u"FTIE"), name.p(), zero.p()), true);
    LocalRoot to(char_vector(copy), true);
    LocalRoot r(sysfn_call_dyadic(sysfn(u"FCOPY"), to.p(), tie.p()), true);
    LocalRoot u(sysfn_call_monadic(sysfn(u"FUNTIE"), tie.p()), true);
  }
  cf_open(&f, copy, false);
  EXPECT_EQ(1, f.h.type);
  EXPECT_EQ(3u, count_read(&f, 1));
  EXPECT_EQ(7u, count_read(&f, 2));
  cf_close(&f);
  ::unlink(copy.c_str());
}
