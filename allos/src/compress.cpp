/*
 * Compresses and decompresses bytes with LZ4 blocks, zlib streams and gzip streams, and serialises
 * arrays through their externalised form. The APL services first read the left argument (a library
 * and an optional level). Then they either compress the right argument, or decompress it in one of
 * two ways. Compression takes the right argument's bytes, or its serialised form, and gives an
 * int8 result together with an 8-byte header. Decompression either grows buffers until the data
 * fits (a negative library, no header), or trusts the header for the library, the serialised flag
 * and the exact length (library 0). Bytes that lie in a workspace vector are addressed again after
 * each workspace allocation, through a callable or the vector itself.
 */
#include "compress.h"

#include <lz4.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <new>

#include "error.h"
#include "externalise.h"
#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"

// Message numbers, passed to raise_error as its second argument beside the error number.
enum : int {
  MSG_LEFT = 396,            // "Invalid left argument"
  MSG_LIBRARY = 397,         // "Invalid compression library"
  MSG_NO_LEVEL = 398,        // "Compression level cannot be specified for this compression library"
  MSG_TOO_LONG = 399,        // "Data too long for selected compressor"
  MSG_RIGHT = 400,           // "Invalid right argument"
  MSG_DATA = 401,            // "Invalid compressed data"
  MSG_MISMATCH = 402,        // "Invalid compressed data and/or mismatched left argument"
  MSG_MEMORY = 403,          // "Compression library ran out of memory"
  MSG_UNEXPECTED = 404,      // "Compression library reported an unexpected error"
  MSG_LEVEL = 405,           // "Invalid compression level"
};

// The header's length, which is also the value its own byte 0 must hold; read_header checks it.
constexpr int HEADER_BYTES = 8;
constexpr uint8_t HEADER_MARK = 201;
// The most that one compressed byte can stand for: LZ4 255, deflate 1032.
constexpr uint64_t LZ4_MAX_RATIO = 255;
// These ratios bound a claimed length. With deflate, 10 compressed bytes can stand for at most
// 10320 bytes, and decompress_with_header adds 64 of slack.
constexpr uint64_t DEFLATE_MAX_RATIO = 1032;

// ================================================================ the libraries

static int window_bits(int library) { return library == LIB_GZIP ? 31 : 15; }

static Pocket* int8_vector(const uint8_t* d, size_t n);
static void write_header(uint8_t* h, int library, bool serialised, uint64_t length);

// Z_MEM_ERROR from zlib becomes WS FULL. Any other code becomes error 99 with the unexpected-error
// message.
[[noreturn]] static void library_failed(int code) {
  if (code == Z_MEM_ERROR) raise_error(WS_FULL, MSG_MEMORY);
  raise_error(99, MSG_UNEXPECTED);
}

// The LZ4 bound comes from LZ4_compressBound. Deflate input is limited to 32 bits because the
// stream's avail_in is a uInt.
size_t compress_bound(int library, size_t n) {
  if (library == LIB_LZ4) {
    if (n > size_t(LZ4_MAX_INPUT_SIZE)) raise_error(LIMIT_ERROR, MSG_TOO_LONG);
    return size_t(LZ4_compressBound(int(n)));
  }
  // The extra 32 bytes leave room for the gzip wrapper, which is larger than the one deflateBound
  // assumes when given no stream.
  if (n > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_TOO_LONG);
  return size_t(deflateBound(nullptr, uLong(n))) + 32;   // room for the gzip wrapper too
}

