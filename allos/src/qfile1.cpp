#include "qfile1.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "error.h"
#include "externalise.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "parse.h"
#include "qfile2.h"

uint32_t cf_user = 0;
int cf_stop_at = 0;
bool cf_verify_checksums = true;

constexpr uint32_t LAST_NUMBER = 0xFFFFFFFDu;   // the largest component number

constexpr int FILE_FULL = 21, FILE_NAME_ERROR = 22, FILE_DAMAGED = 23,
              FILE_SYSTEM_ERROR = 26, FILE_SYSTEM_NOT_AVAILABLE = 28, FILE_COMPONENT_DAMAGED = 38;

// ================================================================ file types

// Indexed by B·16 + span·8 + C·4 + J; 0 where no such type exists.
static const uint8_t type_table[32] = {
    1, 11, 0, 0, 19, 13, 15, 17,   // small span
    9, 12, 0, 0, 20, 14, 16, 18,   // large span
    0, 0, 0, 0, 0, 0, 0, 0,        // transactions need a large span
    0, 0, 0, 0, 0, 22, 23, 24,
};

uint8_t cf_type_code(bool b, bool large, bool c, int j) {
  if (j < 0 || j > 3) return 0;
  return type_table[b * 16 + large * 8 + c * 4 + j];
}

CfType cf_type_props(uint8_t type) {
  for (int i = 0; i < 32; i++)
    if (type && type_table[i] == type) return {true, bool(i & 8), bool(i & 4), uint8_t(i & 3), bool(i & 16)};
  return {};
}

// ================================================================ checksum

uint32_t cf_checksum(const uint8_t* p, size_t n) {
  if (n % 4) raise_error(FILE_SYSTEM_ERROR, qfile_msg(u"Unable to checksum - invalid block length"));
  uint32_t s1 = 0xFFFF, s2 = 0xFFFF;
  size_t groups = n / 4;
  while (groups) {
    size_t k = groups < 181 ? groups : 181;
    groups -= k;
    for (size_t i = 0; i < k; i++, p += 4) {
      s1 += uint32_t(p[0]) << 8 | p[1];
      s2 += s1;
      s1 += uint32_t(p[2]) << 8 | p[3];
      s2 += s1;
    }
    s1 = (s1 & 0xFFFF) + (s1 >> 16);
    s2 = (s2 & 0xFFFF) + (s2 >> 16);
  }
  s1 = (s1 & 0xFFFF) + (s1 >> 16);
  s2 = (s2 & 0xFFFF) + (s2 >> 16);
  uint32_t v = s2 << 16 | s1;
  return __builtin_bswap32(v);   // stored big-endian: as a native word, byte-reversed
}

// ================================================================ raw access

[[noreturn]] static void fail(int en, const char16_t* msg) { raise_error(en, qfile_msg(msg)); }
[[noreturn]] static void fail_os(int en, const char16_t* msg) { raise_error_os(en, qfile_msg(msg), errno); }
[[noreturn]] static void damaged_tree() { fail(FILE_DAMAGED, u"Damaged component tree"); }
[[noreturn]] static void damaged_free() { fail(FILE_DAMAGED, u"Damaged free tree"); }

static uint64_t get(const CFile* f, const uint8_t* p, unsigned w) {
  uint64_t v = 0;
  if (w == 8) {
    std::memcpy(&v, p, 8);
    return f->swapped ? __builtin_bswap64(v) : v;
  }
  if (w == 4) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    return f->swapped ? __builtin_bswap32(x) : x;
  }
  uint16_t x;
  std::memcpy(&x, p, 2);
  return f->swapped ? __builtin_bswap16(x) : x;
}

static void put(const CFile* f, uint8_t* p, unsigned w, uint64_t v) {
  if (w == 8) {
    if (f->swapped) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  } else if (w == 4) {
    uint32_t x = uint32_t(v);
    if (f->swapped) x = __builtin_bswap32(x);
    std::memcpy(p, &x, 4);
  } else {
    uint16_t x = uint16_t(v);
    if (f->swapped) x = __builtin_bswap16(x);
    std::memcpy(p, &x, 2);
  }
}

static void pread_all(CFile* f, void* buf, size_t n, uint64_t off) {
  uint8_t* b = static_cast<uint8_t*>(buf);
  while (n) {
    ssize_t r = ::pread(f->fd, b, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) fail_os(FILE_SYSTEM_ERROR, u"Unable to read expected data");
    if (r == 0) fail(FILE_COMPONENT_DAMAGED, u"Unable to read expected data");
    b += r, n -= size_t(r), off += uint64_t(r);
  }
}

static void pwrite_all(CFile* f, const void* buf, size_t n, uint64_t off) {
  const uint8_t* b = static_cast<const uint8_t*>(buf);
  while (n) {
    ssize_t r = ::pwrite(f->fd, b, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail_os(FILE_SYSTEM_ERROR, u"Unable to write component data");
    b += r, n -= size_t(r), off += uint64_t(r);
  }
}

uint64_t cf_file_size(CFile* f) {
  struct stat st;
  if (fstat(f->fd, &st) != 0) fail_os(FILE_SYSTEM_ERROR, u"Unable to read file status");
  return uint64_t(st.st_size);
}

static void flush(CFile* f) {
  if (fdatasync(f->fd) != 0) fail_os(FILE_SYSTEM_ERROR, u"Unable to write journal");
}

// ================================================================ layout

static uint32_t granule(const CFile* f) { return f->large ? 48 : 24; }        // smallest block
static uint32_t comp_header(const CFile* f) { return f->large ? 24 : 12; }
static uint32_t trailer(const CFile* f) { return f->props.c ? (f->large ? 12 : 8) : 0; }
static uint32_t index_bytes(const CFile* f) { return 16 * f->aw; }
static uint64_t round_up(uint64_t n, uint64_t g) { return (n + g - 1) / g * g; }
static uint64_t index_block_len(const CFile* f) { return index_bytes(f); }
static uint64_t address_limit(const CFile* f) { return f->large ? (uint64_t(1) << 62) : 0xFFFFFFFFull; }

static void set_layout(CFile* f, const CfType& t, bool journal_area) {
  f->props = t;
  f->large = t.large;
  f->aw = t.large ? 8 : 4;
  f->lock0 = t.large ? 64 : 44;
  bool ext = t.c || t.j || journal_area;
  f->hlen = t.large ? (ext ? 256 : 72) : (ext ? 144 : 52);
}

static bool extended(const CFile* f) { return f->hlen > (f->large ? 72u : 52u); }

namespace {
// Field offsets: [large, small].
struct Field {
  uint16_t off[2];
  uint8_t width;   // 0: the address width
};
}  // namespace
static const Field F_ACGEN = {{20, 28}, 4}, F_INDEX = {{24, 20}, 0}, F_ACCESS = {{32, 24}, 0},
                   F_FREE_ADDR = {{40, 32}, 0}, F_FREE_SIZE = {{48, 36}, 0}, F_LIMIT = {{56, 40}, 0},
                   F_OWNER = {{68, 48}, 4}, F_JOURNAL = {{72, 52}, 0}, F_JSUM = {{80, 56}, 4},
                   F_JLEN = {{84, 60}, 4}, F_MARKER = {{96, 64}, 4}, F_CREATED = {{120, 76}, 0},
                   F_CREATED_SUB = {{128, 80}, 0}, F_WRITER = {{160, 96}, 0}, F_UPDATED = {{168, 100}, 0},
                   F_UPDATED_SUB = {{176, 104}, 0}, F_FLAGS = {{200, 116}, 0};

static uint64_t field(const CFile* f, const uint8_t* raw, const Field& d) {
  return get(f, raw + d.off[f->large ? 0 : 1], d.width ? d.width : f->aw);
}
static void set_field(const CFile* f, uint8_t* raw, const Field& d, uint64_t v) {
  put(f, raw + d.off[f->large ? 0 : 1], d.width ? d.width : f->aw, v);
}

static void decode_header(CFile* f, const uint8_t* raw) {
  CfHeader& h = f->h;
  h.type = raw[1];
  h.journal_area = raw[5] & 1;
  h.depth = f->depth_at_4 ? raw[4] : raw[7];
  h.first = uint32_t(get(f, raw + 12, 4));
  h.next = uint32_t(get(f, raw + 16, 4));
  h.acgen = uint32_t(field(f, raw, F_ACGEN));
  h.index_root = field(f, raw, F_INDEX);
  h.access = field(f, raw, F_ACCESS);
  h.free_addr = field(f, raw, F_FREE_ADDR);
  h.free_size = field(f, raw, F_FREE_SIZE);
  h.limit = field(f, raw, F_LIMIT);
  uint32_t of = uint32_t(field(f, raw, F_OWNER)) >> 4;
  h.owner = of == 0x0FFFFFFF ? 0 : of;
  if (extended(f)) {
    h.journal = field(f, raw, F_JOURNAL);
    h.journal_sum = uint32_t(field(f, raw, F_JSUM));
    h.journal_len = uint32_t(field(f, raw, F_JLEN));
    h.marker = int32_t(field(f, raw, F_MARKER));
    h.created_s = field(f, raw, F_CREATED);
    h.created_sub = field(f, raw, F_CREATED_SUB);
    h.writer = field(f, raw, F_WRITER);
    h.updated_s = field(f, raw, F_UPDATED);
    h.updated_sub = field(f, raw, F_UPDATED_SUB);
    h.flags = field(f, raw, F_FLAGS);
  } else {
    h.journal = 0;
    h.marker = 0;
  }
}

// The header image of h over the bytes read (unknown bytes kept).
static void encode_header(const CFile* f, const CfHeader& h, uint8_t* raw) {
  raw[0] = 0xAA;
  raw[1] = h.type;
  raw[5] = h.journal_area ? (raw[5] | 1) : (raw[5] & ~1);
  raw[f->depth_at_4 ? 4 : 7] = h.depth;
  put(f, raw + 12, 4, h.first);
  put(f, raw + 16, 4, h.next);
  set_field(f, raw, F_ACGEN, h.acgen);
  set_field(f, raw, F_INDEX, h.index_root);
  set_field(f, raw, F_ACCESS, h.access);
  set_field(f, raw, F_FREE_ADDR, h.free_addr);
  set_field(f, raw, F_FREE_SIZE, h.free_size);
  set_field(f, raw, F_LIMIT, h.limit);
  uint32_t of = uint32_t(field(f, raw, F_OWNER)) & 15;
  set_field(f, raw, F_OWNER, (h.owner == 0 ? 0xFFFFFFF0u : h.owner << 4) | of);
  if (extended(f)) {
    set_field(f, raw, F_JOURNAL, h.journal);
    set_field(f, raw, F_JSUM, h.journal_sum);
    set_field(f, raw, F_JLEN, h.journal_len);
    set_field(f, raw, F_MARKER, uint32_t(h.marker));
    set_field(f, raw, F_CREATED, h.created_s);
    set_field(f, raw, F_CREATED_SUB, h.created_sub);
    set_field(f, raw, F_WRITER, h.writer);
    set_field(f, raw, F_UPDATED, h.updated_s);
    set_field(f, raw, F_UPDATED_SUB, h.updated_sub);
    set_field(f, raw, F_FLAGS, h.flags);
  }
}

// The header goes out in two pieces around the lock bytes, which data
// writes never touch. The second piece holds the journal address, so
// writing it last clears a pending record only when all else is in place.
static void write_header(CFile* f, const uint8_t* raw) {
  pwrite_all(f, raw, f->lock0, 0);
  pwrite_all(f, raw + f->lock0 + 4, f->hlen - f->lock0 - 4, f->lock0 + 4);
}

// ================================================================ recognising a file

void cf_read_header(CFile* f) {
  uint8_t raw[256] = {};
  ssize_t got = ::pread(f->fd, raw, f->hlen, 0);
  if (got != ssize_t(f->hlen)) fail_os(FILE_SYSTEM_ERROR, u"Unable to read file header");
  if (raw[0] != 0xAA || raw[1] != f->h.type) fail(FILE_DAMAGED, u"Unable to read file header");
  std::memcpy(f->raw, raw, f->hlen);
  decode_header(f, raw);
}

static void recognise(CFile* f) {
  uint8_t raw[256] = {};
  ssize_t got = ::pread(f->fd, raw, 24, 0);
  if (got < 0) fail_os(FILE_NAME_ERROR, u"Unable to read file header");
  if (got < 2 || raw[0] != 0xAA) fail(FILE_NAME_ERROR, u"Not a component file (bad magic number)");
  uint8_t type = raw[1];
  if (type == 21) fail(FILE_NAME_ERROR, u"Not a component file (nascent)");
  // The two old formats have a fixed layout: type 2 that of a small-span
  // file, type 6 that of a large-span file, neither checksummed nor
  // journaled. They are read, never written.
  bool old = type == 2 || type == 6;
  CfType t = old ? CfType{true, type == 6, false, 0, false} : cf_type_props(type);
  if (!t.valid) fail(FILE_NAME_ERROR, u"Not a component file (bad magic number)");
  f->old_format = old;
  set_layout(f, t, got > 5 && (raw[5] & 1));
  uint64_t size = cf_file_size(f);
  uint64_t minimum = t.large ? (extended(f) ? 96 : 72) : (extended(f) ? 64 : 52);
  if (size < minimum || size < f->hlen || got < 24) fail(FILE_NAME_ERROR, u"Not a component file (too short)");
  // Byte order.
  if (raw[6]) {
    f->swapped = !(raw[6] & 0x80);
  } else if (raw[4]) {
    f->swapped = false;   // old files kept the index depth in byte 4
    f->depth_at_4 = true;
  } else if (raw[7]) {
    f->swapped = true;
  } else {
    uint32_t w;
    std::memcpy(&w, raw + 8, 4);
    if (w == 1) f->swapped = false;
    else if (w == 0x01000000) f->swapped = true;
    else fail(FILE_DAMAGED, u"Incompatible file architecture");
  }
  f->h.type = type;
  cf_read_header(f);
  if (old) {
    if (!f->h.index_root && !f->h.access) fail(FILE_NAME_ERROR, u"Unsupported archaic file architecture");
    f->readonly = true;
  }
}

void cf_open(CFile* f, const std::string& path, bool readonly) {
  *f = CFile{};   // nothing of a file opened before through it stays
  f->path = path;
  f->readonly = readonly;
  f->fd = ::open(path.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  f->writable = !readonly;
  if (f->fd < 0 && !readonly && (errno == EACCES || errno == EROFS)) {
    f->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    f->readonly = true;
    f->writable = false;
  }
  if (f->fd < 0) fail_os(FILE_NAME_ERROR, u"Unable to open file");
  struct stat st;
  if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    cf_close(f);
    fail(FILE_NAME_ERROR, u"Not a component file (bad magic number)");
  }
  try {
    recognise(f);
  } catch (...) {
    cf_close(f);
    throw;
  }
}

static void now(uint64_t* s, uint64_t* sub, bool large) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *s = uint64_t(ts.tv_sec) & 0xFFFFFFFF;
  *sub = large ? uint64_t(ts.tv_nsec) / 1000 : uint64_t(ts.tv_nsec) / 1000000;
}

