#include "wsfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "aplfun.h"
#include "error.h"
#include "memory1.h"
#include "memory3.h"
#include "pockutil.h"
#include "quadmap.h"
#include "scan.h"
#include "space.h"
#include "stack.h"
#include "startup.h"
#include "symbol.h"
#include "sysvar.h"
#include "wscheck.h"

// ================================================================ messages

static const char* const ws_texts[41] = {
    "Cannot perform operation with windows open.",
    "Cannot perform operation with variables shared.",
    "Cannot perform operation with connection to external object in session namespace.",
    "Cannot perform operation from within session namespace.",
    "Cannot perform operation with session namespace in the state indicator.",
    "Cannot perform operation with OLE clients attached.",
    "Cannot perform operation with threads running.",
    "Cannot perform operation with mapped files present.",
    "Cannot perform operation when # is referenced by session namespace.",
    "Cannot perform operation when session namespace is referenced by #.",
    "Cannot perform operation with calls to or from external functions or certain callbacks.",
    "Cannot perform operation with pendent compiled functions.",
    "Cannot perform operation with external workspace.",
    "Can't save over non-workspace.",
    "You would overwrite a file which is not a WS or a SESSION.",
    "Can't save - file could not be created.",
    "Can't save - limit of open files already reached",
    "Can't save - write failed (disk full?).",
    "ws not found.",
    " is not a ws.",
    "ws too large.",
    "Can't load with connection to shared or external variable in session object.",
    "insufficient resources.",
    "this WS requires a later version of the interpreter.",
    "cannot load conference edition workspaces.",
    "Only workspaces saved with version 10.1 or greater\ncan be loaded into Velmor APL/W",
    "Only aplcores/dumps from the same architecture can be loaded.",
    "Can't load this old a CLASSIC workspace into a UNICODE interpreter\n)LOAD and )SAVE the workspace "
    "with a version 7.0 or later interpreter.",
    "Can't load this old a 32bit workspace into a 64bit interpreter\n)LOAD and )SAVE the workspace with "
    "a version 7.0 or later interpreter.",
    "Can't save whilst ⎕DM contains references to session namespace",
    "Can't load this old a workspace\n)LOAD and )SAVE the workspace with a version 6.2 or 6.3 "
    "interpreter.",
    "Can't load this workspace it has an SI with very old pendent code.\n)COPY the workspace instead.",
    "In post-mortem mode workspace must be compatible with APL version.\n",
    "Cannot attempt to load a new workspace over a post-mortem workspace.\n",
    "Workspace cannot be saved in post-mortem mode.\n",
    "External workspace must not already exist.\n",
    "This pre-version 7 workspace has the wrong byte order for this machine\n)LOAD and )SAVE the "
    "workspace on an appropriate machine.",
    "Workspace cannot be loaded",
    "not found",
    "not copied",
    "Cannot load workspaces that are earlier than version 11.0",
};

const char* ws_message(int code) {
  int e = ws_entry(code);
  return e >= 0 && e < 41 ? ws_texts[e] : "";
}

// ================================================================ layout

static void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
static void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
static void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
static uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
static uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
static uint64_t get64(const uint8_t* p) { return uint64_t(get32(p)) | uint64_t(get32(p + 4)) << 32; }

// Bytes 4-7 describe the saving system: this edition, word size, byte order.
static const uint8_t machine_bytes[4] = {0x0F, 0x00, 0x32, 0x94};

void ws_header(uint8_t out[WS_HEADER_BYTES], uint8_t kind, Addr base, uint64_t image_bytes, uint32_t w32,
               uint32_t w36) {
  out[0] = WS_ID_BYTE;
  out[1] = kind;
  out[2] = WS_VERSION >> 8;
  out[3] = WS_VERSION & 0xFF;
  std::memcpy(out + 4, machine_bytes, 4);
  put64(out + 8, base);
  put64(out + 16, image_bytes);
  put64(out + 24, WS_ROOT_BYTES);
  put32(out + 32, w32);
  put32(out + 36, w36);
}

void ws_section_header(uint8_t out[WS_SECTION_BYTES], uint16_t number, uint16_t id, uint64_t root_bytes,
                       uint64_t bytes, uint64_t base) {
  put32(out, WS_SECTION_TAG);
  put16(out + 4, number);
  put16(out + 6, id);
  put64(out + 8, root_bytes);
  put64(out + 16, bytes);
  put64(out + 24, base);
}

// Four independent lanes of multiply-xor over 8-byte words, then the tail:
// fast enough that the check costs little next to the disk.
uint64_t ws_hash(const void* data, size_t n, uint64_t h) {
  constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t l[4] = {h, h ^ 0x1234567, h + K, h * 3 + 1};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (int j = 0; j < 4; j++) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * j, 8);
      l[j] = (l[j] ^ w) * K;
      l[j] ^= l[j] >> 31;
    }
  }
  uint64_t r = h ^ n;
  for (int j = 0; j < 4; j++) r = ((r ^ l[j]) * K) ^ (r >> 29);
  for (; i < n; i++) r = ((r ^ p[i]) * K) ^ (r >> 31);
  return r;
}

// ================================================================ saving

static bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t k = ::write(fd, p, n > (1u << 30) ? (1u << 30) : n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      if (k == 0) errno = ENOSPC;
      return false;
    }
    p += k;
    n -= size_t(k);
  }
  return true;
}

// Whether an existing file may be replaced: only a workspace or session file.
static int check_existing(const std::string& path, mode_t* mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISREG(st.st_mode)) return ws_code(WSE_OVERWRITE_NON_WS);
  *mode = st.st_mode & 07777;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ws_code(WSE_OVERWRITE_NON_WS);
  uint8_t b[2] = {0, 0};
  ssize_t n = ::read(fd, b, 2);
  ::close(fd);
  if (n != 2 || b[0] != WS_ID_BYTE || !(b[1] == 3 || b[1] == 4 || b[1] == 7))
    return ws_code(WSE_OVERWRITE_NON_WS);
  return 0;
}