// Assumes cap is at least compress_bound(library, n). Otherwise LZ4 returns 0 (error 99), or
// deflate stops short of Z_STREAM_END.
size_t compress_into(int library, int level, const uint8_t* in, size_t n, uint8_t* out, size_t cap) {
  if (library == LIB_LZ4) {
    if (n > size_t(LZ4_MAX_INPUT_SIZE)) raise_error(LIMIT_ERROR, MSG_TOO_LONG);
    int got = LZ4_compress_default(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out), int(n),
                                   int(std::min<size_t>(cap, INT32_MAX)));
    if (got <= 0 && n > 0) raise_error(99, MSG_UNEXPECTED);
    return size_t(got);
  }
  z_stream s{};
  // A level of -1 becomes Z_DEFAULT_COMPRESSION. window_bits picks 31 for a gzip wrapper and 15
  // for a zlib one.
  int rc = deflateInit2(&s, level < 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, window_bits(library), 8,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) library_failed(rc);
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = uInt(n);
  s.next_out = out;
  s.avail_out = uInt(std::min<size_t>(cap, UINT32_MAX));
  // A single deflate call with Z_FINISH: a buffer sized to the bound lets the whole stream end
  // here.
  rc = deflate(&s, Z_FINISH);
  size_t got = s.total_out;
  // deflateEnd runs before any error is raised, so the stream's state is freed on both the success
  // and the failure path.
  deflateEnd(&s);
  if (rc != Z_STREAM_END) library_failed(rc);
  return got;
}

// The exact length comes from the header. An LZ4 length beyond the largest input times 255 cannot
// be genuine.
void decompress_exact(int library, const uint8_t* in, size_t n, uint8_t* out, size_t length) {
  if (library == LIB_LZ4) {
    if (n > size_t(LZ4_MAX_INPUT_SIZE) || length > size_t(LZ4_MAX_INPUT_SIZE) * LZ4_MAX_RATIO)
      raise_error(DOMAIN_ERROR, MSG_DATA);
    // A zero-length target gives LZ4 no room, so the empty case is settled here: only the single
    // byte 0 passes.
    if (length == 0 && n <= 1) {
      // An empty input compresses to the single token 0.
      if (n == 1 && in[0] == 0) return;
      raise_error(DOMAIN_ERROR, MSG_DATA);
    }
    int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out), int(n),
                                  int(length));
    // Fewer bytes than length are rejected as well as errors, so truncated data fails.
    if (got < 0 || size_t(got) != length) raise_error(DOMAIN_ERROR, MSG_DATA);
    return;
  }
  z_stream s{};
  int rc = inflateInit2(&s, window_bits(library));
  if (rc != Z_OK) library_failed(rc);
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = uInt(n);
  s.next_out = out;
  // The output room is exactly length. Extra data then stops inflate short of Z_STREAM_END, and
  // both tests below must pass.
  s.avail_out = uInt(length);
  rc = inflate(&s, Z_FINISH);
  size_t got = s.total_out;
  inflateEnd(&s);
  if (rc == Z_MEM_ERROR) raise_error(WS_FULL, MSG_MEMORY);
  if (rc != Z_STREAM_END || got != length) raise_error(DOMAIN_ERROR, MSG_DATA);
}