void cf_create(CFile* f, const std::string& path, uint8_t type, uint32_t owner, uint64_t limit, bool ext_header) {
  CfType t = cf_type_props(type);
  *f = CFile{};
  f->path = path;
  f->writable = true;
  f->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (f->fd < 0) {
    if (errno == EEXIST) fail(FILE_NAME_ERROR, u"File exists");
    fail_os(FILE_NAME_ERROR, u"Unable to create file");
  }
  set_layout(f, t, ext_header);
  f->swapped = false;
  uint8_t raw[256] = {};
  raw[2] = 0x84;   // format of small-span components: little-endian, Unicode
  raw[3] = 1;      // version of the externalised form
  raw[6] = 0x84;   // little-endian, Unicode components
  raw[8] = 1;      // the historical byte-order word, for old readers
  put(f, raw + (f->large ? 68 : 48), 4, 13);
  CfHeader& h = f->h;
  h = CfHeader{};
  h.type = 21;     // nascent until the header is complete
  h.journal_area = ext_header && !t.c && !t.j;
  h.owner = owner;
  h.limit = limit;
  if (extended(f)) {
    now(&h.created_s, &h.created_sub, f->large);
    h.writer = owner;
    h.updated_s = h.created_s;
    h.updated_sub = h.created_sub;
  }
  try {
    encode_header(f, h, raw);
    write_header(f, raw);
    uint8_t zero[4] = {};
    pwrite_all(f, zero, 4, f->lock0);
    h.type = type;
    encode_header(f, h, raw);
    pwrite_all(f, raw, f->lock0, 0);
    std::memcpy(f->raw, raw, 256);
  } catch (...) {
    ::unlink(path.c_str());
    cf_close(f);
    throw;
  }
}

void cf_close(CFile* f) {
  if (f->fd >= 0) ::close(f->fd);   // the locks of the description go with it
  f->fd = -1;
}

// ================================================================ locks

// A request for one lock byte of the file.
static struct flock lock_request(const CFile* f, int byte, bool exclusive) {
  struct flock fl = {};
  fl.l_type = exclusive ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = f->lock0 + byte;
  fl.l_len = 1;
  return fl;
}

