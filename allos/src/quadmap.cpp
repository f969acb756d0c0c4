/*
 * Implements ⎕MAP, which makes a simple array whose data are a file's bytes mapped into the arena.
 * The dyadic form takes the element type and shape from its left argument; the monadic form reads
 * a pocket header that the file itself carries. Both forms parse the right argument with
 * request_of, open the file with open_for_map and reserve a guarded window with map_window, then
 * build or adopt the header and record a Mapping in the static list. mapped_release finds a
 * mapping by its pocket address when the array is released, and unmap_all unmaps every mapping
 * when the workspace is cleared. In each case unmap writes back and syncs the data before the
 * window is unreserved.
 */
#include "quadmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "qnfiles.h"
#include "sysname.h"
#include "wscheck.h"

// The system-name number under which both the monadic and the dyadic form are installed.
constexpr uint8_t FN_MAP = 0x28;

constexpr int MSG_CODE = 323;          // "Invalid conversion code"
constexpr int MSG_CANNOT_MAP = 361;
constexpr int MSG_SIZE_FAILED = 362;
constexpr int MSG_TOO_BIG = 363;
constexpr int MSG_TOO_SMALL = 364;
constexpr int MSG_TOO_MANY_BITS = 365;
constexpr int MSG_NO_PAGES = 367;

constexpr int FILE_NAME_ERROR = 22;
constexpr int FILE_DAMAGED = 23;
constexpr size_t NAME_MAX_CHARS = 260;

// The self-describing file's first bytes.
constexpr uint8_t SELF_MAGIC = 0xAA, SELF_KIND = 8, SELF_MACHINE = 148;
constexpr uint32_t SELF_WINDOW = 76;   // the pocket starts in the first page's last 76 bytes

namespace {
// One live mapping: region and region_bytes cover the whole window with both anonymous pages, view
// and view_bytes cover the page-rounded part backed by the file, and pocket is the header address
// that mapped_release matches against.
struct Mapping {
  Addr region;          // the reserved window
  uint64_t region_bytes;
  Addr view;            // the file's pages
  uint64_t view_bytes;
  bool writable;        // a shared read-write view
  Addr pocket;
  // A self-describing file mapped read-write: its first page, which holds
  // the pocket's header, is a private copy, so the file never holds the
  // header of a pocket in use (not even when the process is killed); the
  // data bytes of that page go back to the file through fd on release.
  int fd = -1;
  // The byte range [first_from, first_to) of the private first page that holds array data; unmap
  // writes it back at the same file offsets, and an empty range writes nothing.
  uint32_t first_from = 0, first_to = 0;
};
}  // namespace

// Live mappings in creation order, searched linearly by pocket address.
static std::vector<Mapping> mappings;

size_t quadmap_count() { return mappings.size(); }

// The order matters: the private first page is written back and synced while it is still mapped,
// because unreserving replaces every page of the window.
static void unmap(const Mapping& m) {
  if (m.fd >= 0) {
    size_t n = m.first_to - m.first_from;
    if (n) (void)!pwrite(m.fd, arena_base + m.view + m.first_from, n, off_t(m.first_from));
    close(m.fd);
  }
  if (m.writable && m.view_bytes) msync(arena_base + m.view, m.view_bytes, MS_SYNC);
  // Unreserving maps fresh inaccessible pages over the whole window, the
  // file's view with it.
  vmem_unreserve(m.region);
}

// An address that no mapping holds is ignored.
static void mapped_release(Pocket* p) {
  Addr a = addr_of(p);
  for (size_t i = 0; i < mappings.size(); i++) {
    if (mappings[i].pocket != a) continue;
    // A copy is taken because erase invalidates the element that unmap needs.
    Mapping m = mappings[i];
    mappings.erase(mappings.begin() + long(i));
    unmap(m);
    return;
  }
}

// The list is emptied before any unmap runs, so a release reached during the unmapping finds
// nothing left to unmap.
static void unmap_all() {
  // The heap that referred to them is gone: nothing holds them any more.
  std::vector<Mapping> all;
  all.swap(mappings);
  for (const Mapping& m : all) unmap(m);
}

static void list_mapped(void (*add)(Addr a, void* ctx), void* ctx) {
  for (const Mapping& m : mappings) add(m.pocket, ctx);
}

// ================================================================ arguments

struct MapRequest {
  std::string name;
  bool write = false;
  uint64_t offset = 0;
};

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }

