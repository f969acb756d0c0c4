#include "externalise.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "stack.h"

// ================================================================ objects with a form

// A new reference to p.
static Pocket* ref(Pocket* p) {
  take_ref(p);
  return p;
}


Pocket* (*ext_object_record)(Pocket* obj) = nullptr;
Pocket* (*ext_object_made)(Pocket* record) = nullptr;

// In a prepared value, an object's record stands in a marker of its own.
constexpr uint32_t EXT_FORM = frame_tag(9, 12);   // slot 0: the record

static bool is_form(Pocket* p) { return (p->type & 0xFFFF) == EXT_FORM; }

// The array whose image is written for p: a marker's record, else p.
static Pocket* imaged(Pocket* p) { return is_form(p) ? pk(frame_slots(p)[0]) : p; }

// A marker for object o (borrowed), or null when it has no form.
static Pocket* form_of(Pocket* o) {
  if (is_array(o) || !ext_object_record) return nullptr;
  LocalRoot ro(o);
  LocalRoot rec(ext_object_record(ro.p()), true);
  if (!rec.p()) return nullptr;
  Pocket* m = object_new(EXT_FORM, 1, 0);
  frame_slots(m)[0] = addr_of(rec.give());
  return m;
}

Pocket* ext_prepare(Pocket* a_in) {
  LocalRoot a(a_in);
  if (Pocket* m = form_of(a.p())) return m;
  if (!is_array(a.p()) || eltype_of(a.p()) != nested) return ref(a.p());
  bool any = false;
  for (uint32_t i = 0, n = std::max(count_of(a.p()), 1u); i < n; i++) {
    Addr it = slots_of(a.p())[i];
    any = any || (is_pocket_ref(it) && !is_array(pk(it)));
  }
  if (!any) return ref(a.p());
  uint32_t n = std::max(count_of(a.p()), 1u);
  LocalRoot z(new_array(nested, rank_of(a.p()), count_of(a.p())), true);
  std::memcpy(shape_of(z.p()), shape_of(a.p()), 4 * size_t(rank_of(a.p())));
  for (uint32_t i = 0; i < n; i++) slots_of(z.p())[i] = 0;
  for (uint32_t i = 0; i < n; i++) {
    Addr it = slots_of(a.p())[i];
    Pocket* m = is_pocket_ref(it) ? form_of(pk(it)) : nullptr;
    if (!m) {
      if (!is_pocket_ref(it)) raise_error(DOMAIN_ERROR);
      m = ref(pk(slots_of(a.p())[i]));
    }
    slots_of(z.p())[i] = addr_of(m);
  }
  return z.give();
}

// ================================================================ sizes

// Words of an array pocket of this type, rank and count (header included),
// in 64 bits so that a hostile count cannot wrap.
static uint64_t pocket_words(ElType t, uint32_t rank, uint64_t count) {
  uint64_t bits = count << eltype_desc[t].log2bits;
  uint64_t data = (bits + 31) / 32;
  if (t == nested && count == 0) data = 1;   // the prototype's slot
  return 3 + rank + data;
}

// Bytes of the data that carry elements; the rest of the last word is padding.
static uint64_t data_bytes(ElType t, uint64_t count) {
  return ((count << eltype_desc[t].log2bits) + 7) / 8;
}

static bool externalisable(Pocket* p) {
  if (is_form(p)) return true;
  if (!is_array(p)) return false;
  ElType t = eltype_of(p);
  return t != rats && (kind_of(p) == KIND_NESTED) == (t == nested);
}

static uint32_t slot_count(Pocket* p) {
  uint32_t n = count_of(p);
  return n ? n : 1;
}

// ================================================================ writing

// The images in the order they are written: every array before its items.
// A depth-first walk finishes an array after all its items, so the reverse
// of the finishing order puts each array before everything it holds, which
// is what makes every item index point forward.
struct Plan {
  std::vector<Addr> order;
  std::unordered_map<Addr, uint32_t> index;
  uint64_t bytes = 0;
};

static uint64_t image_bytes(Pocket* p) {
  p = imaged(p);
  return 4 * (pocket_words(eltype_of(p), rank_of(p), count_of(p)) - 1);
}