bool cf_try_lock(CFile* f, int byte, bool exclusive) {
  struct flock fl = lock_request(f, byte, exclusive);
  if (fcntl(f->fd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  if (errno == EBADF) fail(FILE_ACCESS_ERROR, u"File opened read-only");
  if (errno == ENOLCK) raise_error_os(LIMIT_ERROR, qfile_msg(u"Unable to lock file"), errno);
  fail_os(FILE_SYSTEM_NOT_AVAILABLE, u"Unable to lock file");
}

bool cf_lock_held_elsewhere(CFile* f, int byte, bool exclusive) {
  struct flock fl = lock_request(f, byte, exclusive);
  if (fcntl(f->fd, F_OFD_GETLK, &fl) != 0) fail_os(FILE_SYSTEM_NOT_AVAILABLE, u"Unable to lock file");
  return fl.l_type != F_UNLCK;
}

void cf_unlock(CFile* f, int byte) {
  struct flock fl = {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = f->lock0 + byte;
  fl.l_len = 1;
  fcntl(f->fd, F_OFD_SETLK, &fl);
}

int cf_lock_yield = 1;
uint32_t cf_lock_pause_ms = 1;
int64_t cf_lock_deadline_ms = 0;

static int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

static void check_interrupt() {
  if (exec_weak_interrupt || interrupt_pending) {
    exec_weak_interrupt = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
}

// A pause of ms milliseconds, in slices short enough that an interrupt is
// seen within a few milliseconds.
static void pause_ms(uint32_t ms) {
  for (int64_t end = steady_ms() + ms, left; (left = end - steady_ms()) > 0;) {
    check_interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 5)));
  }
}

void cf_lock_pause() {
  check_interrupt();
  static thread_local unsigned tries = 0;
  switch (cf_lock_yield) {
    case 0:
      sched_yield();
      break;
    case 2:
      pause_ms(cf_lock_pause_ms);
      break;
    default: {
      // A zero-length sleep gives the processor up; a long wait pauses now
      // and then, so that many waiting processes don't spin.
      timespec zero = {0, 0};
      if (++tries % 64 || !cf_lock_pause_ms) nanosleep(&zero, nullptr);
      else pause_ms(cf_lock_pause_ms);
    }
  }
}

void cf_wait_lock(CFile* f, int byte, bool exclusive) {
  while (!cf_try_lock(f, byte, exclusive)) {
    if (cf_lock_deadline_ms && steady_ms() >= cf_lock_deadline_ms) raise_error(1006, qfile_msg(u"Unable to lock file"));
    cf_lock_pause();
  }
}

// ================================================================ journal replay

constexpr uint32_t JOURNAL_START = 0xA0A0A0A0, JOURNAL_END = 0xBBBBBBBB, JOURNAL_OLD = 0xAAAAAAAA;

// Undoes the update that a valid pending record describes; a record that
// does not check out is dropped and its update not replayed.
static void replay(CFile* f) {
  uint64_t at = f->h.journal, len = f->h.journal_len, size = cf_file_size(f);
  std::vector<uint8_t> r;
  bool valid = at >= f->hlen && len >= 20 + f->hlen + 8 && len % 4 == 0 && len <= size && at <= size - len;
  if (valid) {
    r.resize(len);
    pread_all(f, r.data(), len, at);
    uint32_t start, end;
    std::memcpy(&start, r.data(), 4);
    std::memcpy(&end, r.data() + len - 4, 4);
    if (start == JOURNAL_OLD) fail(FILE_ACCESS_ERROR, u"Incompatible journal detected");
    valid = start == JOURNAL_START && end == JOURNAL_END && cf_checksum(r.data(), len) == f->h.journal_sum;
  }
  struct Entry {
    uint64_t addr;
    const uint8_t* bytes;
    uint32_t n;
  };
  std::vector<Entry> entries;
  uint64_t old_end = 0;
  if (valid) {
    uint32_t count = uint32_t(get(f, r.data() + 4, 4));
    size_t p = 12 + f->hlen;
    old_end = get(f, r.data() + p, 8);
    p += 8;
    for (uint32_t i = 0; i < count && valid; i++) {
      if (p + 12 > len - 4) { valid = false; break; }
      uint64_t a = get(f, r.data() + p, 8);
      uint32_t n = uint32_t(get(f, r.data() + p + 8, 4));
      p += 12;
      if (n > len - 4 - p || a > old_end || n > old_end - a) { valid = false; break; }
      entries.push_back({a, r.data() + p, n});
      p += round_up(n, 4);
    }
    if (old_end < f->hlen) valid = false;
  }
  if (valid) {
    for (const Entry& e : entries)
      if (e.addr >= f->hlen) pwrite_all(f, e.bytes, e.n, e.addr);
    if (ftruncate(f->fd, off_t(old_end)) != 0) fail_os(FILE_SYSTEM_ERROR, u"Unable to write component data");
    for (const Entry& e : entries)
      if (e.addr < f->hlen) pwrite_all(f, e.bytes, e.n, e.addr);
  } else {
    uint8_t raw[256];
    std::memcpy(raw, f->raw, 256);
    set_field(f, raw, F_JOURNAL, 0);
    write_header(f, raw);
  }
  if (f->props.j >= 2) flush(f);
  cf_read_header(f);
}

void cf_begin_op(CFile* f, bool update) {
  if (update && (f->readonly || f->frozen)) fail(FILE_ACCESS_ERROR, u"File opened read-only");
  if (f->exclusive) {
    if (f->h.journal && (f->readonly || f->frozen)) fail(FILE_ACCESS_ERROR, u"Write access required - journal present");
    if (f->h.journal) replay(f);
    return;
  }
  cf_wait_lock(f, LOCK_OP, update);
  f->oplock = update ? 2 : 1;
  try {
    cf_read_header(f);
    if (f->h.journal) {
      if (f->readonly || f->frozen) fail(FILE_ACCESS_ERROR, u"Write access required - journal present");
      if (!update) {
        cf_unlock(f, LOCK_OP);
        f->oplock = 0;
        cf_wait_lock(f, LOCK_OP, true);
        f->oplock = 2;
        cf_read_header(f);
      }
      if (f->h.journal) replay(f);
    }
  } catch (...) {
    cf_end_op(f);
    throw;
  }
}

void cf_end_op(CFile* f) {
  if (f->oplock) cf_unlock(f, LOCK_OP);
  f->oplock = 0;
}

// ================================================================ updates

CfUpdate::CfUpdate(CFile* file) : f(file), h(file->h) {
  old_end = end = cf_file_size(file);
}

// Metadata reads see the update's own writes.
static std::vector<uint8_t> read_meta(CfUpdate* u, uint64_t addr, uint32_t n) {
  auto it = u->meta.find(addr);
  if (it != u->meta.end() && it->second.size() >= n)
    return std::vector<uint8_t>(it->second.begin(), it->second.begin() + n);
  std::vector<uint8_t> b(n);
  if (addr < u->f->hlen || addr > u->end || n > u->end - addr) damaged_tree();
  pread_all(u->f, b.data(), n, addr);
  return b;
}

static void write_meta(CfUpdate* u, uint64_t addr, std::vector<uint8_t> b) {
  auto it = u->meta.find(addr);
  if (it != u->meta.end() && it->second.size() > b.size())
    std::copy(b.begin(), b.end(), it->second.begin());
  else
    u->meta[addr] = std::move(b);
}

// ---------------------------------------------------------------- free trees
//
// Each free block begins with a node that belongs to two binary search
// trees at once: one ordered by address, one by size. A smaller key lies to
// the left, a larger one to the right. Blocks of equal size are put in
// address order when this program inserts them; a walk that looks for one
// particular block of a given size looks on both sides of an equal key, so
// any arrangement of equal sizes reads. No walk descends more levels than
// an address has bits: a tree that does is damaged, and a tree that an
// insertion would take near that depth is rebuilt balanced first.

namespace {
enum Tree { BY_ADDR = 0, BY_SIZE = 1 };

struct Node {
  uint64_t v[6];   // address key, left, right, size key, left, right
};

// Where a pointer to a node is kept: the header's root, or a child field.
struct Link {
  uint64_t node;   // 0: the root in the header
  int field;
};
}  // namespace

static unsigned depth_limit(const CFile* f) { return 8 * f->aw; }
static int left_field(Tree t) { return t == BY_ADDR ? 1 : 4; }
static uint64_t& root_of(CfUpdate* u, Tree t) { return t == BY_ADDR ? u->h.free_addr : u->h.free_size; }
// Free nodes can't outnumber the smallest blocks that fit in the file.
static uint64_t node_bound(CfUpdate* u) { return u->end / granule(u->f) + 1; }

static Node read_node(CfUpdate* u, uint64_t x) {
  CFile* f = u->f;
  if (x % 4 || x < f->hlen || x >= u->end) damaged_free();
  std::vector<uint8_t> b = read_meta(u, x, 6 * f->aw);
  Node n;
  for (int i = 0; i < 6; i++) n.v[i] = get(f, b.data() + i * f->aw, f->aw);
  return n;
}

static void write_node(CfUpdate* u, uint64_t x, const Node& n) {
  std::vector<uint8_t> b(6 * u->f->aw);
  for (int i = 0; i < 6; i++) put(u->f, b.data() + i * u->f->aw, u->f->aw, n.v[i]);
  write_meta(u, x, std::move(b));
}

static void link_set(CfUpdate* u, Tree t, Link l, uint64_t v) {
  if (!l.node) {
    root_of(u, t) = v;
    return;
  }
  Node n = read_node(u, l.node);
  n.v[l.field] = v;
  write_node(u, l.node, n);
}

// The order in which this program inserts: by address, or by size then address.
static bool node_less(Tree t, const Node& a, const Node& b) {
  if (t == BY_SIZE && a.v[3] != b.v[3]) return a.v[3] < b.v[3];
  return a.v[0] < b.v[0];
}

// The nodes of a tree in key order; FILE DAMAGED for a tree deeper than
// the limit or with more nodes than the file can hold.
static std::vector<uint64_t> tree_in_order(CfUpdate* u, Tree t) {
  std::vector<uint64_t> out;
  std::vector<std::pair<uint64_t, unsigned>> stack;
  int lf = left_field(t);
  uint64_t cur = root_of(u, t);
  unsigned d = 0;
  while (cur || !stack.empty()) {
    while (cur) {
      if (d > depth_limit(u->f)) damaged_free();
      stack.push_back({cur, d});
      cur = read_node(u, cur).v[lf];
      d++;
    }
    auto [x, dx] = stack.back();
    stack.pop_back();
    if (out.size() >= node_bound(u)) damaged_free();
    out.push_back(x);
    cur = read_node(u, x).v[lf + 1];
    d = dx + 1;
  }
  return out;
}

static uint64_t build_balanced(CfUpdate* u, Tree t, const std::vector<uint64_t>& xs, size_t lo, size_t hi) {
  if (lo >= hi) return 0;
  size_t mid = lo + (hi - lo) / 2;
  uint64_t l = build_balanced(u, t, xs, lo, mid), r = build_balanced(u, t, xs, mid + 1, hi);
  Node n = read_node(u, xs[mid]);
  n.v[left_field(t)] = l;
  n.v[left_field(t) + 1] = r;
  write_node(u, xs[mid], n);
  return xs[mid];
}

// The same nodes in the same order, as shallow as they go.
static void rebalance(CfUpdate* u, Tree t) {
  std::vector<uint64_t> xs = tree_in_order(u, t);
  root_of(u, t) = build_balanced(u, t, xs, 0, xs.size());
}

static void tree_insert(CfUpdate* u, Tree t, uint64_t x, const Node& xn) {
  Link l{0, 0};
  uint64_t cur = root_of(u, t);
  unsigned d = 0;
  for (; cur; d++) {
    if (d > depth_limit(u->f)) damaged_free();
    if (cur == x) fail(FILE_DAMAGED, u"Unable to free space within file");
    Node n = read_node(u, cur);
    if (t == BY_ADDR && n.v[0] == xn.v[0]) fail(FILE_DAMAGED, u"Unable to free space within file");
    l = {cur, left_field(t) + !node_less(t, xn, n)};
    cur = n.v[l.field];
  }
  link_set(u, t, l, x);
  if (d + 4 > depth_limit(u->f)) rebalance(u, t);
}

// The link that holds x; FILE DAMAGED when x is not in the tree.
static Link tree_find(CfUpdate* u, Tree t, uint64_t x, const Node& xn) {
  struct Item {
    Link l;
    uint64_t node;
    unsigned d;
  };
  std::vector<Item> stack{{{0, 0}, root_of(u, t), 0}};
  uint64_t visits = 0;
  int lf = left_field(t);
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (!it.node) continue;
    if (it.d > depth_limit(u->f) || ++visits > node_bound(u)) damaged_free();
    if (it.node == x) return it.l;
    Node n = read_node(u, it.node);
    bool equal_size = t == BY_SIZE && n.v[3] == xn.v[3];
    bool go_left = equal_size || (t == BY_ADDR ? xn.v[0] < n.v[0] : xn.v[3] < n.v[3]);
    bool go_right = equal_size || !go_left;
    // The side where this program would have put it is tried first.
    bool left_first = node_less(t, xn, n);
    Item left{{it.node, lf}, n.v[lf], it.d + 1}, right{{it.node, lf + 1}, n.v[lf + 1], it.d + 1};
    if (go_left && go_right) {
      stack.push_back(left_first ? right : left);
      stack.push_back(left_first ? left : right);
    } else {
      stack.push_back(go_left ? left : right);
    }
  }
  damaged_free();
}