// A name must be a non-empty character vector of at most 260 characters. A non-array or nested
// argument gives RANK_ERROR when its rank is not 1, and DOMAIN_ERROR otherwise.
static std::string name_of(Pocket* n) {
  if (!is_array(n) || eltype_of(n) == nested) raise_error(rank_of(n) != 1 ? RANK_ERROR : DOMAIN_ERROR);
  if (rank_of(n) != 1) raise_error(RANK_ERROR);
  // An empty vector of any type gets past this test and is refused by the count check two lines
  // below.
  if (!is_char_type(eltype_of(n)) && count_of(n)) raise_error(DOMAIN_ERROR);
  if (count_of(n) > NAME_MAX_CHARS) raise_error(DOMAIN_ERROR);
  if (count_of(n) == 0) raise_error(DOMAIN_ERROR);
  return qnfiles_path(n, 0);
}

// The right argument is either a file name, or a nested vector of 1 to 3 items: the name, a
// one-character mode R or W (in either case), and a byte offset. A simple argument maps the file
// read-only from offset 0.
static MapRequest request_of(Pocket* w_in) {
  LocalRoot w(w_in);
  MapRequest r;
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  if (eltype_of(w.p()) != nested) {
    r.name = name_of(w.p());
    return r;
  }
  uint32_t n = count_of(w.p());
  if (n < 1 || n > 3) raise_error(LENGTH_ERROR);
  r.name = name_of(pk(slots_of(w.p())[0]));
  if (n > 1) {
    Pocket* m = pk(slots_of(w.p())[1]);
    if (!is_array(m) || eltype_of(m) == nested) raise_error(DOMAIN_ERROR);
    if (rank_of(m) > 1) raise_error(RANK_ERROR);
    if (count_of(m) != 1) raise_error(LENGTH_ERROR);
    if (!is_char_type(eltype_of(m))) raise_error(DOMAIN_ERROR);
    // The mode character is read through a cursor converted to wchar32, so a mode of any character
    // type is compared the same way.
    LocalRoot rm(m);
    Cursor c;
    cursor_open(&c, &rm);
    cursor_set_target(&c, wchar32);
    cursor_next(&c);
    uint32_t ch = c.as_char();
    rm.cursor = nullptr;
    if (ch == 'W' || ch == 'w') r.write = true;
    else if (ch != 'R' && ch != 'r') raise_error(DOMAIN_ERROR);
  }
  if (n > 2) {
    Pocket* o = pk(slots_of(w.p())[2]);
    if (!is_array(o) || eltype_of(o) == nested || !(eltype_desc[eltype_of(o)].flags & EF_NUMERIC))
      raise_error(DOMAIN_ERROR);
    if (count_of(o) != 1) raise_error(LENGTH_ERROR);
    double d = pocket_numbers(o)[0];
    double k = std::nearbyint(d);
    // The offset must be finite, non-negative, and within 1e-14 of a whole number no larger than
    // 9.2e18, which keeps the conversion to uint64 in range. For example, 4096 passes, 4096.5
    // fails here, and 4098 fails at the multiple-of-4 test below.
    if (!std::isfinite(d) || d < 0 || std::fabs(d - k) > 1e-14 || k > 9.2e18) raise_error(DOMAIN_ERROR);
    r.offset = uint64_t(k);
    // A read-write map must start at offset 0. As a result, its pocket header always falls in the
    // anonymous page before the view and is never written to the file.
    if (r.write && r.offset) raise_error(NONCE_ERROR);
    if (r.offset % 4) raise_error(DOMAIN_ERROR);
  }
  return r;
}

struct TypeShape {
  ElType type;
  uint32_t code;
  std::vector<int64_t> shape;   // -1 for the axis the file decides
};

// Only the ten codes listed in the table are accepted; any other code raises DOMAIN_ERROR with the
// conversion-code message.
static ElType type_of_code(double code) {
  static const struct {
    int code;
    ElType type;
  } codes[] = {{11, boolean}, {80, wchar8},  {83, int8},    {160, wchar16}, {163, int16},
               {320, wchar32}, {323, int32}, {645, float64}, {1287, decf_dpd}, {1289, cmpx}};
  for (auto& c : codes)
    if (c.code == code) return c.type;
  raise_error(DOMAIN_ERROR, MSG_CODE);
}