static void plan_nested(Pocket* a, Plan* plan) {
  struct Step {
    Addr a;
    uint32_t next;
  };
  std::vector<Step> stack;
  std::vector<Addr> finished;
  auto enter = [&](Addr x) {
    Pocket* p = pk(x);
    if (!externalisable(p)) raise_error(DOMAIN_ERROR);
    plan->index.emplace(x, 0);
    stack.push_back({x, 0});
  };
  enter(addr_of(a));
  while (!stack.empty()) {
    Step& s = stack.back();
    Pocket* p = imaged(pk(s.a));
    if (eltype_of(p) == nested && s.next < slot_count(p)) {
      Addr item = slots_of(p)[s.next++];
      if (!is_pocket_ref(item)) raise_error(DOMAIN_ERROR);
      if (!plan->index.count(item)) enter(item);
      continue;
    }
    finished.push_back(s.a);
    stack.pop_back();
  }
  plan->order.assign(finished.rbegin(), finished.rend());
  for (uint32_t i = 0; i < plan->order.size(); i++) {
    plan->index[plan->order[i]] = i;
    plan->bytes += image_bytes(pk(plan->order[i]));
  }
}

uint64_t ext_size(Pocket* a) {
  if (!externalisable(a)) raise_error(DOMAIN_ERROR);
  if (eltype_of(imaged(a)) != nested) return image_bytes(a);
  Plan plan;
  plan_nested(a, &plan);
  return plan.bytes;
}

static uint8_t* put_word(uint8_t* out, uint32_t w) {
  std::memcpy(out, &w, 4);
  return out + 4;
}

// One image; item slots become indices through `index` (null for a simple array).
static uint8_t* write_image(Pocket* p, uint8_t* out, const std::unordered_map<Addr, uint32_t>* index) {
  uint32_t mark = is_form(p) ? EXT_OBJECT_BIT : 0;
  p = imaged(p);
  ElType t = eltype_of(p);
  uint32_t r = rank_of(p), n = count_of(p);
  uint64_t words = pocket_words(t, r, n);
  out = put_word(out, static_cast<uint32_t>(words));
  out = put_word(out, array_type_word[t][r] | mark);
  std::memcpy(out, shape_of(p), 4 * size_t(r));
  out += 4 * size_t(r);
  size_t data = 4 * size_t(words - 3 - r);
  if (t == nested) {
    const Addr* s = slots_of(p);
    for (uint32_t i = 0; i < slot_count(p); i++) out = put_word(out, index->at(s[i]));
    return out;
  }
  // Padding is written as zeros, so equal arrays have equal forms.
  size_t used = data_bytes(t, n);
  std::memcpy(out, data_of(p), used);
  std::memset(out + used, 0, data - used);
  if (t == boolean && (n & 7)) out[used - 1] &= static_cast<uint8_t>(0xFF00 >> (n & 7));
  return out + data;
}

void ext_write(Pocket* a, void* out) {
  uint8_t* o = static_cast<uint8_t*>(out);
  if (eltype_of(imaged(a)) != nested) {
    write_image(a, o, nullptr);
    return;
  }
  Plan plan;
  plan_nested(a, &plan);
  for (Addr x : plan.order) o = write_image(pk(x), o, &plan.index);
}

// ================================================================ reading

namespace {
// Where the bytes are read from: a buffer outside the workspace, or an int8
// vector inside it, which an allocation may move; base() finds it again.
struct Source {
  const uint8_t* fixed;
  LocalRoot* held;
  size_t from;
  const uint8_t* base() const {
    return held ? static_cast<const uint8_t*>(data_of(held->p())) + from : fixed;
  }
};

// What the check of one image found.
struct Image {
  size_t off;          // its length word, from the start of the form
  ElType t;
  uint32_t rank;
  uint32_t count;
  uint32_t words;      // the pocket's size in words
  bool object;         // the record of an object with a form
};
}  // namespace

[[noreturn]] static void bad() { raise_error(DOMAIN_ERROR); }