static void tree_remove(CfUpdate* u, Tree t, uint64_t x, const Node& xn) {
  Link l = tree_find(u, t, x, xn);
  int lf = left_field(t);
  uint64_t left = xn.v[lf], right = xn.v[lf + 1];
  if (!left || !right) {
    link_set(u, t, l, left ? left : right);
    return;
  }
  // The next node in order, the leftmost of the right subtree, takes x's place.
  Link sl{x, lf + 1};
  uint64_t s = right;
  for (unsigned d = 0;; d++) {
    if (d > depth_limit(u->f)) damaged_free();
    uint64_t next = read_node(u, s).v[lf];
    if (!next) break;
    sl = {s, lf};
    s = next;
  }
  Node sn = read_node(u, s);
  if (s != right) {
    link_set(u, t, sl, sn.v[lf + 1]);
    sn = read_node(u, s);
    sn.v[lf + 1] = right;
  }
  sn.v[lf] = left;
  write_node(u, s, sn);
  link_set(u, t, l, s);
}

// The free block with the largest address below a (below) or the smallest
// above it; 0 when none.
static uint64_t free_neighbour(CfUpdate* u, uint64_t a, bool below) {
  uint64_t cur = u->h.free_addr, best = 0;
  for (unsigned d = 0; cur; d++) {
    if (d > depth_limit(u->f)) damaged_free();
    Node n = read_node(u, cur);
    if (below ? n.v[0] < a : n.v[0] > a) {
      best = cur;
      cur = n.v[below ? 2 : 1];
    } else {
      cur = n.v[below ? 1 : 2];
    }
  }
  return best;
}

// A free block of exactly n bytes (exact), else the smallest of at least n.
static uint64_t free_fit(CfUpdate* u, uint64_t n, bool exact, uint64_t* size) {
  uint64_t cur = u->h.free_size, best = 0;
  for (unsigned d = 0; cur; d++) {
    if (d > depth_limit(u->f)) damaged_free();
    Node node = read_node(u, cur);
    uint64_t s = node.v[3];
    if (s == n) {
      *size = s;
      return cur;
    }
    if (s > n) {
      if (!exact && (!best || s < *size)) best = cur, *size = s;
      cur = node.v[4];
    } else {
      cur = node.v[5];
    }
  }
  return best;
}

static void insert_free(CfUpdate* u, uint64_t x, uint64_t len) {
  Node n = {{x, 0, 0, len, 0, 0}};
  write_node(u, x, n);
  tree_insert(u, BY_ADDR, x, n);
  tree_insert(u, BY_SIZE, x, n);
}

static void remove_free(CfUpdate* u, uint64_t x) {
  Node n = read_node(u, x);
  if (n.v[0] != x) damaged_free();
  tree_remove(u, BY_ADDR, x, n);
  tree_remove(u, BY_SIZE, x, n);
  // The removal may have rewritten x's own node; it is no node any more,
  // and its bytes are the new owner's.
  u->meta.erase(x);
}

// Makes the free trees afresh, both balanced, from these blocks (sorted by
// address, none shorter than the smallest block).
static void make_free_trees(CfUpdate* u, const std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
  size_t n = blocks.size();
  std::vector<Node> nodes(n);
  for (size_t i = 0; i < n; i++) nodes[i] = {{blocks[i].first, 0, 0, blocks[i].second, 0, 0}};
  std::vector<size_t> by_addr(n), by_size(n);
  for (size_t i = 0; i < n; i++) by_addr[i] = by_size[i] = i;
  std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return blocks[a].second < blocks[b].second; });
  auto build = [&](auto& self, const std::vector<size_t>& order, int lf, size_t lo, size_t hi) -> uint64_t {
    if (lo >= hi) return 0;
    size_t mid = lo + (hi - lo) / 2;
    Node& x = nodes[order[mid]];
    x.v[lf] = self(self, order, lf, lo, mid);
    x.v[lf + 1] = self(self, order, lf, mid + 1, hi);
    return x.v[0];
  };
  u->h.free_addr = build(build, by_addr, 1, 0, n);
  u->h.free_size = build(build, by_size, 4, 0, n);
  for (size_t i = 0; i < n; i++) write_node(u, nodes[i].v[0], nodes[i]);
}

// The bytes a block of n bytes takes: whole words, at least a free node.
static uint64_t alloc_len(const CFile* f, uint64_t n) {
  n = round_up(n, 4);
  return n < granule(f) ? granule(f) : n;
}

// A free block is used whole when its size is exact; otherwise only one
// that leaves a free block behind, so that no byte of the file is ever
// outside both a used and a free block.
static uint64_t allocate(CfUpdate* u, uint64_t n) {
  CFile* f = u->f;
  n = alloc_len(f, n);
  uint64_t size = 0;
  uint64_t x = free_fit(u, n, true, &size);
  if (!x) x = free_fit(u, n + granule(f), false, &size);
  if (x) {
    if (size % 4 || size < granule(f) || x + size > u->end) damaged_free();
    remove_free(u, x);
    if (size > n) insert_free(u, x + n, size - n);
    return x;
  }
  x = u->end;
  if (x + n > address_limit(f) || x + n < x) fail(FILE_FULL, u"Insufficient space in file");
  if (u->h.limit && x + n > u->h.limit) fail(FILE_FULL, u"File size limit reached");
  u->end = x + n;
  return x;
}

void cf_free(CfUpdate* u, uint64_t x, uint64_t len) {
  CFile* f = u->f;
  len = alloc_len(f, len);
  if (x < f->hlen || x % 4 || x > u->end || len > u->end - x)
    fail(FILE_DAMAGED, u"Unable to free space within file");
  uint64_t below = free_neighbour(u, x + 1, true);
  if (below == x) fail(FILE_DAMAGED, u"Unable to free space within file");
  uint64_t above = free_neighbour(u, x, false);
  if (below) {
    uint64_t bl = read_node(u, below).v[3];
    if (below + bl > x) fail(FILE_DAMAGED, u"Unable to free space within file");
    if (below + bl == x) {
      remove_free(u, below);
      x = below;
      len += bl;
    }
  }
  if (above) {
    if (x + len > above) fail(FILE_DAMAGED, u"Unable to free space within file");
    if (x + len == above) {
      uint64_t al = read_node(u, above).v[3];
      remove_free(u, above);
      len += al;
    }
  }
  if (x + len == u->end) {
    u->end = x;   // space at the end goes back to the file system
    return;
  }
  insert_free(u, x, len);
}

// ================================================================ the index

static unsigned levels_for(uint64_t o) {
  unsigned d = 1;
  while (d < 8 && (o >> (4 * d))) d++;
  return d;
}

static void check_index_addr(CfUpdate* u, uint64_t a) {
  if (a % 4 || a < u->f->hlen || a > u->end || index_bytes(u->f) > u->end - a) damaged_tree();
}

static uint64_t index_entry(CfUpdate* u, uint64_t block, unsigned digit) {
  std::vector<uint8_t> b = read_meta(u, block, index_bytes(u->f));
  return get(u->f, b.data() + digit * u->f->aw, u->f->aw);
}

static void set_index_entry(CfUpdate* u, uint64_t block, unsigned digit, uint64_t v) {
  std::vector<uint8_t> b = read_meta(u, block, index_bytes(u->f));
  put(u->f, b.data() + digit * u->f->aw, u->f->aw, v);
  write_meta(u, block, std::move(b));
}

// The index is keyed by a component's offset from the first component number.
uint64_t cf_entry(CfUpdate* u, uint32_t n) {
  if (n < u->h.first) return 0;
  uint64_t o = uint64_t(n) - u->h.first;
  unsigned depth = u->h.depth;
  uint64_t x = u->h.index_root;
  if (!x || !depth) return 0;
  if (depth > 8) damaged_tree();
  if (depth < 8 && (o >> (4 * depth))) return 0;
  for (unsigned lv = depth; lv-- > 0;) {
    check_index_addr(u, x);
    x = index_entry(u, x, (o >> (4 * lv)) & 15);
    if (!x) return 0;
  }
  return x;
}

static uint64_t new_index_block(CfUpdate* u) {
  uint64_t x = allocate(u, index_block_len(u->f));
  write_meta(u, x, std::vector<uint8_t>(index_block_len(u->f), 0));
  return x;
}

void cf_set_entry(CfUpdate* u, uint32_t n, uint64_t addr) {
  CfHeader& h = u->h;
  if (n < h.first) damaged_tree();
  uint64_t o = uint64_t(n) - h.first;
  if (!h.index_root) {
    if (!addr) return;
    h.depth = uint8_t(levels_for(o));
    h.index_root = new_index_block(u);
  }
  if (h.depth > 8) damaged_tree();
  while (h.depth < 8 && (o >> (4 * h.depth))) {
    if (!addr) return;
    uint64_t r = new_index_block(u);
    set_index_entry(u, r, 0, h.index_root);
    h.index_root = r;
    h.depth++;
  }
  uint64_t path[8];
  uint64_t x = h.index_root;
  for (unsigned lv = h.depth; lv-- > 0;) {
    check_index_addr(u, x);
    path[lv] = x;
    if (lv == 0) break;
    unsigned digit = (o >> (4 * lv)) & 15;
    uint64_t next = index_entry(u, x, digit);
    if (!next) {
      if (!addr) return;
      next = new_index_block(u);
      set_index_entry(u, x, digit, next);
    }
    x = next;
  }
  set_index_entry(u, path[0], o & 15, addr);
  if (addr) return;
  // Blocks left empty are freed, from the bottom up.
  for (unsigned lv = 0; lv < h.depth; lv++) {
    std::vector<uint8_t> b = read_meta(u, path[lv], index_bytes(u->f));
    for (uint8_t c : b)
      if (c) return;
    cf_free(u, path[lv], index_block_len(u->f));
    if (lv + 1 == h.depth) {
      h.index_root = 0;
      h.depth = 0;
      return;
    }
    set_index_entry(u, path[lv + 1], (o >> (4 * (lv + 1))) & 15, 0);
  }
}