// The left argument is a conversion code followed by at most 14 axis lengths. Each length is a
// whole number from 1 to 4294967295, and at most one length may be -1, meaning the file decides
// that axis. A second -1 fails the range test. For example, 323 ¯1 10 gives int32 with shape
// (-1,10).
static TypeShape type_shape_of(Pocket* a) {
  if (!is_array(a) || eltype_of(a) == nested || !(eltype_desc[eltype_of(a)].flags & EF_NUMERIC))
    raise_error(DOMAIN_ERROR);
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  std::vector<double> v = pocket_numbers(a);
  if (v.empty() || v.size() > 15) raise_error(LENGTH_ERROR);
  TypeShape ts;
  ts.type = type_of_code(v[0]);
  ts.code = uint32_t(v[0]);
  bool open = false;
  for (size_t i = 1; i < v.size(); i++) {
    double d = v[i];
    if (d == -1 && !open) {
      open = true;
      ts.shape.push_back(-1);
      continue;
    }
    if (!std::isfinite(d) || d != std::nearbyint(d) || d < 1 || d > 4294967295.0) raise_error(DOMAIN_ERROR);
    ts.shape.push_back(int64_t(d));
  }
  return ts;
}

// ================================================================ mapping

namespace {
// Closes the descriptor on every exit from the scope, including when raise_error throws.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

namespace {
// Everything reserved so far is given back if a later step fails.
struct RegionGuard {
  // A caller keeps the window by setting region to 0 once the mapping has been recorded.
  Addr region = 0;
  ~RegionGuard() {
    if (region) vmem_unreserve(region);
  }
};
}  // namespace

// A missing file or path component raises a file name error, and any other open failure raises a
// file access error. Directories and other non-regular files are refused; if fstat itself fails,
// the descriptor is returned without that check.
static int open_for_map(const MapRequest& r) {
  int fd = open(r.name.c_str(), (r.write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    raise_error_os(err == ENOENT || err == ENOTDIR ? FILE_NAME_ERROR : FILE_ACCESS_ERROR, MSG_CANNOT_MAP, err);
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    close(fd);
    raise_error_os(FILE_ACCESS_ERROR, MSG_CANNOT_MAP, S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
  }
  return fd;
}

// Rounds v up to a multiple of to; for example, round_up(5000, 4096) is 8192 and round_up(0, 4096)
// is 0.
static uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

// Reserves a window: a page before the view, the view of file bytes
// [from, from+bytes), a page after it. Returns the window; *view gets the
// view's address.
static Addr map_window(int fd, bool write, uint64_t from, uint64_t bytes, Addr* view, uint64_t* view_bytes,
                       RegionGuard& guard) {
  // When bytes is 0, vb is 0 and the window is just the two anonymous pages, with no file pages
  // mapped.
  uint64_t vb = round_up(bytes, VM_PAGE);
  uint64_t total = VM_PAGE + vb + VM_PAGE;
  if (total > arena_size) raise_error(LIMIT_ERROR, MSG_NO_PAGES);
  Addr region = vmem_reserve(total, 0);
  if (!region) raise_error(LIMIT_ERROR, MSG_NO_PAGES);
  guard.region = region;
  // Both anonymous pages are committed so that the header in front of the view and the pocket's
  // last word past the data can be touched without a fault.
  if (!vmem_commit(region, VM_PAGE) || !vmem_commit(region + VM_PAGE + Addr(vb), VM_PAGE))
    raise_error(LIMIT_ERROR, MSG_NO_PAGES);
  if (vb) {
    void* at = arena_base + region + VM_PAGE;
    // MAP_FIXED puts the file pages over the reserved pages in place. The view is shared when
    // writing, so stores reach the file, and private otherwise, so they stay in a copy. from must
    // be a page multiple, which both callers ensure.
    void* got = mmap(at, vb, PROT_READ | PROT_WRITE, (write ? MAP_SHARED : MAP_PRIVATE) | MAP_FIXED, fd, off_t(from));
    if (got == MAP_FAILED) raise_error_os(FILE_ACCESS_ERROR, MSG_CANNOT_MAP, errno);
  }
  *view = region + VM_PAGE;
  *view_bytes = vb;
  return region;
}

// Reads the type and shape, then the request, and checks the offset's alignment and the file's
// size. It then resolves the open axis, maps the pages that hold the data and writes the header in
// front of the data.
static Pocket* map_with_shape(Pocket* a, Pocket* w) {
  TypeShape ts = type_shape_of(a);
  MapRequest r = request_of(w);
  const ElDesc& d = eltype_desc[ts.type];
  // Data that the compiled kernels read as whole elements must lie on their
  // natural boundary.
  uint32_t align = 4 * d.align_words;
  if (r.offset % align) raise_error(DOMAIN_ERROR);
  FdGuard fd{open_for_map(r)};
  struct stat st;
  if (fstat(fd.fd, &st) != 0) raise_error_os(DOMAIN_ERROR, MSG_SIZE_FAILED, errno);
  uint64_t size = uint64_t(st.st_size);
  // Files over 2^40 bytes are refused before any arithmetic on their size.
  if (size > (uint64_t(1) << 40)) raise_error(LIMIT_ERROR, MSG_TOO_BIG);
  if (r.offset > size) raise_error(LENGTH_ERROR, MSG_TOO_SMALL);
  uint64_t avail = size - r.offset;
  // A boolean takes one bit per element; every other type takes its byte size times 8.
  uint64_t bits = ts.type == boolean ? 1 : uint64_t(d.bytes) * 8;
  uint64_t others = 1;
  int open_axis = -1;
  for (size_t i = 0; i < ts.shape.size(); i++) {
    if (ts.shape[i] < 0) {
      open_axis = int(i);
      continue;
    }
    others *= uint64_t(ts.shape[i]);
    // The product of the given axes is tested after each multiplication.
    if (others > (uint64_t(1) << 40)) raise_error(LIMIT_ERROR, MSG_TOO_BIG);
  }
  if (open_axis >= 0) {
    uint64_t units;
    if (ts.type == boolean) {
      units = avail * 8;
      if (units > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_TOO_MANY_BITS);
    } else {
      units = avail / d.bytes;
    }
    // The open axis takes as many whole cells as the file holds after the offset. For example,
    // int32 with shape ¯1 10 and 4100 bytes available gives 1025 units and an axis of 102, so 4080
    // bytes are used and the last 20 are ignored.
    uint64_t len = units / others;
    if (len > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_TOO_BIG);
    // An axis of 0 (a file too short for one cell) gives an empty array.
    ts.shape[size_t(open_axis)] = int64_t(len);
    others *= len;
  }
  uint64_t count = others;
  if (count > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_TOO_BIG);
  // The byte count is rounded up for booleans: 13 bits need 2 bytes.
  uint64_t data_bytes = (count * bits + 7) / 8;
  // When every axis is given, this is the only test that the file is long enough.
  if (data_bytes > avail) raise_error(LENGTH_ERROR, MSG_TOO_SMALL);
  uint32_t rank = uint32_t(ts.shape.size());
  uint32_t words;
  try {
    // data_size throwing is reported as the shape being too big rather than as its own error.
    words = data_size(ts.type, rank, uint32_t(count));
  } catch (const AplError&) {
    raise_error(LIMIT_ERROR, MSG_TOO_BIG);
  }
  // The view starts at the page that holds the offset. For example, with 4096-byte pages, offset
  // 5000 gives page_from 4096 and in_page 904.
  uint64_t page_from = r.offset / VM_PAGE * VM_PAGE;
  uint64_t in_page = r.offset - page_from;
  RegionGuard guard;
  Addr view;
  uint64_t view_bytes;
  Addr region = map_window(fd.fd, r.write, page_from, data_bytes ? in_page + data_bytes : 0, &view, &view_bytes, guard);
  Addr data = view + Addr(in_page);
  // The header's 3 words and its shape words go just before the data. When in_page is smaller than
  // the header, they fall in the anonymous page before the view.
  Addr at = data - 4 * (3 + rank);
  Pocket* p = pk(at);
  // The length word holds the data size in words, negated, which is also the form map_self checks
  // for in a file.
  p->len = -int32_t(words);
  p->refc = 1;
  p->type = KIND_SIMPLE | rank << 4 | uint32_t(ts.type) << 8 | TW_MAPPED | TW_FIXED_TYPE;
  for (uint32_t i = 0; i < rank; i++) shape_of(p)[i] = uint32_t(ts.shape[i]);
  Mapping m{region, VM_PAGE + view_bytes + VM_PAGE, view, view_bytes, r.write, at};
  mappings.push_back(m);
  // The window now belongs to the Mapping; FdGuard still closes the descriptor, and the mapping
  // stays valid after that.
  guard.region = 0;
  return p;
}

// A file that carries its own pocket.
static Pocket* map_self(Pocket* w) {
  MapRequest r = request_of(w);
  if (r.offset) raise_error(DOMAIN_ERROR);
  FdGuard fd{open_for_map(r)};
  struct stat st;
  if (fstat(fd.fd, &st) != 0) raise_error_os(DOMAIN_ERROR, MSG_SIZE_FAILED, errno);
  uint64_t size = uint64_t(st.st_size);
  auto damaged = [] { raise_error(FILE_DAMAGED, MSG_TOO_SMALL); };
  if (size > (uint64_t(1) << 40)) raise_error(LIMIT_ERROR, MSG_TOO_BIG);
  uint8_t head[8];
  if (pread(fd.fd, head, 8, 0) != 8) damaged();
  uint32_t at = uint32_t(head[2]) | uint32_t(head[3]) << 8;
  if (head[0] != SELF_MAGIC || head[1] != SELF_KIND || head[4] != SELF_MACHINE) damaged();
  // The pocket must start 4-aligned and its 3 header words must end within the first page.
  if (at < VM_PAGE - SELF_WINDOW || at + 12 > VM_PAGE || at % 4) damaged();
  uint32_t hw[3];
  if (pread(fd.fd, hw, 12, at) != 12) damaged();
  int32_t len = int32_t(hw[0]);
  uint32_t refc = hw[1], type = hw[2];
  uint32_t rank = (type >> 4) & 15;
  ElType t = ElType((type >> 8) & 15);
  bool mappable = t == boolean || t == wchar8 || t == int8 || t == wchar16 || t == int16 || t == wchar32 ||
                  t == int32 || t == float64 || t == decf_dpd || t == cmpx;
  // A pocket at rest in a file has a negative length, a reference count of 0, the simple kind and
  // one of the types the dyadic form can map.
  if (len >= 0 || refc != 0 || (type & TW_KIND) != KIND_SIMPLE || !mappable) damaged();
  if ((type >> 12) & ~uint32_t(1 | 2 | 16)) damaged();   // only the flags a pocket may carry at rest
  // head_end is the offset where the data start, just after the shape words.
  uint64_t head_end = uint64_t(at) + 12 + 4ull * rank;
  if (head_end > size) damaged();
  std::vector<uint32_t> shape(rank);
  if (rank && pread(fd.fd, shape.data(), 4 * rank, at + 12) != ssize_t(4 * rank)) damaged();
  uint64_t count = 1;
  for (uint32_t s : shape) {
    // Each shape word is below 2^32 and count stays at or below UINT32_MAX, so the product cannot
    // overflow 64 bits.
    count *= s;
    if (count > UINT32_MAX) damaged();
  }
  uint32_t words;
  try {
    words = data_size(t, rank, uint32_t(count));
  } catch (const AplError&) {
    damaged();
  }
  // The stored length must equal the size computed from the type and shape.
  if (uint32_t(-len) != words) damaged();
  uint64_t bits = t == boolean ? 1 : uint64_t(eltype_desc[t].bytes) * 8;
  uint64_t data_bytes = (count * bits + 7) / 8;
  if (head_end + data_bytes > size) damaged();
  if (head_end % (4 * eltype_desc[t].align_words)) damaged();
  RegionGuard guard;
  Addr view;
  uint64_t view_bytes;
  // The mapping starts at offset 0, so the file's own header lies inside the view.
  Addr region = map_window(fd.fd, r.write, 0, head_end + data_bytes, &view, &view_bytes, guard);
  Mapping m{region, VM_PAGE + view_bytes + VM_PAGE, view, view_bytes, r.write, view + at};
  // In write mode, the first page, which holds the header, is remapped private so that the header
  // changes below and later reference counts stay out of the file. The view is at least a page
  // long, because head_end exceeds VM_PAGE - SELF_WINDOW.
  if (r.write) {
    void* first = arena_base + view;
    if (mmap(first, VM_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd.fd, 0) == MAP_FAILED)
      raise_error(LIMIT_ERROR, MSG_NO_PAGES);
  }
  Pocket* p = pk(view + at);
  // Another process may have changed the file since it was read.
  if (p->len != len || p->refc != 0 || p->type != type) damaged();
  if (r.write) {
    // A duplicate is kept because FdGuard closes the original on return, and unmap needs a
    // descriptor to write back the first page's data.
    m.fd = fcntl(fd.fd, F_DUPFD_CLOEXEC, 0);
    if (m.fd < 0) raise_error_os(FILE_ACCESS_ERROR, MSG_CANNOT_MAP, errno);
    m.first_from = uint32_t(head_end);
    // Only the data bytes inside the private first page need writing back; later pages are shared
    // with the file.
    m.first_to = uint32_t(std::min<uint64_t>(VM_PAGE, head_end + data_bytes));
  }
  // These writes land in the private copy in both modes, so the file keeps its at-rest header.
  p->refc = 1;
  p->type = (type & ~(TW_NARROWED | TW_SWEEP | TW_PAD)) | TW_MAPPED | TW_FIXED_TYPE;
  mappings.push_back(m);
  guard.region = 0;
  return p;
}

void quadmap_register() {
  sysname_set_dyadic(FN_MAP, map_with_shape);
  sysname_set_monadic(FN_MAP, map_self);
  mapped_release_hook = mapped_release;
  ws_external_pockets = list_mapped;
  clear_ws_add_hook(CLEAR_PERMANENT, unmap_all);
}