// Used when no header gives the length. Each library starts from a buffer of max(4n, 256) bytes,
// capped at the limit, and grows it while the data does not fit.
std::vector<uint8_t> decompress_any(int library, const uint8_t* in, size_t n, size_t limit) {
  std::vector<uint8_t> out;
  try {
    if (library == LIB_LZ4) {
      if (n > size_t(LZ4_MAX_INPUT_SIZE)) raise_error(DOMAIN_ERROR, MSG_DATA);
      // A raw LZ4 block cannot say how long it decompresses to, so decompression is retried with a
      // larger buffer. For n = 100, most is 25516 and cap runs 400, 1600, 6400, then 25516.
      uint64_t most = std::min<uint64_t>(uint64_t(n) * LZ4_MAX_RATIO + 16, limit);
      most = std::min<uint64_t>(most, uint64_t(INT32_MAX));
      uint64_t cap = std::min<uint64_t>(std::max<uint64_t>(uint64_t(n) * 4, 256), most);
      for (;;) {
        out.resize(size_t(cap));
        int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in), reinterpret_cast<char*>(out.data()),
                                      int(n), int(cap));
        if (got >= 0) {
          out.resize(size_t(got));
          return out;
        }
        // Failing at the largest possible size means the data is invalid, not that the buffer was
        // short.
        if (cap >= most) raise_error(DOMAIN_ERROR, MSG_DATA);
        cap = std::min(cap * 4, most);
      }
    }
    z_stream s{};
    int rc = inflateInit2(&s, window_bits(library));
    if (rc != Z_OK) library_failed(rc);
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = uInt(n);
    out.resize(std::min<size_t>(std::max<size_t>(n * 4, 256), limit));
    for (;;) {
      // Inflation resumes where total_out left off, so each call fills only the newly grown tail.
      s.next_out = out.data() + s.total_out;
      s.avail_out = uInt(out.size() - s.total_out);
      rc = inflate(&s, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) break;
      // Z_BUF_ERROR with a full output buffer only means there is no room yet. It is treated as
      // progress so the buffer can grow below.
      if (rc == Z_BUF_ERROR && s.avail_out == 0) rc = Z_OK;
      if (rc != Z_OK) {
        inflateEnd(&s);
        if (rc == Z_MEM_ERROR) raise_error(WS_FULL, MSG_MEMORY);
        raise_error(DOMAIN_ERROR, MSG_DATA);
      }
      if (s.avail_out == 0) {
        // A full buffer already at the limit is WS FULL (the result is too large), not invalid
        // data.
        if (out.size() >= limit) {
          inflateEnd(&s);
          raise_error(WS_FULL, MSG_MEMORY);
        }
        // The buffer doubles but stops at limit, so the check above can still fire once it is
        // full.
        out.resize(std::min<size_t>(out.size() * 2, limit));
      } else if (s.avail_in == 0) {
        inflateEnd(&s);
        raise_error(DOMAIN_ERROR, MSG_DATA);   // the stream stops short
      }
    }
    out.resize(s.total_out);
    inflateEnd(&s);
    return out;
  } catch (const std::bad_alloc&) {
    raise_error(WS_FULL, MSG_MEMORY);
  }
}

// ================================================================ arguments

struct LeftArg {
  int library;   // 1 2 3 compress, -1 -2 -3 or 0 decompress
  int level;     // -1: none given
};

// Also false for NaN, since NaN never equals itself. The 1e15 bound keeps the later int casts in
// range.
static bool integral(double d) { return d == std::nearbyint(d) && std::fabs(d) < 1e15; }