void cf_rekey(CfUpdate* u, uint32_t first) {
  CfHeader& h = u->h;
  CFile* f = u->f;
  if (first < h.first || first > h.next) damaged_tree();
  std::vector<uint64_t> blocks;                        // the old index blocks
  std::vector<std::pair<uint64_t, uint64_t>> entries;  // (new offset, address)
  if (h.index_root) {
    if (!h.depth || h.depth > 8) damaged_tree();
    struct Item {
      uint64_t block;
      unsigned level;
      uint64_t prefix;
    };
    std::vector<Item> stack{{h.index_root, h.depth - 1u, 0}};
    std::unordered_set<uint64_t> seen;
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      check_index_addr(u, it.block);
      if (!seen.insert(it.block).second) damaged_tree();
      blocks.push_back(it.block);
      std::vector<uint8_t> b = read_meta(u, it.block, index_bytes(f));
      for (unsigned d = 0; d < 16; d++) {
        uint64_t x = get(f, b.data() + d * f->aw, f->aw);
        if (!x) continue;
        uint64_t prefix = it.prefix << 4 | d;
        if (it.level) {
          stack.push_back({x, it.level - 1, prefix});
        } else {
          uint64_t n = h.first + prefix;
          if (n >= first && n < h.next) entries.push_back({n - first, x});
        }
      }
    }
  }
  h.first = first;
  h.index_root = 0;
  h.depth = 0;
  std::sort(entries.begin(), entries.end());
  size_t reused = 0;
  if (!entries.empty()) {
    // Bottom up: each level's blocks, keyed by the digits above them.
    unsigned depth = levels_for(entries.back().first);
    std::vector<std::pair<uint64_t, uint64_t>> level = std::move(entries);
    for (unsigned lv = 0; lv < depth; lv++) {
      std::vector<std::pair<uint64_t, uint64_t>> up;
      for (size_t i = 0; i < level.size();) {
        uint64_t key = level[i].first >> 4;
        std::vector<uint8_t> b(index_bytes(f), 0);
        for (; i < level.size() && level[i].first >> 4 == key; i++)
          put(f, b.data() + (level[i].first & 15) * f->aw, f->aw, level[i].second);
        uint64_t x = reused < blocks.size() ? blocks[reused++] : allocate(u, index_block_len(f));
        write_meta(u, x, std::move(b));
        up.push_back({key, x});
      }
      level = std::move(up);
    }
    h.index_root = level[0].second;
    h.depth = uint8_t(depth);
  }
  for (; reused < blocks.size(); reused++) cf_free(u, blocks[reused], index_block_len(f));
}

// ================================================================ component blocks

uint64_t cf_find(CFile* f, uint32_t n) {
  CfUpdate u(f);
  return cf_entry(&u, n);
}

static uint64_t block_length(const CFile* f, uint64_t data_len) {
  return alloc_len(f, comp_header(f) + round_up(data_len, 4) + trailer(f));
}

// The fields of a component header (comp_header(f) bytes at b).
static void decode_block_header(const CFile* f, const uint8_t* b, CfBlockInfo* i) {
  if (f->large) {
    i->data_len = get(f, b, 4) | get(f, b + 8, 4) << 32;
    std::memcpy(i->format, b + 4, 4);
    i->user = uint32_t(get(f, b + 12, 4));
    i->time_s = get(f, b + 16, 4);
    i->time_sub = get(f, b + 20, 4);
  } else {
    i->data_len = get(f, b, 4);
    i->time_s = get(f, b + 4, 4);
    i->time_sub = get(f, b + 8, 2);
    i->user = uint32_t(get(f, b + 10, 2));
    i->format[0] = f->raw[2];
    i->format[1] = f->raw[3];
  }
  i->block_len = i->data_len > (uint64_t(1) << 62) ? ~uint64_t(0) : block_length(f, i->data_len);
}

CfBlockInfo cf_block_info(CFile* f, uint64_t addr) {
  uint64_t size = cf_file_size(f);
  uint32_t ch = comp_header(f);
  if (addr % 4 || addr < f->hlen || addr > size || ch > size - addr) damaged_tree();
  uint8_t b[24];
  pread_all(f, b, ch, addr);
  CfBlockInfo i;
  i.addr = addr;
  i.large = f->large;
  decode_block_header(f, b, &i);
  if (i.data_len > size || i.block_len > size - addr)
    fail(FILE_COMPONENT_DAMAGED, u"Invalid length in component header");
  return i;
}

// Compressed data starts with a zero word (no externalised form does),
// then the length of the form it inflates to, in the block's byte order.
// Deflate expands no more than about 1032 to 1, so a length beyond that is
// damage, found before any memory is taken for it.
static void inflate_form(const uint8_t* in, size_t n, bool swapped, std::vector<uint8_t>* out) {
  if (n < 12) fail(FILE_COMPONENT_DAMAGED, u"Invalid length in component header");
  uint64_t len;
  std::memcpy(&len, in + 4, 8);
  if (swapped) len = __builtin_bswap64(len);
  if (len > uint64_t(n - 12) * 1032 + 64) fail(FILE_COMPONENT_DAMAGED, u"Invalid length in component header");
  out->resize(len);
  uLongf got = uLongf(len);
  if (uncompress(out->data(), &got, in + 12, uLong(n - 12)) != Z_OK || got != len)
    fail(FILE_COMPONENT_DAMAGED, u"Invalid length in component header");
}

Pocket* cf_read_block(CFile* f, uint64_t addr) {
  CfBlockInfo i = cf_block_info(f, addr);
  if (i.time_s == 0 && i.data_len == 0) fail(FILE_COMPONENT_DAMAGED, u"FCHK was previously unable to recover this component");
  uint32_t ch = comp_header(f);
  size_t body = ch + round_up(i.data_len, 4);
  std::vector<uint8_t> b(body + trailer(f));
  pread_all(f, b.data(), b.size(), addr);
  if (f->props.c && cf_verify_checksums) {
    uint32_t stored;
    std::memcpy(&stored, b.data() + body, 4);
    if (cf_checksum(b.data(), body) != stored) fail(FILE_COMPONENT_DAMAGED, u"Component checksum mismatch");
  }
  if (i.format[1] > 1)
    fail(FILE_COMPONENT_DAMAGED,
         u"Component contains an array which was created by a later version of the interpreter and is unsafe to read");
  const uint8_t* data = b.data() + ch;
  size_t n = size_t(i.data_len);
  std::vector<uint8_t> inflated;
  // The data is in the writer's byte order, which the format bytes name.
  bool swapped = !(i.format[0] & 0x80);
  uint32_t first = 0;
  if (n >= 4) {
    std::memcpy(&first, data, 4);
    if (swapped) first = __builtin_bswap32(first);
  }
  if (n >= 4 && first == 0) {
    inflate_form(data, n, swapped, &inflated);
    data = inflated.data();
    n = inflated.size();
  } else if (n < 4 || first < 3 || first > n) {
    fail(FILE_COMPONENT_DAMAGED, u"Invalid length in component header");
  }
  try {
    return ext_read(data, n, swapped ? EXT_SWAPPED : 0);
  } catch (const AplError& e) {
    if (e.en != DOMAIN_ERROR) throw;
    fail(FILE_COMPONENT_DAMAGED, u"Invalid length in component header");
  }
}

uint64_t cf_put_array(CfUpdate* u, Pocket* a_in, uint32_t comp, const CfBlockInfo* stamp) {
  CFile* f = u->f;
  // Objects with a form of their own (a function's ⎕OR) go in as records.
  LocalRoot prepared(ext_prepare(a_in), true);
  Pocket* a = prepared.p();
  uint64_t form = ext_size(a);
  uint32_t ch = comp_header(f);
  std::vector<uint8_t> b;
  uint64_t data_len = form;
  if (u->h.flags & 1) {
    std::vector<uint8_t> plain(form);
    ext_write(a, plain.data());
    uLongf bound = compressBound(uLong(form));
    b.resize(ch + 12 + bound);
    if (compress2(b.data() + ch + 12, &bound, plain.data(), uLong(form), Z_DEFAULT_COMPRESSION) != Z_OK)
      fail(FILE_SYSTEM_ERROR, u"Unable to write component data");
    std::memset(b.data() + ch, 0, 4);
    std::memcpy(b.data() + ch + 4, &form, 8);
    data_len = 12 + bound;
    b.resize(ch + round_up(data_len, 4) + trailer(f));
  } else {
    b.assign(ch + round_up(form, 4) + trailer(f), 0);
    ext_write(a, b.data() + ch);
  }
  if (!f->large && data_len > 0x7FFFFFFF) fail(FILE_FULL, u"Component too big for a small span file");
  uint64_t s, sub;
  uint32_t user = cf_user;
  now(&s, &sub, f->large);
  if (stamp) {
    // Sub-seconds are microseconds in large-span files, milliseconds in small.
    user = stamp->user;
    s = stamp->time_s;
    sub = stamp->large == f->large ? stamp->time_sub : stamp->large ? stamp->time_sub / 1000 : stamp->time_sub * 1000;
  }
  if (f->large) {
    put(f, b.data(), 4, data_len & 0xFFFFFFFF);
    b[4] = 0x84;   // little-endian, Unicode
    b[5] = 1;      // version of the externalised form
    b[6] = b[7] = 0;
    put(f, b.data() + 8, 4, data_len >> 32);
    put(f, b.data() + 12, 4, user);
    put(f, b.data() + 16, 4, s);
    put(f, b.data() + 20, 4, sub);
  } else {
    put(f, b.data(), 4, data_len);
    put(f, b.data() + 4, 4, s);
    put(f, b.data() + 8, 2, sub);
    put(f, b.data() + 10, 2, user & 0xFFFF);
  }
  if (f->props.c) {
    size_t body = ch + round_up(data_len, 4);
    uint32_t sum = cf_checksum(b.data(), body);
    std::memcpy(b.data() + body, &sum, 4);
    put(f, b.data() + body + 4, 4, comp);
  }
  uint64_t len = block_length(f, data_len);
  b.resize(len, 0);   // the whole block, so that the file ends where its last block does
  uint64_t x = allocate(u, len);
  u->data.emplace_back(x, std::move(b));
  return x;
}

