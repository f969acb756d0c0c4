// A libFuzzer target for component files as they lie on disk.
//
// The input is written as a file (the seeds are sound files; the fuzzer
// flips, cuts and extends them). The file is then opened, every component
// read, checked, repaired and read again, one component appended, the
// first replaced and dropped, the file compacted, and the file rebuilt from
// its blocks' checksums. Only
// APL errors may come out, never a crash, a hang or a read outside the file;
// a component that read before the repair must read the same after it
// unless the check reported it damaged (a block that shares bytes with
// another is dropped), the appended one must read back, and in a repaired
// file the replace, drop and compaction spoil no other component. The
// workspace must pass its integrity check (every 64th input, or every one
// with VELMOR_FUZZ_VERIFY set).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"
#include "externalise.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "qfile1.h"
#include "search.h"
#include "wscheck.h"
#include "fuzz_workspace.h"

static std::string path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_workspace("qfile_fuzz", 256ull << 20);
  const char* tmp = std::getenv("TMPDIR");
  path = std::string(tmp ? tmp : "/tmp") + "/qfile_fuzz." + std::to_string(getpid()) + ".vcf";
  return 0;
}

static void allowed(const AplError& e) {
  if (e.en == INTERRUPT || e.en == EXCEPTION || e.en < 10) {
    if (e.en != WS_FULL && e.en != LIMIT_ERROR) fail("unexpected error");
  }
}

// The components that read, by number, as held pockets.
struct Readable {
  std::vector<uint32_t> numbers;
  LocalRoot list{nullptr, true};
};

// Reads the components numbered from first (at most 64 of them), or, when
// `only` is given, those numbers: the repair may move first and next.
static void read_all(CFile* f, Readable* r, const std::vector<uint32_t>* only = nullptr) {
  std::vector<uint32_t> want;
  if (only) {
    want = *only;
  } else {
    uint32_t first = f->h.first, next = f->h.next;
    if (next - first > 64) next = first + 64;
    for (uint32_t n = first; n < next && n >= first; n++) want.push_back(n);
  }
  r->numbers.clear();
  r->list.set(new_vector(nested, uint32_t(want.size())));
  for (uint32_t n : want) {
    try {
      uint64_t x = cf_find(f, n);
      if (!x) continue;
      Pocket* a = cf_read_block(f, x);
      slots_of(r->list.p())[r->numbers.size()] = addr_of(a);
      r->numbers.push_back(n);
    } catch (const AplError& e) {
      allowed(e);
    }
  }
  // The slots not filled must hold pockets too.
  for (uint32_t i = uint32_t(r->numbers.size()); i < count_of(r->list.p()); i++) {
    slots_of(r->list.p())[i] = addr_of(perm_zero());
    take_ref(perm_zero());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  FILE* fp = std::fopen(path.c_str(), "wb");
  if (!fp) fail("cannot write the file");
  if (size && std::fwrite(data, 1, size, fp) != size) fail("cannot write the file");
  std::fclose(fp);
  CFile f;
  try {
    cf_open(&f, path, false);
    f.exclusive = true;
    cf_begin_op(&f, true);
    Readable before, after;
    read_all(&f, &before);
    bool repaired = false;
    std::vector<uint32_t> dropped;   // reported damaged: a repair may drop these
    try {
      dropped = cf_scan(&f, true).damaged;
      cf_repair(&f);
      repaired = true;
    } catch (const AplError& e) {
      allowed(e);
    }
    read_all(&f, &after, &before.numbers);
    for (size_t i = 0; i < before.numbers.size(); i++) {
      size_t j = 0;
      while (j < after.numbers.size() && after.numbers[j] != before.numbers[i]) j++;
      if (j == after.numbers.size() &&
          std::find(dropped.begin(), dropped.end(), before.numbers[i]) != dropped.end())
        continue;
      if (j == after.numbers.size()) fail("a component that read before the repair no longer reads");
      if (before.numbers[i] < f.h.first || before.numbers[i] >= f.h.next)
        fail("a component that read before the repair is no longer in the file's range");
      if (!search_match(pk(slots_of(before.list.p())[i]), pk(slots_of(after.list.p())[j])))
        fail("a component reads otherwise after the repair");
    }
    try {
      CfUpdate u(&f);
      LocalRoot a(make_int_scalar(12345), true);
      uint32_t n = u.h.next;
      if (n < 0xFFFFFFF0u && n >= u.h.first) {
        cf_set_entry(&u, n, cf_put_array(&u, a.p(), n));
        u.h.next = n + 1;
        cf_commit(&u);
        LocalRoot b(cf_read_block(&f, cf_find(&f, n)), true);
        if (!search_match(a.p(), b.p())) fail("an appended component reads otherwise");
      }
    } catch (const AplError& e) {
      allowed(e);
    }
    // A replace of the first component and its drop (blocks freed and
    // taken, free blocks merged, the index keyed again from the new first),
    // then a compaction: in a file that the repair accepted, the components
    // after it still read as they did.
    try {
      bool sound = repaired;
      CfUpdate u(&f);
      uint32_t n = u.h.first;
      if (u.h.next > n) {
        LocalRoot a(new_vector(int32, 37), true);
        uint64_t old = cf_entry(&u, n);
        uint64_t x = cf_put_array(&u, a.p(), n);
        if (old) cf_free_component(&u, old);
        cf_set_entry(&u, n, x);
        cf_commit(&u);
        CfUpdate d(&f);
        if (uint64_t y = cf_entry(&d, n)) cf_free_component(&d, y);
        cf_rekey(&d, n + 1);
        cf_commit(&d);
        cf_compact(&f);
        Readable later;
        read_all(&f, &later, &after.numbers);
        for (size_t i = 0; i < after.numbers.size() && sound; i++) {
          if (after.numbers[i] <= n) continue;
          size_t j = 0;
          while (j < later.numbers.size() && later.numbers[j] != after.numbers[i]) j++;
          if (j == later.numbers.size()) fail("a component no longer reads after a drop and a compaction");
          if (!search_match(pk(slots_of(after.list.p())[i]), pk(slots_of(later.list.p())[j])))
            fail("a component reads otherwise after a drop and a compaction");
        }
      }
    } catch (const AplError& e) {
      allowed(e);
    }
    // A rebuild from the checksums of the blocks: it may choose other
    // blocks than the index did, so only what it leaves must read safely.
    try {
      cf_rebuild(&f);
      Readable rebuilt;
      read_all(&f, &rebuilt);
    } catch (const AplError& e) {
      allowed(e);
    }
  } catch (const AplError& e) {
    allowed(e);
  }
  cf_close(&f);
  static unsigned runs = 0;
  static const bool every = std::getenv("VELMOR_FUZZ_VERIFY") != nullptr;
  if (every || ++runs % 64 == 0) ws_verify(0);
  return 0;
}