static uint32_t get_word(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Checks the header and shape of the image at `b + off` against the `n`
// bytes of the form. The element values are checked by values_ok.
static Image check_header(const uint8_t* b, size_t off, size_t n) {
  const uint8_t* at = b + off;
  size_t left = n - off;
  if (left < 8) bad();
  uint32_t len = get_word(at), type = get_word(at + 4);
  if (len < 3) bad();
  // An object's record: a nested vector, read when its maker is there.
  bool object = type & EXT_OBJECT_BIT;
  type &= ~EXT_OBJECT_BIT;
  if (object && (!ext_object_made || type != array_type_word[nested][1])) bad();
  uint32_t r = (type >> 4) & 15, e = (type >> 8) & 15;
  if (e >= ELTYPE_COUNT || e == rats || type != array_type_word[e][r]) bad();
  if (left < 8 + 4 * size_t(r)) bad();
  uint64_t count = 1;
  bool zero = false;
  for (uint32_t i = 0; i < r; i++) {
    uint32_t s = get_word(at + 8 + 4 * i);
    if (s == 0) zero = true;
    else if (count <= 0xFFFFFFFFu) count *= s;   // once too large, it stays too large
  }
  if (zero) count = 0;
  if (count > 0xFFFFFFFFu) bad();
  ElType t = static_cast<ElType>(e);
  uint64_t words = pocket_words(t, r, count);
  if (words > 0x7FFFFFFFu || len != words) bad();
  if (4 * (words - 1) > left) bad();
  return {off, t, r, static_cast<uint32_t>(count), static_cast<uint32_t>(words), object};
}

static const uint8_t* data_at(const uint8_t* b, const Image& m) { return b + m.off + 8 + 4 * size_t(m.rank); }

// False when n elements of type t at d hold a value the workspace never
// holds: a floating-point infinity or NaN, a decimal special, a code point
// past U+10FFFF. Each loop folds its test into one flag, without a branch
// per element, so that it runs at the speed of reading memory.
static bool values_ok(ElType t, const uint8_t* d, uint64_t n) {
  switch (t) {
    case float64:
    case cmpx: {
      constexpr uint64_t EXP = 0x7FF0000000000000ull;
      uint64_t k = t == cmpx ? 2 * n : n;
      bool special = false;
      for (uint64_t i = 0; i < k; i++) {
        uint64_t bits;
        std::memcpy(&bits, d + 8 * i, 8);
        special |= (bits & EXP) == EXP;
      }
      return !special;
    }
    case decf_dpd: {
      bool special = false;
      for (uint64_t i = 0; i < n; i++) special |= (d[16 * i + 15] & 0x78) == 0x78;
      return !special;
    }
    case wchar32: {
      uint32_t most = 0;
      for (uint64_t i = 0; i < n; i++) most = std::max(most, get_word(d + 4 * i));
      return most <= 0x10FFFF;
    }
    default:
      return true;
  }
}

// Copies `bytes` bytes of elements of type t, checking them in pieces that
// are still in the cache after the copy; false when a value is refused.
static bool copy_checked(ElType t, uint8_t* out, const uint8_t* d, size_t bytes) {
  if (t != float64 && t != cmpx && t != decf_dpd && t != wchar32) {
    std::memcpy(out, d, bytes);
    return true;
  }
  constexpr size_t PIECE = 32768;   // a multiple of every element's width
  unsigned width = t == wchar32 ? 4 : t == float64 ? 8 : 16;
  for (size_t at = 0; at < bytes; at += PIECE) {
    size_t k = std::min(PIECE, bytes - at);
    std::memcpy(out + at, d + at, k);
    if (!values_ok(t, out + at, k / width)) return false;
  }
  return true;
}

// Builds the pocket of a checked image; item slots are left empty. With
// `check`, the element values are checked as they are copied (the pocket is
// released and DOMAIN ERROR signalled when one is refused).
static Pocket* build(const Image& m, const Source& src, bool check) {
  ElType t = m.t;
  // A boolean array of at most one element is held as int8.
  if (t == boolean && m.count <= 1) t = int8;
  Pocket* p = new_array(t, m.rank, m.count);
  const uint8_t* b = src.base();   // after the allocation, which may move it
  std::memcpy(shape_of(p), b + m.off + 8, 4 * size_t(m.rank));
  if (t == nested) return p;
  uint8_t* out = static_cast<uint8_t*>(data_of(p));
  size_t data = 4 * size_t(m.words - 3 - m.rank);
  if (t != m.t) {
    // An empty array has no data word to clear.
    if (m.count) {
      std::memset(out, 0, 4);
      out[0] = data_at(b, m)[0] >> 7;
    }
    return p;
  }
  size_t used = data_bytes(t, m.count);
  if (check) {
    if (!copy_checked(t, out, data_at(b, m), used)) {
      release(p);
      bad();
    }
  } else {
    std::memcpy(out, data_at(b, m), used);
  }
  std::memset(out + used, 0, data - used);
  if (t == boolean && (m.count & 7)) out[used - 1] &= static_cast<uint8_t>(0xFF00 >> (m.count & 7));
  return p;
}

// Reverses the bytes of every multi-byte field in place, image by image,
// checking each header as it goes, so that the native reader can follow.
static void swap_bytes(uint8_t* b, size_t n) {
  auto swap_run = [](uint8_t* p, uint64_t count, unsigned width) {
    for (uint64_t i = 0; i < count; i++, p += width)
      for (unsigned j = 0; j < width / 2; j++) std::swap(p[j], p[width - 1 - j]);
  };
  size_t off = 0;
  while (off < n) {
    if (n - off < 8) bad();
    swap_run(b + off, 2, 4);
    uint32_t r = (get_word(b + off + 4) >> 4) & 15;
    if (n - off < 8 + 4 * size_t(r)) bad();
    swap_run(b + off + 8, r, 4);
    Image m = check_header(b, off, n);
    uint8_t* d = b + off + 8 + 4 * size_t(r);
    switch (m.t) {
      case int16: case wchar16: swap_run(d, m.count, 2); break;
      case int32: case wchar32: swap_run(d, m.count, 4); break;
      case nested: swap_run(d, m.count ? m.count : 1, 4); break;
      case float64: case int64: swap_run(d, m.count, 8); break;
      case cmpx: swap_run(d, 2 * uint64_t(m.count), 8); break;
      case decf_dpd: swap_run(d, m.count, 16); break;
      default: break;
    }
    off += 4 * size_t(m.words - 1);
  }
}

static Pocket* read_form(const Source& src, size_t n) {
  const uint8_t* b = src.base();
  // A single simple array: its header is checked here, its values as they
  // are copied into the one pocket it needs.
  Image first = check_header(b, 0, n);
  if (first.t != nested) {
    if (4 * size_t(first.words - 1) != n) bad();
    return build(first, src, true);
  }
  // Every check comes before the first allocation.
  std::vector<Image> images;
  size_t off = 0;
  do {
    Image m = check_header(b, off, n);
    if (!values_ok(m.t, data_at(b, m), m.count)) bad();
    images.push_back(m);
    off += 4 * size_t(m.words - 1);
  } while (off < n);
  uint32_t count = static_cast<uint32_t>(images.size());
  std::vector<uint8_t> held(count, 0);
  for (uint32_t i = 0; i < count; i++) {
    const Image& m = images[i];
    if (m.t != nested) continue;
    const uint8_t* d = data_at(b, m);
    for (uint32_t j = 0, k = m.count ? m.count : 1; j < k; j++) {
      uint32_t x = get_word(d + 4 * j);
      if (x <= i || x >= count) bad();
      held[x] = 1;
    }
  }
  for (uint32_t i = 1; i < count; i++)
    if (!held[i]) bad();

  // Items are built before the arrays that hold them, into a table that
  // keeps them for the compactor.
  LocalRoot table(new_vector(nested, count), true);
  for (uint32_t i = count; i-- > 0;) {
    Pocket* p = build(images[i], src, false);
    Addr* t = slots_of(table.p());
    t[i] = addr_of(p);
    if (images[i].t != nested) continue;
    const uint8_t* d = data_at(src.base(), images[i]);
    Addr* s = slots_of(p);
    for (uint32_t j = 0, k = slot_count(p); j < k; j++) {
      s[j] = t[get_word(d + 4 * j)];
      take_ref(pk(s[j]));
    }
    if (images[i].object) {
      // The object in its record's place; the record goes with the table.
      Pocket* o = ext_object_made(pk(slots_of(table.p())[i]));
      Addr* t2 = slots_of(table.p());
      Addr rec = t2[i];
      t2[i] = addr_of(o);
      release(pk(rec));
    }
  }
  Pocket* root = pk(slots_of(table.p())[0]);
  take_ref(root);
  return root;
}

Pocket* ext_read(const void* bytes, size_t n, uint32_t flags) {
  const uint8_t* b = static_cast<const uint8_t*>(bytes);
  std::vector<uint8_t> native;
  if (flags & EXT_SWAPPED) {
    native.assign(b, b + n);
    swap_bytes(native.data(), n);
    b = native.data();
  }
  return read_form(Source{b, nullptr, 0}, n);
}

Pocket* ext_read_pocket(Pocket* src_in, size_t from) {
  LocalRoot src(src_in);
  size_t n = size_t(count_of(src.p()));
  if (eltype_of(src.p()) != int8 || rank_of(src.p()) != 1 || from > n) bad();
  return read_form(Source{nullptr, &src, from}, n - from);
}