uint64_t cf_copy_block(CfUpdate* u, CFile* from, uint64_t addr, uint32_t comp) {
  CFile* f = u->f;
  CfBlockInfo i = cf_block_info(from, addr);
  uint32_t ch = comp_header(f);
  size_t body = ch + round_up(i.data_len, 4);
  std::vector<uint8_t> b(body + trailer(f));
  pread_all(from, b.data(), b.size(), addr);
  if (f->props.c) {
    uint32_t stored;
    std::memcpy(&stored, b.data() + body, 4);
    if (cf_checksum(b.data(), body) != stored) fail(FILE_COMPONENT_DAMAGED, u"Component checksum mismatch");
    put(f, b.data() + body + 4, 4, comp);
  }
  uint64_t len = block_length(f, i.data_len);
  b.resize(len, 0);
  uint64_t x = allocate(u, len);
  u->data.emplace_back(x, std::move(b));
  return x;
}

void cf_free_component(CfUpdate* u, uint64_t addr) {
  CfBlockInfo i = cf_block_info(u->f, addr);
  cf_free(u, addr, i.block_len);
}

// ================================================================ commit

static void add_undo(CfUpdate* u, uint64_t addr, uint64_t n) {
  if (addr >= u->old_end) return;
  if (n > u->old_end - addr) n = u->old_end - addr;
  std::vector<uint8_t> b(n);
  pread_all(u->f, b.data(), n, addr);
  u->undo.emplace_back(addr, std::move(b));
}

void cf_commit(CfUpdate* u) {
  CFile* f = u->f;
  if (f->old_format) fail(FILE_ACCESS_ERROR, u"File opened read-only");
  CfHeader& h = u->h;
  if (extended(f)) {
    if (f->props.j && !f->marked) h.marker = -1;
    h.writer = cf_user;
    now(&h.updated_s, &h.updated_sub, f->large);
  }
  h.journal = 0;
  uint8_t raw[256];
  std::memcpy(raw, f->raw, 256);
  encode_header(f, h, raw);
  uint64_t physical = u->old_end;
  uint64_t record_at = 0;
  if (f->props.j) {
    // The record: the old bytes of everything this update overwrites.
    for (auto& [a, b] : u->meta) add_undo(u, a, b.size());
    for (auto& [a, b] : u->data) add_undo(u, a, b.size() < granule(f) ? b.size() : granule(f));
    add_undo(u, 0, f->lock0);
    add_undo(u, f->lock0 + 4, f->hlen - f->lock0 - 4);
    std::vector<uint8_t> r(12 + f->hlen + 8);
    uint32_t start = JOURNAL_START;
    std::memcpy(r.data(), &start, 4);
    put(f, r.data() + 4, 4, u->undo.size());
    put(f, r.data() + 8, 4, 0);
    std::memcpy(r.data() + 12, raw, f->hlen);
    put(f, r.data() + 12 + f->hlen, 8, u->old_end);
    for (auto& [a, b] : u->undo) {
      size_t p = r.size();
      r.resize(p + 12 + round_up(b.size(), 4));
      put(f, r.data() + p, 8, a);
      put(f, r.data() + p + 8, 4, b.size());
      std::memcpy(r.data() + p + 12, b.data(), b.size());
    }
    uint32_t end = JOURNAL_END;
    r.insert(r.end(), reinterpret_cast<uint8_t*>(&end), reinterpret_cast<uint8_t*>(&end) + 4);
    record_at = round_up(u->end > physical ? u->end : physical, 4);
    pwrite_all(f, r.data(), r.size(), record_at);
    if (f->props.j >= 2) flush(f);
    uint8_t pending[256];
    std::memcpy(pending, f->raw, 256);
    set_field(f, pending, F_JOURNAL, record_at);
    set_field(f, pending, F_JSUM, cf_checksum(r.data(), r.size()));
    set_field(f, pending, F_JLEN, r.size());
    uint32_t off = F_JOURNAL.off[f->large ? 0 : 1];
    pwrite_all(f, pending + off, f->aw + 8, off);
    if (f->props.j >= 2) flush(f);
    if (cf_stop_at == 1) throw CfStopped{};
  }
  for (auto& [a, b] : u->data) pwrite_all(f, b.data(), b.size(), a);
  if (f->props.j == 3) flush(f);
  if (f->props.j && cf_stop_at == 2) throw CfStopped{};
  for (auto& [a, b] : u->meta) pwrite_all(f, b.data(), b.size(), a);
  if (f->props.j && cf_stop_at == 3) {
    pwrite_all(f, raw, f->lock0, 0);   // the first piece of the header too
    throw CfStopped{};
  }
  write_header(f, raw);
  if (record_at || u->end < physical)
    if (ftruncate(f->fd, off_t(u->end)) != 0) fail_os(FILE_SYSTEM_ERROR, u"Unable to write component data");
  if (f->props.j >= 2) flush(f);
  std::memcpy(f->raw, raw, 256);
  f->h = h;
  if (f->props.j) f->marked = true;
  u->meta.clear();
  u->data.clear();
  u->undo.clear();
}

// ================================================================ checking, repair, compaction

namespace {
// A block the file uses, and what points at it.
struct Region {
  uint64_t addr, len;
  int kind;            // 0 header, 1 index block, 2 component, 3 access matrix, 4 free
  uint32_t comp;       // component number (kind 2)
  uint64_t parent;     // index block that points here (0: the header)
  unsigned digit;
};
}  // namespace