int ws_save(const std::string& path_in) {
  // Mapped arrays live outside the heap: an image cannot hold them.
  if (quadmap_count()) return ws_code(WSE_MAPPED_FILES);
  std::string path = path_in;
  mode_t mode = 0;
  // A link to a workspace replaces the file it names, not the link.
  if (char* real = ::realpath(path_in.c_str(), nullptr)) {
    path = real;
    std::free(real);
  }
  if (int c = check_existing(path, &mode)) return c;
  if (!mode) {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string tmp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".velmor-save-XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back(0);
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return ws_code(errno == EMFILE || errno == ENFILE ? WSE_FILE_LIMIT : WSE_CANT_CREATE);
  ::fchmod(fd, mode);

  compact(0);
  if (startup_flags.DFLAGS & (256 | 512)) ws_verify(0);
  Heap* h = &heaps[HEAP_MAIN];
  uint64_t image = uint64_t(h->top - h->base) + 4;   // the end word included
  uint8_t head[WS_HEADER_BYTES], stack[WS_SECTION_BYTES], check[WS_SECTION_BYTES + 8];
  ws_header(head, WS_KIND_WS, h->base, image, root_record->slot[RS_SI], 0);
  ws_section_header(stack, WS_SECTION_STACK, 0, 0, 0, 0);
  uint64_t hash = ws_hash(head, sizeof head, WS_HASH_SEED);
  hash = ws_hash(root_record, WS_ROOT_BYTES, hash);
  hash = ws_hash(pk(h->base), image, hash);
  hash = ws_hash(stack, sizeof stack, hash);
  ws_section_header(check, WS_SECTION_CHECK, 0, 0, 8, 0);
  hash = ws_hash(check, WS_SECTION_BYTES, hash);
  put64(check + WS_SECTION_BYTES, hash);

  bool ok = write_all(fd, head, sizeof head) && write_all(fd, root_record, WS_ROOT_BYTES) &&
            write_all(fd, pk(h->base), image) && write_all(fd, stack, sizeof stack) &&
            write_all(fd, check, sizeof check) && ::fsync(fd) == 0;
  int saved_errno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved_errno = errno;
  }
  if (ok && ::rename(tmpl.data(), path.c_str()) != 0) {
    ok = false;
    saved_errno = errno;
  }
  if (!ok) {
    ::unlink(tmpl.data());
    errno = saved_errno;
    return ws_code(WSE_WRITE_FAILED);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

// ================================================================ checking an image

namespace {

struct BadImage {};

// The image being checked: root record at data, then the heap image whose
// first byte was at old_base.
struct Checker {
  uint8_t* data;
  uint8_t* image;
  uint64_t n;          // image bytes without the end word
  Addr old_base;
  std::vector<uint32_t> at;      // offsets of pockets in use, ascending
  std::vector<uint32_t> found;   // references found to each
  uint8_t* block_lo;
  uint8_t* block_hi;
  Pocket* holder;                // the pocket whose slots are being walked
  Addr xt_list = 0;              // what root slot RS_EXTERNAL names (it lists symbols)
};

uint32_t target_bit(const Pocket* p);
uint32_t slot_targets(const Checker& c, uint32_t word);
bool layout_valid(Pocket* p, uint64_t bytes);

long find(const Checker& c, uint32_t off) {
  auto it = std::lower_bound(c.at.begin(), c.at.end(), off);
  if (it == c.at.end() || *it != off) return -1;
  return it - c.at.begin();
}

void check_slot(Addr* slot, void* ctx) {
  auto* c = static_cast<Checker*>(ctx);
  auto* s = reinterpret_cast<uint8_t*>(slot);
  if (s < c->block_lo || s + 4 > c->block_hi) throw BadImage{};
  Addr v = *slot;
  if (!is_pocket_ref(v)) return;
  if (v < c->old_base || uint64_t(v) - c->old_base >= c->n) throw BadImage{};
  long i = find(*c, v - c->old_base);
  if (i < 0) throw BadImage{};
  auto* target = reinterpret_cast<Pocket*>(c->image + (v - c->old_base));
  uint32_t word = uint32_t(reinterpret_cast<uint32_t*>(slot) - words(c->holder));
  if (!(slot_targets(*c, word) & target_bit(target))) throw BadImage{};
  c->found[size_t(i)]++;
}

bool array_valid(Pocket* p, uint32_t size) {
  uint32_t k = kind_of(p), r = rank_of(p), t = eltype_of(p);
  if (t >= ELTYPE_COUNT) return false;
  if ((k == KIND_NESTED) != (t == nested)) return false;
  if (size < 3 + r) return false;
  if (k == KIND_SIMPLE && (p->type & TW_SWEEP)) return false;
  try {
    uint32_t count = r ? element_count(r, shape_of(p)) : 1;
    return data_size(ElType(t), r, count) <= size;
  } catch (const AplError&) {
    return false;
  }
}

void check_blocks(Checker& c) {
  uint64_t off = 0;
  while (off < c.n) {
    int32_t l;
    std::memcpy(&l, c.image + off, 4);
    if (l == 0 || l == INT32_MIN) throw BadImage{};
    uint64_t size = uint64_t(l < 0 ? -int64_t(l) : l);
    if (off + 4 * size > c.n) throw BadImage{};
    if (l < 0) {
      if (size < 3) throw BadImage{};
      Pocket* p = reinterpret_cast<Pocket*>(c.image + off);
      uint32_t k = kind_of(p);
      if (k == KIND_ROOT) throw BadImage{};
      if ((k == KIND_SIMPLE || k == KIND_NESTED) && !array_valid(p, uint32_t(size))) throw BadImage{};
      c.at.push_back(uint32_t(off));
    }
    off += 4 * size;
  }
  uint32_t end;
  std::memcpy(&end, c.image + c.n, 4);
  if (end != 0) throw BadImage{};
}

// ---------------------------------------------------------------- what a slot may point to
//
// Code that follows a reference takes the pocket it finds as the kind that
// the slot holds: a variable's value as an array, a namespace's tree as a
// symbol, a function's line table as a line table. A file can put any pocket
// in any slot, so every slot is checked against the kinds of pocket it may
// name, by the kind of its holder and its place there. Slots of the frames
// of the state indicator name values of many kinds; the executor's own check
// of a loaded state indicator reads those.

enum TargetBit : uint32_t {
  TB_ARRAY = 1u << 0,       // simple or nested array
  TB_SYMBOL = 1u << 1,      // a name
  TB_CONSTANT = 1u << 2,    // an interned constant
  TB_PTRLIST = 1u << 3,     // a pointer list (name lists, the constants' list)
  TB_TRADFN = 1u << 4,      // a traditional function or operator
  TB_SYMTAB = 1u << 5,      // the symbol table record
  TB_NSBODY = 1u << 6,
  TB_NSREF = 1u << 7,
  TB_DFN = 1u << 8,         // a dfn value, or a dfn's call frame
  TB_LOCALS = 1u << 9,      // a localisation frame
  TB_FRAME = 1u << 10,      // any other frame or record of the frame layout
  TB_DERIVED = 1u << 11,    // a derived function or train
  TB_LINES = 1u << 12,      // a function's line table
  TB_OTHER = 1u << 13,      // kinds nothing refers to
  TB_NONE = 0,
  TB_ANY = ~0u,
  TB_FUNCTION = TB_TRADFN | TB_DERIVED | TB_DFN,
  TB_VALUE = TB_ARRAY | TB_NSREF | TB_FUNCTION,   // what a name or an operand holds
  TB_SI = TB_DFN | TB_LOCALS | TB_FRAME,          // what the state indicator links
};

uint32_t target_bit(const Pocket* p) {
  switch (kind_of(p)) {
    case KIND_SIMPLE: case KIND_NESTED: return TB_ARRAY;
    case KIND_SYMBOL: return sym_is_constant(p) ? TB_CONSTANT : TB_SYMBOL;
    case KIND_PTRLIST: return TB_PTRLIST;
    case KIND_REC3: return TB_TRADFN;
    case KIND_REC4: return TB_SYMTAB;
    case KIND_OPT3: return TB_DERIVED;
    case KIND_PLAIN14: return TB_LINES;
    case KIND_OBJECT:
      switch (frame_tag_of(p)) {
        case NS_BODY_TAG: return TB_NSBODY;
        case NS_REF_TAG: return TB_NSREF;
        case FR_DFN: return TB_DFN;
        case LOCAL_FRAME_TYPE: return TB_LOCALS;
        default: return TB_FRAME;
      }
    default: return TB_OTHER;
  }
}

// What the value of a symbol may be, by its name class.
uint32_t symbol_value_targets(const Pocket* s) {
  if (sym_is_constant(s)) return TB_ARRAY;
  switch (sym_class(s)) {
    case NC_LABEL: case NC_VARIABLE: case NC_SYSTEM: return TB_ARRAY;
    case NC_FUNCTION: case NC_OPERATOR: return TB_FUNCTION;
    case NC_NAMESPACE: return TB_NSREF | TB_NSBODY;
    case NC_ALIAS: return TB_SYMBOL;
    default: return TB_VALUE;
  }
}

uint32_t root_slot_targets(uint32_t i) {
  switch (i) {
    case RS_SYMTAB: return TB_SYMTAB;
    case RS_SYSVAR_DESC: case RS_CONSTANTS: return TB_PTRLIST;
    case RS_SV_SESSION: case RS_SV_WORKSPACE: case RS_SV_NAMESPACE: case RS_INT_CACHE: case RS_ZERO: case RS_ONE:
    case RS_EMPTY_NUM: case RS_EMPTY_CHAR: case RS_EVENT: case RS_HASHED: case RS_EXTERNAL:
      return TB_ARRAY;
    case RS_ROOT_NS: return TB_NSBODY;
    case RS_SI: return TB_SI;
    case RS_NULL: case RS_SESSION_NS: return TB_NSREF;
    default: return TB_ANY;   // the executor's registers, dropped on loading; slots nobody reads
  }
}

// The targets of slot `word` (a word index) of c.holder.
uint32_t slot_targets(const Checker& c, uint32_t word) {
  Pocket* h = c.holder;
  switch (kind_of(h)) {
    case KIND_ROOT: return root_slot_targets(word - 3);
    case KIND_SYMBOL:
      switch (word) {
        case SYM_LEFT: case SYM_RIGHT: return sym_is_constant(h) ? TB_CONSTANT : TB_SYMBOL;
        case SYM_VALUE: return symbol_value_targets(h);
        default: return TB_NSBODY;   // the owner
      }
    case KIND_PTRLIST: return TB_SYMBOL | TB_CONSTANT | TB_ARRAY;
    case KIND_REC3:
      switch (word) {
        case FN_NAME: return TB_SYMBOL;
        case FN_TOKENS: case FN_FIXTIME: case FN_AUTHOR: return TB_ARRAY;
        case FN_NAMES: return TB_PTRLIST;
        case FN_LINES: return TB_LINES;
        case FN_TEMPLATE: return TB_LOCALS;
        default: return TB_NONE;
      }
    case KIND_REC4: return word == 3 ? TB_NSBODY : word == 4 ? TB_CONSTANT : TB_NONE;
    case KIND_OPT3: return word == 4 ? TB_FUNCTION : TB_VALUE | TB_NSBODY;
    case KIND_NESTED:
      // ⎕XT's bindings list each bound name's symbol.
      return TB_ARRAY | TB_NSREF |
             (is_pocket_ref(c.xt_list) && reinterpret_cast<uint8_t*>(h) == c.image + (c.xt_list - c.old_base) ? TB_SYMBOL : TB_NONE);
    case KIND_OBJECT: {
      uint32_t tag = frame_tag_of(h);
      if (tag == NS_REF_TAG) return TB_NSBODY;
      if (tag == NS_BODY_TAG) {
        if (word == 3) return TB_NSBODY;   // the parent
        switch (word - 5) {
          case NSS_TREE: case NSS_NAME: return TB_SYMBOL;
          case NSS_BLOCK: case NSS_DF: return TB_ARRAY;
          case NSS_REF: return TB_NSREF;
          default: return TB_NONE;
        }
      }
      if (word == 3) return TB_SI;         // the frame below
      if (tag == LOCAL_FRAME_TYPE)         // entries: the symbol, the value saved (or to give)
        return (word - LF_ENTRIES) % 3 == 0 ? TB_SYMBOL : TB_VALUE | TB_NSBODY | TB_FRAME;
      if (tag == FR_DFN) return word == 5 ? TB_ARRAY : word == 6 ? TB_PTRLIST : TB_ANY;
      return TB_ANY;
    }
    default: return TB_ANY;
  }
}

// The fixed layouts that code reads without looking at the counts.
bool layout_valid(Pocket* p, uint64_t bytes) {
  if (kind_of(p) != KIND_OBJECT) return true;
  uint64_t w = bytes / 4;
  switch (frame_tag_of(p)) {
    case NS_BODY_TAG: return words(p)[4] == NS_SLOTS && w >= 5 + NS_SLOTS + NS_PLAIN;
    case NS_REF_TAG: return words(p)[4] == 0;
    default: return true;
  }
}

void walk_checked(Checker& c, Pocket* p, uint64_t bytes) {
  if (!layout_valid(p, bytes)) throw BadImage{};
  c.holder = p;
  c.block_lo = reinterpret_cast<uint8_t*>(p) + 12;
  c.block_hi = reinterpret_cast<uint8_t*>(p) + bytes;
  walk_pocket(p, check_slot, &c, true);
}

// ---------------------------------------------------------------- token strings
//
// The executor reads a function's tokens without checking them: a name
// token's index, a link between control keywords, a statement length are
// used as they stand. A file could hold any bytes there, so every token
// string that a function or a dfn runs from is read through here first: it
// must split into tokens from its end back to its start, every index must
// name an entry of its name list, every link and distance must stay inside
// it, and every line of a function must begin with a line marker at a token
// boundary.

// The pocket that an image slot (already checked) refers to.
Pocket* in_image(const Checker& c, Addr v) { return reinterpret_cast<Pocket*>(c.image + (v - c.old_base)); }

uint32_t block_words(const Pocket* p) { return uint32_t(-p->len); }

// A name list: a pointer list whose count fits its block, of symbols only.
bool names_valid(const Checker& c, Pocket* names, uint32_t* count) {
  if (kind_of(names) != KIND_PTRLIST) return false;
  uint32_t n = namelist_count(names);
  if (3 + uint64_t(n) > block_words(names)) return false;
  for (uint32_t i = 0; i < n; i++) {
    Addr e = words(names)[3 + i];
    if (!is_pocket_ref(e) || kind_of(in_image(c, e)) != KIND_SYMBOL) return false;
  }
  *count = n;
  return true;
}

// The token bytes of a token string (a simple one-byte vector with its
// prefix); null when it is none.
const uint8_t* token_bytes(Pocket* t, uint32_t* length) {
  if (kind_of(t) != KIND_SIMPLE || rank_of(t) != 1 || eltype_desc[eltype_of(t)].bytes != 1 ||
      eltype_of(t) == boolean || count_of(t) < TOKSTR_PREFIX)
    return nullptr;
  *length = count_of(t) - TOKSTR_PREFIX;
  return static_cast<const uint8_t*>(data_of(t)) + TOKSTR_PREFIX;
}

// Splits t[0, len) into tokens from the end, checking each; boundary[i] is
// set where a token starts.
bool tokens_valid(const uint8_t* t, uint32_t len, uint32_t names, std::vector<bool>* boundary) {
  boundary->assign(size_t(len) + 1, false);
  (*boundary)[len] = true;
  std::vector<uint32_t> markers;   // end positions of dfn markers and control keywords
  for (uint32_t pos = len; pos > 0;) {
    uint32_t s = token_start_before(t, pos);
    if (s == ~0u || s >= pos) return false;
    uint8_t code = t[pos - 1];
    uint32_t two = pos >= 3 ? uint32_t(t[pos - 3]) << 8 | t[pos - 2] : 0;
    switch (code >= TK_NAME ? uint8_t(TK_NAME) : code) {
      case TK_NAME:
        if (uint32_t(code - TK_NAME) >= names) return false;
        break;
      case TK_EXT:
        if ((t[s] >= TK_NAME || t[s] == TK_ITEM || t[s] == TK_STRAND) && two >= names) return false;
        break;
      case TK_ITEM: case TK_STRAND:
        if (t[pos - 2] >= names) return false;
        break;
      case TK_COMMENT: case TK_UNSCANNABLE:
        if (two >= names) return false;
        break;
      case TK_QVAR:
        if (t[pos - 2] > SV_DMX) return false;
        break;
      case TK_IDIOM:
        if (t[pos - 2] >= IDIOM_COUNT || t[pos - 3] > s) return false;
        break;
      case TK_NSDOT:
        if (two > s) return false;
        break;
      case TK_DIAMOND:
        if ((uint32_t(t[pos - 2]) << 8 | t[pos - 3]) > s) return false;
        break;
      case TK_DFN:
        markers.push_back(pos);
        break;
      default:
        break;
    }
    (*boundary)[s] = true;
    pos = s;
  }
  // A control keyword [level][hi][lo][s][111] links to the end of its
  // partner's marker, or to nothing (0). Dfn markers are linked again below.
  for (uint32_t end : markers) {
    uint32_t link = uint32_t(t[end - 4]) << 8 | t[end - 3];
    uint8_t sub = t[end - 2];
    if (sub >= DFN_OPEN && sub <= DFN_LINE) continue;
    if (link && (link < 5 || link > len || !(*boundary)[link] || t[link - 1] != TK_DFN)) return false;
  }
  return true;
}

// Every constant token (an item or a strand member) names an interned
// constant that holds an array: the executor takes its value as it stands.
// `value_of` gives the array of an entry's value, null when there is none.
template <class ValueOf>
bool constants_valid(const uint8_t* t, uint32_t len, const std::vector<bool>& boundary, ValueOf value_of) {
  for (uint32_t s = 0, e = 1; e <= len; e++) {
    if (!boundary[e]) continue;
    uint8_t code = t[e - 1];
    long index = -1;
    if (code == TK_ITEM || code == TK_STRAND) index = t[e - 2];
    else if (code == TK_EXT && (t[s] == TK_ITEM || t[s] == TK_STRAND)) index = long(t[e - 3]) << 8 | t[e - 2];
    if (index >= 0) {
      Pocket* v = value_of(uint32_t(index));
      if (!v || !is_array(v)) return false;
    }
    s = e;
  }
  return true;
}

// The links between dfn markers are made again from the markers themselves,
// as fixing makes them: a marker that pairs with none links to nothing. The
// string's structure has been checked, so the linker meets only tokens.
void relink_dfns(uint8_t* t, uint32_t len, const std::vector<bool>& boundary, Pocket* tokstr) {
  for (uint32_t e = 5; e <= len; e++)
    if (boundary[e] && t[e - 1] == TK_DFN && t[e - 2] >= DFN_OPEN && t[e - 2] <= DFN_LINE) t[e - 4] = t[e - 3] = 0;
  if (aplfun_link_dfns) aplfun_link_dfns(tokstr);
}

// The dfn marker ending at `end`: its sub-code, or 0 when none ends there.
uint8_t marker_code_at_end(const uint8_t* t, uint32_t len, const std::vector<bool>& boundary, uint32_t end) {
  if (end < 5 || end > len || !boundary[end] || t[end - 1] != TK_DFN) return 0;
  return t[end - 2];
}

// The value of entry i of an image's name list when it is an interned
// constant holding a pocket, else null.
auto image_constant(const Checker& c, Addr names) {
  return [&c, names](uint32_t i) -> Pocket* {
    Pocket* s = in_image(c, words(in_image(c, names))[3 + i]);
    Addr v = sym_value(s);
    return sym_is_constant(s) && is_pocket_ref(v) ? in_image(c, v) : nullptr;
  };
}

// A traditional function: its token string, name list and line table agree.
bool function_valid(const Checker& c, Pocket* fn) {
  if (block_words(fn) < FN_WORDS) return false;
  Addr ta = words(fn)[FN_TOKENS], na = words(fn)[FN_NAMES], la = words(fn)[FN_LINES];
  if (!is_pocket_ref(ta) || !is_pocket_ref(na) || !is_pocket_ref(la) || !is_pocket_ref(words(fn)[FN_NAME]))
    return false;
  uint32_t names = 0, len = 0;
  if (!names_valid(c, in_image(c, na), &names)) return false;
  const uint8_t* t = token_bytes(in_image(c, ta), &len);
  if (!t || len > APLFUN_MAX_BODY) return false;
  std::vector<bool> boundary;
  if (!tokens_valid(t, len, names, &boundary) || !constants_valid(t, len, boundary, image_constant(c, na)))
    return false;
  relink_dfns(const_cast<uint8_t*>(t), len, boundary, in_image(c, ta));
  Pocket* lines = in_image(c, la);
  uint32_t n = words(fn)[FN_COUNT];
  if (kind_of(lines) != KIND_PLAIN14 || n == 0 || n > APLFUN_MAX_LINES || words(lines)[3] != n ||
      uint64_t(aplfun_line_info_word(n)) + n > block_words(lines))
    return false;
  const uint8_t* starts = reinterpret_cast<const uint8_t*>(words(lines) + 4);
  uint32_t before = 0;
  for (uint32_t i = 0; i <= n; i++) {
    uint32_t at = uint32_t(starts[2 * i]) | uint32_t(starts[2 * i + 1]) << 8;
    if (i == 0 ? at != 0 : at < before) return false;
    if (i == n ? at != len : (at >= len || !boundary[at] || t[at] != TK_LINE)) return false;
    before = at;
  }
  return true;
}

// A dfn value: its range lies inside a sound token string.
bool dfn_valid(const Checker& c, Pocket* d) {
  if (frame_slot_count(d) < 2 || 5ull + frame_slot_count(d) + 2 > block_words(d)) return false;
  Addr ta = frame_slots(d)[0], na = frame_slots(d)[1];
  if (!is_pocket_ref(ta) || !is_pocket_ref(na)) return false;
  uint32_t names = 0, len = 0;
  if (!names_valid(c, in_image(c, na), &names)) return false;
  const uint8_t* t = token_bytes(in_image(c, ta), &len);
  if (!t || len > 0xFFFF) return false;
  std::vector<bool> boundary;
  if (!tokens_valid(t, len, names, &boundary) || !constants_valid(t, len, boundary, image_constant(c, na)))
    return false;
  relink_dfns(const_cast<uint8_t*>(t), len, boundary, in_image(c, ta));
  // Its braces: a { ending at the body's start, paired with the } that
  // starts at the body's end.
  uint32_t open_end = frame_plain(d)[0], close_start = frame_plain(d)[1];
  if (open_end > close_start || close_start + 5 > len || !boundary[close_start]) return false;
  if (marker_code_at_end(t, len, boundary, open_end) != DFN_OPEN) return false;
  uint32_t close_end = close_start + 5;
  uint8_t close = marker_code_at_end(t, len, boundary, close_end);
  if (close != DFN_CLOSE && close != DFN_CLOSE_MONADIC && close != DFN_CLOSE_DYADIC) return false;
  return (uint32_t(t[close_end - 4]) << 8 | t[close_end - 3]) == open_end;
}

// The permanent pockets that code uses without looking: their kinds and
// shapes must be what a clear workspace gives them.
bool permanent_valid(Checker& c, int slot, bool vector, bool character) {
  Addr v = reinterpret_cast<Addr*>(c.data + 12)[slot];
  if (!is_pocket_ref(v)) return false;
  Pocket* p = reinterpret_cast<Pocket*>(c.image + (v - c.old_base));
  if (kind_of(p) != KIND_SIMPLE || rank_of(p) != (vector ? 1u : 0u)) return false;
  if (vector && shape_of(p)[0] != 0) return false;
  bool ch = (eltype_desc[eltype_of(p)].flags & EF_CHAR) != 0;
  return ch == character;
}

}  // namespace

// ---------------------------------------------------------------- a loaded state indicator

bool (*ws_si_check)() = nullptr;

bool ws_token_string_check(Pocket* tokstr, Pocket* names, std::vector<bool>* boundary, uint32_t* length) {
  if (!tokstr || !names || kind_of(names) != KIND_PTRLIST) return false;
  uint32_t n = namelist_count(names);
  if (3 + uint64_t(n) > block_words(names)) return false;
  for (uint32_t i = 0; i < n; i++) {
    Addr e = words(names)[3 + i];
    if (!is_pocket_ref(e) || kind_of(pk(e)) != KIND_SYMBOL) return false;
  }
  const uint8_t* t = token_bytes(tokstr, length);
  return t && tokens_valid(t, *length, n, boundary) && constants_valid(t, *length, *boundary, [names](uint32_t i) {
           Pocket* s = pk(words(names)[3 + i]);
           Addr v = sym_value(s);
           return sym_is_constant(s) && is_pocket_ref(v) ? pk(v) : nullptr;
         });
}

// Checks the root record at `root` and the image at `image` (IMAGE_SLACK
// zero bytes after it) and recounts references.
static int check_image(WsImage& img, uint8_t* root, uint8_t* image) {
  Checker c;
  c.data = root;
  c.image = image;
  c.n = img.image_bytes - 4;
  c.old_base = img.old_base;
  try {
    check_blocks(c);
    if (c.at.empty()) throw BadImage{};
    c.found.assign(c.at.size(), 0);
    auto* root = reinterpret_cast<Pocket*>(c.data);
    if (root->len != -int32_t(WS_ROOT_BYTES / 4) || kind_of(root) != KIND_ROOT) throw BadImage{};
    c.xt_list = reinterpret_cast<Addr*>(c.data + 12)[RS_EXTERNAL];
    walk_checked(c, root, WS_ROOT_BYTES);
    for (size_t i = 0; i < c.at.size(); i++) {
      Pocket* p = reinterpret_cast<Pocket*>(c.image + c.at[i]);
      walk_checked(c, p, 4ull * uint32_t(-p->len));
    }
    // With every reference known to name a pocket, the code that runs.
    for (size_t i = 0; i < c.at.size(); i++) {
      Pocket* p = reinterpret_cast<Pocket*>(c.image + c.at[i]);
      if (aplfun_is(p) && !function_valid(c, p)) throw BadImage{};
      if (kind_of(p) == KIND_OBJECT && frame_tag_of(p) == FR_DFN && !dfn_valid(c, p)) throw BadImage{};
    }
    Addr* slots = reinterpret_cast<Addr*>(c.data + 12);
    for (int s : {RS_SYMTAB, RS_ROOT_NS, RS_SV_SESSION, RS_SV_WORKSPACE, RS_SV_NAMESPACE, RS_SYSVAR_DESC})
      if (!is_pocket_ref(slots[s])) throw BadImage{};
    if (img.kind == WS_KIND_WS &&
        (!permanent_valid(c, RS_ZERO, false, false) || !permanent_valid(c, RS_ONE, false, false) ||
         !permanent_valid(c, RS_EMPTY_NUM, true, false) || !permanent_valid(c, RS_EMPTY_CHAR, true, true)))
      throw BadImage{};
  } catch (const BadImage&) {
    return ws_code(WSE_NOT_A_WS);
  }
  // Every count becomes the number of references that hold the pocket:
  // references that only the saving process's own roots held are gone.
  for (size_t i = 0; i < c.at.size(); i++)
    reinterpret_cast<Pocket*>(c.image + c.at[i])->refc = c.found[i];
  return 0;
}

// ================================================================ reading

// A source of file bytes: a descriptor or memory.
struct Source {
  int fd = -1;
  const uint8_t* mem = nullptr;
  size_t size = 0, at = 0;

  bool read(void* out, size_t n) {
    if (mem) {
      if (size - at < n) return false;
      std::memcpy(out, mem + at, n);
      at += n;
      return true;
    }
    char* p = static_cast<char*>(out);
    while (n) {
      ssize_t k = ::read(fd, p, n > (1u << 30) ? (1u << 30) : n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }
  bool at_end() {
    if (mem) return at == size;
    char b;
    ssize_t k;
    do k = ::read(fd, &b, 1);
    while (k < 0 && errno == EINTR);
    return k == 0;
  }
};

constexpr size_t IMAGE_SLACK = 256;   // zeros after the image: walkers of a damaged block read no further

// The rest of a file after its header: the root record into `root`, the
// image (end word included) into `image`, which has room for IMAGE_SLACK
// bytes more, then the sections and the check word; then the image's
// structure.
static int read_body(Source& src, const uint8_t* h, uint8_t* root, uint8_t* image, WsImage& img) {
  uint64_t n = img.image_bytes;
  std::memset(image + n, 0, IMAGE_SLACK);
  if (!src.read(root, WS_ROOT_BYTES) || !src.read(image, n)) return ws_code(WSE_NOT_A_WS);
  if (img.kind != WS_KIND_DUMP) {
    uint64_t hash = ws_hash(h, WS_HEADER_BYTES, WS_HASH_SEED);
    hash = ws_hash(root, WS_ROOT_BYTES, hash);
    hash = ws_hash(image, n, hash);
    // The thread stacks, then the check section and nothing after it.
    for (;;) {
      uint8_t s[WS_SECTION_BYTES + 8];
      if (!src.read(s, WS_SECTION_BYTES) || get32(s) != WS_SECTION_TAG) return ws_code(WSE_NOT_A_WS);
      uint16_t number = get16(s + 4);
      uint64_t size = get64(s + 16);
      if (number == WS_SECTION_CHECK) {
        if (size != 8) return ws_code(WSE_NOT_A_WS);
        hash = ws_hash(s, WS_SECTION_BYTES, hash);
        if (!src.read(s + WS_SECTION_BYTES, 8) || get64(s + WS_SECTION_BYTES) != hash || !src.at_end())
          return ws_code(WSE_NOT_A_WS);
        break;
      }
      // The state indicator lives in the heap: thread stacks are empty.
      if (number != WS_SECTION_STACK || size != 0) return ws_code(WSE_NOT_A_WS);
      hash = ws_hash(s, WS_SECTION_BYTES, hash);
    }
    if (get32(h + 32) != reinterpret_cast<Addr*>(root + 12)[RS_SI]) return ws_code(WSE_NOT_A_WS);
  }
  return check_image(img, root, image);
}

// Reads and checks the header. For the main heap the body is left in the
// file until ws_install reads it into the heap; for the copy heap it is read
// and checked into host memory now.
static int read_image(Source& src, WsTarget target, uint64_t file_size, WsImage& img) {
  uint8_t* h = img.header;
  if (!src.read(h, 2) || h[0] != WS_ID_BYTE) return ws_code(WSE_NOT_A_WS);
  uint8_t kind = h[1];
  bool fits = kind == WS_KIND_WS || (target == WT_COPY && (kind == WS_KIND_SESSION || kind == WS_KIND_DUMP));
  if (!fits) return ws_code(WSE_NOT_A_WS);
  if (!src.read(h + 2, WS_HEADER_BYTES - 2)) return ws_code(WSE_NOT_A_WS);
  uint16_t v = uint16_t(h[2] << 8 | h[3]);
  if (v < 0x0B00) return ws_code(WSE_TOO_OLD);
  if (v > WS_VERSION) return ws_code(h[2] == 'c' ? WSE_CONFERENCE : WSE_LATER_VERSION);
  if (v < WS_VERSION) return ws_code(WSE_CANNOT_LOAD);
  if (std::memcmp(h + 4, machine_bytes, 4) != 0) return ws_code(WSE_ARCHITECTURE);
  uint64_t base = get64(h + 8), image = get64(h + 16), root = get64(h + 24);
  // Each bound on its own, so that no sum of outside values can wrap.
  if (root != WS_ROOT_BYTES || image < 16 || image % 4 || base % VM_PAGE || base < VM_PAGE ||
      base >= (uint64_t(1) << 32) || image > (uint64_t(1) << 32) - base)
    return ws_code(WSE_NOT_A_WS);
  uint64_t region = target == WT_MAIN ? heap_region_words(&heaps[HEAP_MAIN]) * 4 : arena_size;
  if (image + WS_LOAD_RESERVE > region) return ws_code(WSE_TOO_LARGE);
  if (file_size && WS_HEADER_BYTES + WS_ROOT_BYTES + image > file_size) return ws_code(WSE_NOT_A_WS);
  img.image_bytes = image;
  img.old_base = Addr(base);
  img.kind = kind;
  if (target == WT_MAIN) return 0;

  uint64_t bytes = WS_ROOT_BYTES + image + IMAGE_SLACK;
  uint8_t* buf = new (std::nothrow) uint8_t[bytes];
  if (!buf) return ws_code(WSE_RESOURCES);
  img.data.reset(buf);
  return read_body(src, h, buf, buf + WS_ROOT_BYTES, img);
}

int ws_read(const std::string& path, WsTarget target, WsImage& img) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ws_code(WSE_NOT_FOUND);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EISDIR;
    return ws_code(WSE_NOT_FOUND);
  }
  auto src = std::make_unique<Source>();
  src->fd = fd;
  int r = read_image(*src, target, uint64_t(st.st_size), img);
  img.saved = st.st_mtime;
  if (r) img.data.reset();
  if (!r && target == WT_MAIN) {
    img.body = std::shared_ptr<Source>(src.release(), [](Source* s) {
      ::close(s->fd);
      delete s;
    });
  } else {
    ::close(fd);
  }
  return r;
}

int ws_read_bytes(const uint8_t* bytes, size_t n, WsTarget target, WsImage& img) {
  auto src = std::make_shared<Source>();
  src->mem = bytes;
  src->size = n;
  int r = read_image(*src, target, n, img);
  if (r) img.data.reset();
  if (!r && target == WT_MAIN) img.body = src;
  return r;
}

// ================================================================ installing

// The state a running statement kept outside its frames: nothing of it can
// go on in another process.
static void registers_drop() {
  bool running = false;
  for (int s = RS_X_TOKSTR; s <= RS_X_RESULT; s++) {
    if (root_record->slot[s]) running = true;
    root_set(s, nullptr);
  }
  for (int i = 0; i < 16; i++) {
    if (root_record->plain[i]) running = true;
    root_record->plain[i] = 0;
  }
  if (!running) return;
  // Saved by a running statement: keep the state indicator only down from
  // its last suspension.
  Pocket* keep = nullptr;
  for (Pocket* f = si_top(); f; f = frame_next(f))
    if (frame_tag_of(f) == FR_TRADFN_SUSPENDED) {
      keep = f;
      break;
    }
  si_cut_back(keep);
}

int ws_install(WsImage& img) {
  if (local_roots) system_error(5, 1);
  if (!img.body) return ws_code(WSE_NOT_A_WS);
  std::shared_ptr<Source> src = std::move(img.body);
  for (int i = 0; i < TEMP_SLOTS; i++) temp_slots[i] = TempSlot{};
  // The image is a compacted heap: it is read where it will lie and checked
  // there. From here on the old workspace is gone, and a file that fails
  // leaves a clear one.
  Heap* h = &heaps[HEAP_MAIN];
  heap = h;
  uint64_t n = img.image_bytes - 4;
  std::memset(root_record->slot, 0, sizeof root_record->slot);
  h->top = h->sediment = h->rover = h->base;
  pk(h->base)->len = 0;
  heap_quick_clear();
  if (!heap_raise_top((img.image_bytes + IMAGE_SLACK) / 4, 0)) {
    clear_workspace();
    return ws_code(WSE_RESOURCES);
  }
  alignas(8) uint8_t root[WS_ROOT_BYTES];
  if (int r = read_body(*src, img.header, root, reinterpret_cast<uint8_t*>(pk(h->base)), img)) {
    clear_workspace();
    return r;
  }
  src.reset();
  h->top = Addr(h->base + n);
  pk(h->top)->len = 0;
  std::memcpy(root_record, root, WS_ROOT_BYTES);
  heap_relocate(h, img.old_base);
  heap_raise_top(0);

  // The state indicator is read as it stands from here on: frames that the
  // executor could not have made, or positions it could not have saved,
  // refuse the workspace before anything runs from them.
  if (ws_si_check && !ws_si_check()) {
    clear_workspace();
    return ws_code(WSE_CANNOT_LOAD);
  }
  registers_drop();
  // The small-integer cache is rebuilt rather than trusted.
  root_set(RS_INT_CACHE, nullptr);
  root_record->int_cache_lo = 0;
  root_record->int_cache_hi = -1;
  int_cache_ensure();
  constants_ensure();
  sysvar_blocks_loaded();
  ws_verify(1);
  return 0;
}

// ================================================================ the copy heap

struct CopyRelocation {
  Addr lo, hi;
  int64_t delta;
};

static void copy_relocate_slot(Addr* slot, void* ctx) {
  auto* r = static_cast<CopyRelocation*>(ctx);
  if (*slot >= r->lo && *slot < r->hi) *slot = Addr(*slot + r->delta);
}

int ws_copy_heap_open(WsImage& img, CopyHeap& ch) {
  uint64_t n = img.image_bytes;
  uint64_t bytes = (VM_PAGE + n + VM_PAGE - 1) / VM_PAGE * VM_PAGE;
  Addr region = vmem_reserve(bytes, 0);
  if (!region) return ws_code(WSE_RESOURCES);
  if (!vmem_commit(region, bytes)) {
    vmem_unreserve(region);
    return ws_code(WSE_RESOURCES);
  }
  // The root record goes just below the image (which stays page aligned, as
  // its arrays' data alignment needs) and becomes the heap's first block.
  ch.region = region;
  ch.bytes = bytes;
  ch.base = region + VM_PAGE;
  ch.root = ch.base - WS_ROOT_BYTES;
  ch.top = Addr(ch.base + n - 4);
  std::memcpy(pk(ch.root), img.data.get(), WS_ROOT_BYTES);
  std::memcpy(pk(ch.base), img.data.get() + WS_ROOT_BYTES, n);
  CopyRelocation r{img.old_base, Addr(img.old_base + (n - 4)), int64_t(ch.base) - int64_t(img.old_base)};
  img.data.reset();
  walk_pocket(pk(ch.root), copy_relocate_slot, &r);
  for (Addr a = ch.base; a < ch.top;) {
    int32_t l = pk(a)->len;
    if (l < 0) walk_pocket(pk(a), copy_relocate_slot, &r);
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
  // As a block the root record is a pointer list of its slots, held by
  // nobody; the heap is in use, so that the integrity check and the
  // collector see pockets of it that a routine holds while it reads them.
  Pocket* root = pk(ch.root);
  root->refc = 0;
  root->type = KIND_PTRLIST | uint32_t(RS_COUNT) << 4;
  Heap* h = &heaps[HEAP_COPY];
  h->base = ch.root;
  h->top = h->sediment = h->rover = ch.top;
  h->limit = ch.top + 4;
  h->committed = region + Addr(bytes);
  h->full = nullptr;
  h->in_use = true;
  return 0;
}

void ws_copy_heap_close(CopyHeap& ch) {
  if (!ch.region) return;
  heaps[HEAP_COPY] = Heap{};
  vmem_decommit(ch.region, ch.bytes);
  vmem_unreserve(ch.region);
  ch = CopyHeap{};
}

// ================================================================ names

static std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t to = s.find(sep, from);
    out.push_back(s.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) return out;
    from = to + 1;
  }
}

static std::vector<std::string> extensions() {
  return split(param_get("WSEXT").value_or(".vws:"), ':');
}

static bool is_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static bool has_extension(const std::string& name) {
  size_t dot = name.rfind('.');
  size_t sep = name.find_last_of("/\\");
  return dot != std::string::npos && dot > 0 && (sep == std::string::npos || dot > sep + 1);
}

std::string ws_with_extension(const std::string& name) {
  if (has_extension(name)) return name;
  return name + extensions()[0];
}

static std::vector<std::string> candidates(const std::string& name) {
  std::vector<std::string> dirs;
  if (name.find('/') != std::string::npos) {
    dirs.push_back("");
  } else {
    for (std::string d : split(param_get("WSPATH").value_or("."), ':')) {
      if (d.empty()) continue;
      if (d.back() != '/') d += '/';
      dirs.push_back(d);
    }
    if (dirs.empty()) dirs.push_back("./");
  }
  std::vector<std::string> out;
  for (const std::string& d : dirs)
    for (const std::string& e : extensions()) out.push_back(d + name + e);
  return out;
}

std::string ws_find(const std::string& name) {
  for (const std::string& c : candidates(name))
    if (is_file(c)) return c.compare(0, 2, "./") == 0 ? c.substr(2) : c;
  return "";
}

std::vector<std::string> ws_find_all(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& c : candidates(name)) {
    std::string p = c.compare(0, 2, "./") == 0 ? c.substr(2) : c;
    if (is_file(c) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::string ws_time_text(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
  return buf;
}