// Accepts one or two simple numbers. Examples: 2 9 is zlib at level 9; 1 5 is a LENGTH ERROR,
// because LZ4 takes no level; a second item after a negative library other than ¯1 is accepted but
// ignored.
static LeftArg read_left(Pocket* a_in) {
  LocalRoot a(a_in);
  if (!is_array(a.p())) raise_error(DOMAIN_ERROR, MSG_LEFT);
  if (rank_of(a.p()) > 1) raise_error(RANK_ERROR, MSG_LEFT);
  uint32_t n = count_of(a.p());
  if (n < 1 || n > 2) raise_error(LENGTH_ERROR, MSG_LEFT);
  if (kind_of(a.p()) != KIND_SIMPLE || (eltype_desc[eltype_of(a.p())].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR, MSG_LEFT);
  double v[2] = {0, 0};
  Cursor c;
  cursor_open(&c, &a);
  cursor_set_target(&c, float64);
  for (uint32_t k = 0; k < n; k++) {
    cursor_next(&c);
    v[k] = c.as_double();
  }
  a.cursor = nullptr;
  // The library must be a whole number in ¯3 … 3, where 0 means "read the header".
  if (!integral(v[0]) || v[0] < -3 || v[0] > 3) raise_error(DOMAIN_ERROR, MSG_LIBRARY);
  LeftArg r{int(v[0]), -1};
  if (n == 2) {
    if (r.library == 0) raise_error(LENGTH_ERROR, MSG_LEFT);
    if (r.library == LIB_LZ4 || r.library == -LIB_LZ4) raise_error(LENGTH_ERROR, MSG_NO_LEVEL);
    if (r.library > 0) {
      if (!integral(v[1]) || v[1] < 0 || v[1] > 9) raise_error(DOMAIN_ERROR, MSG_LEVEL);
      r.level = int(v[1]);
    }
  }
  return r;
}

// The bytes of a simple numeric vector whose elements are integers in
// ¯128 … 255 (taken modulo 256); false for anything else.
static bool read_bytes(Pocket* w_in, std::vector<uint8_t>* out) {
  // A null or non-array argument, a non-vector or a character vector fails here without raising an
  // error, so each caller picks its own message.
  if (!w_in || !is_array(w_in) || kind_of(w_in) != KIND_SIMPLE || rank_of(w_in) != 1) return false;
  ElType t = eltype_of(w_in);
  if (eltype_desc[t].flags & EF_CHAR) return false;
  LocalRoot w(w_in);
  uint32_t n = count_of(w.p());
  // In int8 data a value such as ¯1 is already stored as the byte 255, the same result the mask
  // below gives.
  if (t == int8) {   // copied once, without zeroing the buffer first
    const uint8_t* d = static_cast<const uint8_t*>(data_of(w.p()));
    out->assign(d, d + n);
    return true;
  }
  out->resize(n);
  // Complex and rational vectors are rejected before any cursor reads them.
  if (t == cmpx || t == rats) return false;
  Cursor c;
  cursor_open(&c, &w);
  cursor_set_target(&c, float64);
  for (uint32_t k = 0; k < n; k++) {
    cursor_next(&c);
    double d = c.as_double();
    // For example ¯1 becomes 255 and 200 stays 200, while 256 and 1.5 fail.
    if (!integral(d) || d < -128 || d > 255) {
      w.cursor = nullptr;
      return false;
    }
    (*out)[k] = uint8_t(int(d) & 255);
  }
  w.cursor = nullptr;
  return true;
}

static Pocket* int8_vector(const uint8_t* d, size_t n) {
  // An int8 vector's count is 32 bits, so anything longer is a LIMIT ERROR.
  if (n > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_TOO_LONG);
  Pocket* z = new_vector(int8, uint32_t(n));
  if (n) std::memcpy(data_of(z), d, n);
  return z;
}

static void write_header(uint8_t* h, int library, bool serialised, uint64_t length) {
  h[0] = HEADER_BYTES;
  h[1] = HEADER_MARK;
  h[2] = uint8_t(library);
  h[3] = serialised ? 1 : 0;
  // The length is written most significant byte first: 1000 gives 0 0 3 232.
  for (int k = 0; k < 4; k++) h[4 + k] = uint8_t(length >> (24 - 8 * k));
}

namespace {
struct Header {
  int library;
  bool serialised;
  uint32_t length;
};
}  // namespace

// Library byte 1 … 3 and flag byte 0 or 1; anything else is invalid data. The length is
// reassembled big-endian.
static Header read_header(const uint8_t* h, size_t n) {
  if (n < HEADER_BYTES || h[0] != HEADER_BYTES || h[1] != HEADER_MARK) raise_error(DOMAIN_ERROR, MSG_DATA);
  if (h[2] < LIB_LZ4 || h[2] > LIB_GZIP || h[3] > 1) raise_error(DOMAIN_ERROR, MSG_DATA);
  Header r{h[2], h[3] == 1, 0};
  for (int k = 0; k < 4; k++) r.length = r.length << 8 | h[4 + k];
  return r;
}

// ================================================================ serialisation

constexpr int MSG_CANNOT_SERIALISE = 386;   // "Array cannot be serialised"
constexpr int MSG_INCOMING = 387;           // "Incoming array is invalid"
// Prefixed to every serialised form; serial_read rejects bytes that do not start with it.
constexpr uint8_t SERIAL_MARK[2] = {223, 148};

// The serialised form's length: the mark and the externalised array.
static uint64_t serial_size(Pocket* a) {
  try {
    return 2 + ext_size(a);
  } catch (const AplError& e) {
    // Only DOMAIN errors from externalising are renamed. Others, such as WS FULL, pass through
    // unchanged.
    if (e.en == DOMAIN_ERROR) raise_error(DOMAIN_ERROR, MSG_CANNOT_SERIALISE);
    throw;
  }
}

// The value to serialise for a (borrowed): objects with a form of their own
// (a function's ⎕OR) go in as records. A new reference.
static Pocket* serial_prepared(Pocket* a) {
  try {
    return ext_prepare(a);
  } catch (const AplError& e) {
    if (e.en == DOMAIN_ERROR) raise_error(DOMAIN_ERROR, MSG_CANNOT_SERIALISE);
    throw;
  }
}

// The serialised form of a into out (serial_size(a) bytes).
static void serial_write(Pocket* a, uint8_t* out) {
  out[0] = SERIAL_MARK[0];
  out[1] = SERIAL_MARK[1];
  ext_write(a, out + 2);
}

// The array from its serialised form: n bytes at d outside the workspace,
// or (d null) the bytes of the int8 vector v, read where they lie.
static Pocket* serial_read(const uint8_t* d, size_t n, Pocket* v = nullptr) {
  // Reading in place hands ext_read_pocket the vector itself and the offset past the mark, rather
  // than a raw address into the workspace.
  if (v) {
    d = static_cast<const uint8_t*>(data_of(v));
    n = count_of(v);
  }
  if (n < 2 || d[0] != SERIAL_MARK[0] || d[1] != SERIAL_MARK[1]) raise_error(DOMAIN_ERROR, MSG_INCOMING);
  try {
    return v ? ext_read_pocket(v, 2) : ext_read(d + 2, n - 2);
  } catch (const AplError& e) {
    if (e.en == DOMAIN_ERROR) raise_error(DOMAIN_ERROR, MSG_INCOMING);
    throw;
  }
}

// 1 (220⌶) array: the serialised form; 0 (220⌶) bytes: the array again.
Pocket* serialise_220(Pocket* a_in, Pocket* w_in) {
  // The left argument must be a single simple number, 0 or 1.
  LocalRoot a(a_in), w(w_in);
  if (!is_array(a.p())) raise_error(DOMAIN_ERROR, MSG_LEFT);
  if (rank_of(a.p()) > 1) raise_error(RANK_ERROR, MSG_LEFT);
  if (count_of(a.p()) != 1) raise_error(LENGTH_ERROR, MSG_LEFT);
  if (kind_of(a.p()) != KIND_SIMPLE || (eltype_desc[eltype_of(a.p())].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR, MSG_LEFT);
  double flag;
  {
    Cursor c;
    cursor_open(&c, &a);
    cursor_set_target(&c, float64);
    cursor_next(&c);
    flag = c.as_double();
    a.cursor = nullptr;
  }
  if (flag != 0 && flag != 1) raise_error(DOMAIN_ERROR, MSG_LEFT);
  if (flag == 1) {
    // The prepared value, not the argument, is both measured and written, so the size matches the
    // bytes written.
    LocalRoot p(serial_prepared(w.p()), true);
    uint64_t n = serial_size(p.p());
    if (n > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_CANNOT_SERIALISE);
    LocalRoot z(new_vector(int8, uint32_t(n)), true);
    serial_write(p.p(), static_cast<uint8_t*>(data_of(z.p())));
    return z.give();
  }
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR, MSG_INCOMING);
  if (rank_of(w.p()) != 1) raise_error(RANK_ERROR, MSG_INCOMING);
  // An int8 vector is read where it lies; any other numeric vector is first copied out by
  // read_bytes.
  if (kind_of(w.p()) == KIND_SIMPLE && eltype_of(w.p()) == int8) return serial_read(nullptr, 0, w.p());
  std::vector<uint8_t> bytes;
  if (!read_bytes(w.p(), &bytes)) raise_error(DOMAIN_ERROR, MSG_INCOMING);
  return serial_read(bytes.data(), bytes.size());
}

// ================================================================ the services

// Compresses the right argument: its bytes when it is a simple int8 vector,
// else the array serialised. The libraries write straight into the result,
// which is then cut to the length they gave.
static Pocket* compress(const LeftArg& la, Pocket* w_in, bool two_items) {
  LocalRoot w(w_in);
  // Only a simple int8 vector counts as raw bytes. Anything else, including other numeric vectors,
  // is serialised and its header flag is set.
  bool plain = is_array(w.p()) && kind_of(w.p()) == KIND_SIMPLE && eltype_of(w.p()) == int8 && rank_of(w.p()) == 1;
  std::vector<uint8_t> serial;
  if (!plain) {
    // An object with a form of its own (a function's ⎕OR) is taken whole.
    LocalRoot p(nullptr, true);
    try {
      p.set(ext_prepare(w.p()));
    } catch (const AplError& e) {
      if (e.en != DOMAIN_ERROR) throw;
      // A non-array that cannot be prepared is an invalid right argument; an array that cannot be
      // is unserialisable.
      raise_error(DOMAIN_ERROR, is_array(w.p()) ? MSG_CANNOT_SERIALISE : MSG_RIGHT);
    }
    uint64_t sn = serial_size(p.p());
    if (sn > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_TOO_LONG);
    try {
      serial.resize(size_t(sn));
    } catch (const std::bad_alloc&) {
      raise_error(WS_FULL, MSG_MEMORY);
    }
    serial_write(p.p(), serial.data());
  }
  size_t n = plain ? count_of(w.p()) : serial.size();
  // For 2194⌶ the header takes the first 8 bytes of the result vector. For 219⌶ it becomes a
  // separate item, so the data starts at byte 0.
  size_t at = two_items ? 0 : HEADER_BYTES;
  size_t cap = compress_bound(la.library, n);
  // The result is allocated at the worst-case size, then cut down once the real length is known.
  if (cap + at > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_TOO_LONG);
  LocalRoot z(new_vector(int8, uint32_t(cap + at)), true);
  uint8_t* out = static_cast<uint8_t*>(data_of(z.p()));
  const uint8_t* in = plain ? static_cast<const uint8_t*>(data_of(w.p())) : serial.data();
  size_t got = compress_into(la.library, la.level, in, n, out + at, cap);
  uint8_t h[HEADER_BYTES];
  // The header records the uncompressed length n, which decompress_exact later demands exactly.
  write_header(h, la.library, !plain, n);
  if (!two_items) std::memcpy(out, h, HEADER_BYTES);
  // need is the size in words for the bytes actually used; shrinking returns the rest of the
  // worst-case allocation.
  uint32_t need = data_size(int8, 1, uint32_t(got + at));
  if (need < size_of(z.p())) heap_shrink(z.p(), need);
  shape_of(z.p())[0] = uint32_t(got + at);
  size_t data_bytes = 4 * size_t(need - 4);   // the padding of the last word stays zero
  if (got + at < data_bytes) std::memset(static_cast<uint8_t*>(data_of(z.p())) + got + at, 0, data_bytes - got - at);
  if (!two_items) return z.give();
  LocalRoot hv(int8_vector(h, HEADER_BYTES), true);
  // The two references move out of their roots into the slots, header first and data second, the
  // order service reads back.
  Pocket* pair = new_vector(nested, 2);
  slots_of(pair)[0] = addr_of(hv.give());
  slots_of(pair)[1] = addr_of(z.give());
  return pair;
}

// Decompresses the n bytes after a header; data() gives their address,
// found again after the result is allocated in the workspace (they may lie
// in an int8 vector there), and nothing allocates in the workspace while the
// library reads them.
template <class Data> static Pocket* decompress_with_header(const Header& h, Data data, size_t n) {
  // A claimed length far beyond what n bytes could give is rejected before any allocation. For LZ4
  // with n = 10, anything above 2614 is refused.
  uint64_t ratio = h.library == LIB_LZ4 ? LZ4_MAX_RATIO : DEFLATE_MAX_RATIO;
  if (uint64_t(h.length) > uint64_t(n) * ratio + 64) raise_error(DOMAIN_ERROR, MSG_DATA);
  // A serialised array is inflated outside the workspace and then read back. Plain bytes go
  // straight into a new int8 vector.
  if (h.serialised) {
    std::vector<uint8_t> plain;
    try {
      plain.resize(h.length);
    } catch (const std::bad_alloc&) {
      raise_error(WS_FULL, MSG_MEMORY);
    }
    decompress_exact(h.library, data(), n, plain.data(), h.length);
    return serial_read(plain.data(), plain.size());
  }
  LocalRoot z(new_vector(int8, h.length), true);
  decompress_exact(h.library, data(), n, static_cast<uint8_t*>(data_of(z.p())), h.length);
  return z.give();
}

// 2194⌶ of an int8 vector with its header, read where it lies.
static Pocket* decompress_in_place(LocalRoot& w) {
  size_t n = count_of(w.p());
  // A vector shorter than 4 bytes is rejected here; read_header then turns away anything under 8.
  if (n < 4) raise_error(DOMAIN_ERROR, MSG_DATA);
  Header h = read_header(static_cast<const uint8_t*>(data_of(w.p())), n);
  // The address is recomputed from the root each time it is needed, because new_vector in
  // decompress_with_header may move w.
  auto data = [&] { return static_cast<const uint8_t*>(data_of(w.p())) + HEADER_BYTES; };
  return decompress_with_header(h, data, n - HEADER_BYTES);
}

static Pocket* service(Pocket* a, Pocket* w_in, bool two_items) {
  LocalRoot w(w_in);
  LeftArg la = read_left(a);
  if (la.library > 0) return compress(la, w.p(), two_items);
  if (la.library < 0) {
    std::vector<uint8_t> bytes;
    if (!read_bytes(w.p(), &bytes)) raise_error(DOMAIN_ERROR, MSG_DATA);
    // With no header the length is unknown. UINT32_MAX caps the output at the largest count an
    // int8 vector can hold.
    std::vector<uint8_t> out = decompress_any(-la.library, bytes.data(), bytes.size(), size_t(UINT32_MAX));
    return int8_vector(out.data(), out.size());
  }
  // Library 0: the header says.
  std::vector<uint8_t> header, data;
  // 219⌶ decompression expects the two items 219⌶ compression produced: a header vector and a data
  // vector.
  if (two_items) {
    if (!is_array(w.p()) || kind_of(w.p()) != KIND_NESTED || rank_of(w.p()) > 1 || count_of(w.p()) != 2)
      raise_error(DOMAIN_ERROR, MSG_RIGHT);
    Addr h = slots_of(w.p())[0], d = slots_of(w.p())[1];
    if (!is_pocket_ref(h) || !is_pocket_ref(d)) raise_error(DOMAIN_ERROR, MSG_RIGHT);
    if (!read_bytes(pk(h), &header)) raise_error(DOMAIN_ERROR, MSG_DATA);
    if (!read_bytes(pk(slots_of(w.p())[1]), &data)) raise_error(DOMAIN_ERROR, MSG_DATA);
    if (header.size() < 4) raise_error(DOMAIN_ERROR, MSG_DATA);
    Header hd = read_header(header.data(), header.size());
    // Both items were copied into std::vectors, so the data address stays valid across workspace
    // allocation.
    return decompress_with_header(hd, [&] { return data.data(); }, data.size());
  }
  // 2194⌶ int8 input is read in place; other numeric vectors are copied first.
  if (is_array(w.p()) && kind_of(w.p()) == KIND_SIMPLE && eltype_of(w.p()) == int8 && rank_of(w.p()) == 1)
    return decompress_in_place(w);
  if (!read_bytes(w.p(), &data)) raise_error(DOMAIN_ERROR, MSG_DATA);
  if (data.size() < 4) raise_error(DOMAIN_ERROR, MSG_DATA);
  Header hd = read_header(data.data(), data.size());
  return decompress_with_header(hd, [&] { return data.data() + HEADER_BYTES; }, data.size() - HEADER_BYTES);
}

// 219⌶ keeps the header as a separate item; 2194⌶ embeds it in the data.
Pocket* compress_219(Pocket* a, Pocket* w) { return service(a, w, true); }
Pocket* compress_2194(Pocket* a, Pocket* w) { return service(a, w, false); }

void compress_register() {
  ibeam_set(219, IBV_DYADIC, compress_219);
  ibeam_set(2194, IBV_DYADIC, compress_2194);
  ibeam_set(220, IBV_DYADIC, serialise_220);
}