// The blocks reachable from the header: index blocks and components (with
// their numbers), the access matrix. Bad entries are noted as condition 1
// and, when `fix` is set, removed from the index. With `read_data` every
// component is also read through its checks.
//
// However damaged the file, the walk reads each index block once and each
// byte of component data at most once: an index block reached a second time
// or a component block that overlaps one already read is cross-linked
// (condition 4) and not followed again, so the work is bounded by the size
// of the file.
//
// The entries that `fix` removes are cleared only after the walk, and only
// where the entry's bytes belong to no other block: in a damaged file an
// index block may overlap components that read, which must still read
// after the repair.
static std::vector<Region> reachable(CfUpdate* u, std::vector<int>* cond, std::vector<uint32_t>* damaged, bool fix,
                                     bool read_data = true) {
  CFile* f = u->f;
  std::vector<Region> out{{0, f->hlen, 0, 0, 0, 0}};
  auto valid = [&](uint64_t a, uint64_t len) { return a % 4 == 0 && a >= f->hlen && a <= u->end && len <= u->end - a; };
  if (u->h.depth > 8 || (!u->h.depth && u->h.index_root)) {
    cond->push_back(6);
    if (fix) u->h.index_root = 0, u->h.depth = 0;
  }
  struct Item {
    uint64_t block, parent;
    unsigned level, digit;
    uint64_t prefix;
    bool via_alias;   // reached through a block reached before
  };
  std::vector<Item> stack;
  if (u->h.index_root) stack.push_back({u->h.index_root, 0, u->h.depth - 1u, 0, 0, false});
  std::unordered_map<uint64_t, unsigned> index_seen;   // index block → its level
  uint64_t aliases = 0, alias_limit = 4 * (u->end / index_block_len(f)) + 16;
  // Component blocks met so far: address → (end, whether it read).
  std::map<uint64_t, std::pair<uint64_t, bool>> blocks;
  // The entries of those blocks, by address: (index block, digit, number,
  // reached through an alias).
  struct Entry {
    uint64_t parent;
    unsigned digit;
    uint32_t n;
    bool alias;
  };
  std::map<uint64_t, Entry> entries;
  std::vector<std::pair<uint64_t, unsigned>> clear;   // (index block, digit)
  // Components outside first..next-1 that read; all components found when
  // the span itself can't be right.
  std::vector<uint32_t> strays;
  bool bogus = u->h.next < u->h.first || u->h.next - u->h.first > u->end / granule(f);
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    if (!valid(it.block, index_bytes(f))) {
      cond->push_back(1);
      if (fix && !it.via_alias) {
        if (it.parent) clear.push_back({it.parent, it.digit});
        else u->h.index_root = 0, u->h.depth = 0;
      }
      continue;
    }
    auto [seen, first_visit] = index_seen.insert({it.block, it.level});
    bool alias = !first_visit || it.via_alias;
    if (first_visit) {
      out.push_back({it.block, index_block_len(f), 1, 0, it.parent, it.digit});
    } else {
      // Reached again by another path: at the same level its components
      // answer to other numbers there, and are noted (not read again, and
      // nothing changed through it) up to a bound; at another level it is
      // no index block of this path at all.
      cond->push_back(4);
      if (seen->second != it.level || ++aliases > alias_limit) continue;
      // The repair takes this second path out; the components it reaches
      // are the blocks of the first path again, and are reported below as
      // dropped.
      if (fix && !it.via_alias && it.parent) clear.push_back({it.parent, it.digit});
    }
    std::vector<uint8_t> b = read_meta(u, it.block, index_bytes(f));
    for (unsigned d = 0; d < 16; d++) {
      uint64_t x = get(f, b.data() + d * f->aw, f->aw);
      if (!x) continue;
      uint64_t prefix = it.prefix << 4 | d;
      if (it.level) {
        stack.push_back({x, it.block, it.level - 1, d, prefix, alias});
        continue;
      }
      uint64_t n = u->h.first + prefix;
      if (n > LAST_NUMBER || !valid(x, comp_header(f))) {
        cond->push_back(1);
        if (fix && !alias) clear.push_back({it.block, d});
        continue;
      }
      // A number outside first..next-1: the header's numbers or the index
      // are damaged. The block is kept when it reads; see below.
      bool stray = n < u->h.first || n >= u->h.next;
      if (stray) cond->push_back(1);
      auto same = blocks.find(x);
      if (same != blocks.end()) {
        // Two entries name one block: an update through one would spoil
        // the other, so the one reached first keeps it and the other is
        // dropped (reported as damaged; the repair clears its entry).
        cond->push_back(4);
        damaged->push_back(uint32_t(n));
        if (fix && !alias) clear.push_back({it.block, d});
        continue;
      }
      CfBlockInfo i;
      try {
        i = cf_block_info(f, x);
      } catch (const AplError& e) {
        if (e.en == WS_FULL || e.en == INTERRUPT) throw;
        // Its length can't be trusted: the entry goes.
        damaged->push_back(uint32_t(n));
        if (fix && !alias) clear.push_back({it.block, d});
        continue;
      }
      // The blocks met before that share bytes with this one.
      std::vector<uint64_t> under;
      {
        auto k = blocks.lower_bound(x);
        if (k != blocks.begin() && std::prev(k)->second.first > x) under.push_back(std::prev(k)->first);
        for (; k != blocks.end() && k->first < x + i.block_len; ++k) under.push_back(k->first);
      }
      if (!under.empty()) {
        // Overlapping blocks can't both stay: an update of one would spoil
        // the other. The blocks met first are kept if any of them reads;
        // else this one is kept if it reads and they are dropped. What is
        // dropped is reported as damaged and its entry cleared.
        cond->push_back(4);
        bool others_read = false;
        for (uint64_t a : under) others_read = others_read || blocks[a].second;
        bool reads = false;
        if (!others_read) {
          try {
            LocalRoot a(cf_read_block(f, x), true);
            reads = true;
          } catch (const AplError& e) {
            if (e.en == WS_FULL || e.en == INTERRUPT) throw;
          }
        }
        if (!reads || (fix && alias)) {
          damaged->push_back(uint32_t(n));
          if (fix && !alias) clear.push_back({it.block, d});
          continue;
        }
        for (uint64_t a : under) {
          const Entry& e = entries[a];
          if (fix && e.alias) {
            // Can't be cleared alone: this one goes instead.
            damaged->push_back(uint32_t(n));
            if (!alias) clear.push_back({it.block, d});
            reads = false;
            break;
          }
        }
        if (!reads) continue;
        for (uint64_t a : under) {
          const Entry e = entries[a];
          damaged->push_back(e.n);
          if (fix) clear.push_back({e.parent, e.digit});
          blocks.erase(a);
          entries.erase(a);
          strays.erase(std::remove(strays.begin(), strays.end(), e.n), strays.end());
          out.erase(std::remove_if(out.begin(), out.end(), [&](const Region& r) { return r.kind == 2 && r.addr == a; }),
                    out.end());
        }
        out.push_back({x, i.block_len, 2, uint32_t(n), it.block, d});
        blocks[x] = {x + i.block_len, true};
        entries[x] = {it.block, d, uint32_t(n), alias};
        if (stray || bogus) strays.push_back(uint32_t(n));
        continue;
      }
      out.push_back({x, i.block_len, 2, uint32_t(n), it.block, d});
      bool reads = true;
      if (read_data || stray) {
        try {
          LocalRoot a(cf_read_block(f, x), true);
        } catch (const AplError& e) {
          if (e.en == WS_FULL || e.en == INTERRUPT) throw;
          if (e.msgid == qfile_msg(u"Component checksum mismatch")) cond->push_back(2);
          if (!stray) damaged->push_back(uint32_t(n));
          reads = false;
        }
      }
      blocks[x] = {x + i.block_len, reads};
      entries[x] = {it.block, d, uint32_t(n), alias};
      if (stray && !reads) {
        blocks.erase(x);
        entries.erase(x);
        out.pop_back();
        if (fix && !alias) clear.push_back({it.block, d});
      } else if (stray || bogus) {
        strays.push_back(uint32_t(n));
      }
    }
  }
  // An access matrix that doesn't read (or is no 3-column matrix) would
  // lock every user out; the repair drops it, which leaves the owner alone
  // with access.
  if (u->h.access) {
    bool sound = false;
    try {
      CfBlockInfo i = cf_block_info(f, u->h.access);
      out.push_back({u->h.access, i.block_len, 3, 0, 0, 0});
      if (read_data) {
        LocalRoot m(cf_read_block(f, u->h.access), true);
        sound = rank_of(m.p()) == 2 && shape_of(m.p())[1] == 3 && (eltype_desc[eltype_of(m.p())].flags & EF_NUMERIC);
      } else {
        sound = true;
      }
    } catch (const AplError& e) {
      if (e.en == WS_FULL || e.en == INTERRUPT) throw;
    }
    if (!sound) {
      cond->push_back(1);
      if (fix) {
        if (!out.empty() && out.back().kind == 3) out.pop_back();
        u->h.access = 0;
        u->h.acgen++;
      }
    }
  }
  // A component block that shares bytes with an index block or the access
  // matrix would be spoiled by their updates (or spoil them): it is dropped,
  // reported as damaged, and the repair clears its entry.
  {
    std::vector<std::pair<uint64_t, uint64_t>> fixed;   // (start, end)
    for (const Region& r : out)
      if (r.kind != 2) fixed.push_back({r.addr, r.addr + r.len});
    std::sort(fixed.begin(), fixed.end());
    std::vector<uint64_t> reach(fixed.size());   // the largest end up to each
    for (size_t i = 0; i < fixed.size(); i++) reach[i] = std::max(fixed[i].second, i ? reach[i - 1] : 0);
    auto crossed = [&](const Region& r) {
      if (r.kind != 2) return false;
      size_t i = size_t(std::lower_bound(fixed.begin(), fixed.end(), std::pair<uint64_t, uint64_t>{r.addr + r.len, 0}) -
                        fixed.begin());
      if (!i || reach[i - 1] <= r.addr) return false;
      cond->push_back(4);
      damaged->push_back(r.comp);
      strays.erase(std::remove(strays.begin(), strays.end(), r.comp), strays.end());
      if (fix) clear.push_back({r.parent, r.digit});
      return true;
    };
    out.erase(std::remove_if(out.begin(), out.end(), crossed), out.end());
  }
  // Components that read outside first..next-1 are kept and the numbers
  // widened to hold them; the end of a span that can't be right is taken
  // from the components found.
  if (fix) {
    // The index is keyed from first, so every component found lies at or above it.
    if (bogus) u->h.next = u->h.first;
    if (!strays.empty()) {
      uint32_t hi = *std::max_element(strays.begin(), strays.end());
      if (bogus || hi >= u->h.next) u->h.next = hi + 1;
    }
    if (u->h.next < u->h.first) u->h.next = u->h.first;
  }
  if (!clear.empty()) {
    // Every block but the index blocks' own: (start, end, index block or 0).
    std::vector<std::array<uint64_t, 3>> spans;
    for (const Region& r : out) spans.push_back({r.addr, r.addr + r.len, r.kind == 1 ? r.addr : 0});
    std::sort(spans.begin(), spans.end());
    std::vector<uint64_t> reach(spans.size());   // the largest end up to each span
    for (size_t i = 0; i < spans.size(); i++) reach[i] = std::max(spans[i][1], i ? reach[i - 1] : 0);
    for (auto [block, digit] : clear) {
      uint64_t a = block + digit * f->aw, e = a + f->aw;
      size_t i = size_t(std::lower_bound(spans.begin(), spans.end(), std::array<uint64_t, 3>{e, 0, 0}) - spans.begin());
      bool shared = false;
      while (i-- > 0 && reach[i] > a && !shared) shared = spans[i][1] > a && spans[i][2] != block;
      if (!shared) set_index_entry(u, block, digit, 0);
    }
  }
  return out;
}

static void sort_regions(std::vector<Region>* r) {
  std::sort(r->begin(), r->end(), [](const Region& a, const Region& b) { return a.addr < b.addr; });
}

CfCheck cf_scan(CFile* f, bool want_map) {
  CfCheck c;
  CfUpdate u(f);
  uint64_t size = u.end;
  if (f->h.journal) c.conditions.push_back(0);
  std::vector<Region> r;
  try {
    r = reachable(&u, &c.conditions, &c.damaged, false);
  } catch (const AplError& e) {
    if (e.en == WS_FULL || e.en == INTERRUPT) throw;
    c.conditions.push_back(1);
  }
  // The free blocks, by an in-order walk of each tree: addresses rise,
  // sizes never fall, and both trees hold the same blocks.
  try {
    std::vector<uint64_t> by_addr = tree_in_order(&u, BY_ADDR), by_size = tree_in_order(&u, BY_SIZE);
    uint64_t last = 0, last_size = 0;
    for (uint64_t x : by_addr) {
      Node n = read_node(&u, x);
      if (n.v[0] != x || x <= last || n.v[3] < granule(f) || n.v[3] % 4 || n.v[3] > size - x) damaged_free();
      last = x;
      r.push_back({x, n.v[3], 4, 0, 0, 0});
    }
    for (uint64_t x : by_size) {
      Node n = read_node(&u, x);
      if (n.v[3] < last_size) damaged_free();
      last_size = n.v[3];
    }
    std::sort(by_size.begin(), by_size.end());
    if (by_size != by_addr) damaged_free();
  } catch (const AplError& e) {
    if (e.en == WS_FULL || e.en == INTERRUPT) throw;
    c.conditions.push_back(3);
  }
  sort_regions(&r);
  uint64_t at = 0;
  for (const Region& x : r) {
    // Bytes that no block holds: a space too small for a free block is the
    // slack of the block below it.
    if (x.addr < at) c.conditions.push_back(4);
    else if (x.addr - at >= granule(f)) c.conditions.push_back(3);
    at = std::max(at, x.addr + x.len);
    if (want_map) c.map.push_back({x.addr, x.len, uint64_t(x.kind), x.comp});
  }
  if (at < size && size - at >= granule(f)) c.conditions.push_back(3);
  // Every component from first to next-1 has a block of its own, so a span
  // of numbers larger than the file could hold is a damaged header; the
  // components it claims are not listed one by one.
  uint64_t span = f->h.next >= f->h.first ? f->h.next - f->h.first : 0;
  if (f->h.next < f->h.first || span > size / granule(f)) {
    c.conditions.push_back(7);
  } else {
    if (span && f->h.index_root && f->h.depth && f->h.depth < 8 && ((uint64_t(f->h.next) - 1 - f->h.first) >> (4 * f->h.depth)))
      c.conditions.push_back(6);
    std::vector<uint32_t> seen;
    for (const Region& x : r)
      if (x.kind == 2) seen.push_back(x.comp);
    std::sort(seen.begin(), seen.end());
    for (uint64_t n = f->h.first; n < f->h.next; n++)
      if (!std::binary_search(seen.begin(), seen.end(), uint32_t(n))) c.damaged.push_back(uint32_t(n));
  }
  if (cf_file_size(f) != size) c.conditions.push_back(5);
  std::sort(c.conditions.begin(), c.conditions.end());
  c.conditions.erase(std::unique(c.conditions.begin(), c.conditions.end()), c.conditions.end());
  std::sort(c.damaged.begin(), c.damaged.end());
  c.damaged.erase(std::unique(c.damaged.begin(), c.damaged.end()), c.damaged.end());
  return c;
}

void cf_repair(CFile* f) {
  CfUpdate u(f);
  std::vector<int> cond;
  std::vector<uint32_t> damaged;
  std::vector<Region> r = reachable(&u, &cond, &damaged, true);
  // The free trees are made again from the space that nothing uses.
  u.h.free_addr = u.h.free_size = 0;
  sort_regions(&r);
  uint64_t at = 0;
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  for (const Region& x : r) {
    if (x.addr > at) gaps.push_back({at, x.addr - at});
    at = std::max(at, x.addr + x.len);
  }
  u.end = at;
  std::vector<std::pair<uint64_t, uint64_t>> blocks;
  for (auto [a, len] : gaps) {
    uint64_t start = round_up(a, 4);
    uint64_t n = (a + len - start) & ~uint64_t(3);
    if (n >= granule(f)) blocks.push_back({start, n});
  }
  make_free_trees(&u, blocks);
  cf_commit(&u);
}

// Rebuilds the index and the free trees from the component blocks alone: a
// walk from the header to the end of the file takes every block whose
// checksum matches, as the component that its trailer names; where two
// blocks name one component the later write wins. The access matrix stays
// where the header has it when its block reads.
void cf_rebuild(CFile* f) {
  if (!f->props.c) fail(DOMAIN_ERROR, u"File not checksummed");
  CfUpdate u(f);
  uint64_t size = u.end;
  uint32_t ch = comp_header(f), tr = trailer(f);
  std::vector<std::pair<uint64_t, uint64_t>> keep;   // (address, length)
  uint64_t access = 0, access_len = 0;
  if (u.h.access) {
    try {
      CfBlockInfo i = cf_block_info(f, u.h.access);
      LocalRoot m(cf_read_block(f, u.h.access), true);
      access = u.h.access;
      access_len = i.block_len;
      keep.push_back({access, access_len});
    } catch (const AplError& e) {
      if (e.en == WS_FULL || e.en == INTERRUPT) throw;
    }
  }
  bool bogus = u.h.next < u.h.first || u.h.next - u.h.first > size / granule(f);
  struct Found {
    uint64_t addr, len, time_s, time_sub;
  };
  std::map<uint32_t, Found> best;
  // Blocks may start at any word of the file. The headers are read through
  // a window; a candidate's checksum costs its length, and once the sums
  // taken pass a bound proportional to the file, a candidate that fails is
  // stepped over whole, so no file makes the walk quadratic.
  std::vector<uint8_t> window, b;
  uint64_t window_at = 0, summed = 0, budget = 8 * size + (uint64_t(64) << 20);
  for (uint64_t a = f->hlen; a < size && size - a >= ch + tr;) {
    if (exec_weak_interrupt || interrupt_pending) {
      exec_weak_interrupt = false;
      interrupt_pending = false;
      raise_error(INTERRUPT);
    }
    if (access && a >= access && a < access + access_len) {
      a = access + access_len;
      continue;
    }
    if (a < window_at || a + ch > window_at + window.size()) {
      window_at = a;
      window.resize(size_t(std::min<uint64_t>(size - a, 1 << 20)));
      pread_all(f, window.data(), window.size(), a);
    }
    CfBlockInfo i;
    decode_block_header(f, window.data() + (a - window_at), &i);
    uint64_t step = 4;
    if (i.data_len && i.time_s && i.block_len <= size - a) {
      size_t body = ch + round_up(i.data_len, 4);
      b.resize(body + tr);
      if (a + b.size() <= window_at + window.size()) std::memcpy(b.data(), window.data() + (a - window_at), b.size());
      else pread_all(f, b.data(), b.size(), a);
      uint32_t n = uint32_t(get(f, b.data() + body + 4, 4));
      bool wanted = n <= LAST_NUMBER && (bogus ? n >= 1 : (n >= u.h.first && n < u.h.next));
      if (wanted) {
        uint32_t stored;
        std::memcpy(&stored, b.data() + body, 4);
        summed += body;
        if (cf_checksum(b.data(), body) == stored) {
          step = i.block_len;
          auto it = best.find(n);
          if (it == best.end() ||
              std::make_pair(i.time_s, i.time_sub) >= std::make_pair(it->second.time_s, it->second.time_sub))
            best[n] = {a, i.block_len, i.time_s, i.time_sub};
        } else if (summed > budget) {
          step = i.block_len;
        }
      }
    }
    a += step;
  }
  // Blocks taken may not overlap: a later block that overlaps one taken
  // loses, as its bytes are another block's.
  std::vector<std::pair<uint64_t, uint32_t>> order;
  for (auto& [n, x] : best) order.push_back({x.addr, n});
  std::sort(order.begin(), order.end());
  uint64_t at = 0;
  std::vector<std::pair<uint64_t, uint32_t>> taken;
  for (auto [addr, n] : order) {
    if (addr < at || (access && addr < access + access_len && addr + best[n].len > access)) continue;
    at = addr + best[n].len;
    keep.push_back({addr, best[n].len});
    taken.push_back({addr, n});
  }
  // The numbers first: the index is keyed from the first component number.
  if (bogus) {
    if (taken.empty()) {
      u.h.next = u.h.first;
    } else {
      uint32_t lo = LAST_NUMBER, hi = 0;
      for (auto [addr, n] : taken) lo = std::min(lo, n), hi = std::max(hi, n);
      u.h.first = std::min(u.h.first, lo);
      u.h.next = hi + 1;
    }
  }
  u.h.index_root = 0;
  u.h.depth = 0;
  u.h.free_addr = u.h.free_size = 0;
  std::sort(taken.begin(), taken.end(), [](auto& x, auto& y) { return x.second < y.second; });
  for (auto [addr, n] : taken) cf_set_entry(&u, n, addr);
  // The new index blocks went to the end of the file; what lies between the
  // blocks kept below it is free.
  std::sort(keep.begin(), keep.end());
  std::vector<std::pair<uint64_t, uint64_t>> gaps;
  auto gap = [&](uint64_t from, uint64_t to) {
    uint64_t start = round_up(from, 4);
    if (to <= start) return;
    uint64_t n = (to - start) & ~uint64_t(3);
    if (n >= granule(f)) gaps.push_back({start, n});
  };
  at = f->hlen;
  for (auto [addr, len] : keep) {
    if (addr > at) gap(at, addr);
    at = std::max(at, addr + len);
  }
  if (at < size) gap(at, size);
  make_free_trees(&u, gaps);
  cf_commit(&u);
}

// Moves the block just above the lowest free block down into it, one
// update at a time, until no free block is left but at the end. The blocks
// in use and what points at each are found once, by a walk of the index.
void cf_compact(CFile* f) {
  std::map<uint64_t, Region> used;                                   // by address
  std::unordered_map<uint64_t, std::vector<uint64_t>> children;      // index block → blocks below it
  {
    CfUpdate u(f);
    std::vector<int> cond;
    std::vector<uint32_t> damaged;
    std::vector<Region> r = reachable(&u, &cond, &damaged, false, false);
    if (std::find(cond.begin(), cond.end(), 4) != cond.end()) damaged_tree();   // cross-linked blocks
    for (const Region& x : r)
      if (x.kind) {
        used.emplace(x.addr, x);
        if (x.parent) children[x.parent].push_back(x.addr);
      }
  }
  for (;;) {
    if (exec_weak_interrupt) return;
    CfUpdate u(f);
    uint64_t free_at = free_neighbour(&u, 0, false);
    if (!free_at) return;
    uint64_t free_len = read_node(&u, free_at).v[3];
    auto it = used.lower_bound(free_at + free_len);
    // Bytes too few for a free block may sit between: they go with it.
    if (it == used.end() || it->first - (free_at + free_len) >= granule(f))
      fail(FILE_SYSTEM_ERROR, u"Unable to compact file");
    Region m = it->second;
    uint64_t gap = m.addr - (free_at + free_len), from = m.addr, to = free_at;
    std::vector<uint8_t> bytes(m.len);
    pread_all(f, bytes.data(), m.len, m.addr);
    auto mt = u.meta.find(m.addr);
    if (mt != u.meta.end()) std::copy(mt->second.begin(), mt->second.end(), bytes.begin());
    remove_free(&u, free_at);
    if (m.kind == 1) write_meta(&u, to, bytes);
    else u.data.emplace_back(to, bytes);
    if (m.kind == 3) u.h.access = to;
    else if (m.parent) set_index_entry(&u, m.parent, m.digit, to);
    else u.h.index_root = to;
    cf_free(&u, to + m.len, free_len + gap);
    cf_commit(&u);
    used.erase(it);
    m.addr = to;
    used.emplace(to, m);
    if (m.parent)
      for (uint64_t& c : children[m.parent])
        if (c == from) c = to;
    if (m.kind == 1) {
      auto ct = children.find(from);
      if (ct != children.end()) {
        std::vector<uint64_t> mine = std::move(ct->second);
        children.erase(ct);
        for (uint64_t c : mine)
          if (auto ut = used.find(c); ut != used.end()) ut->second.parent = to;
        children[to] = std::move(mine);
      }
    }
  }
}
