#include "space.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "aplfun.h"
#include "ctrl.h"
#include "display.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "parse_internal.h"
#include "pockutil.h"
#include "qsym.h"
#include "scan.h"
#include "stack.h"
#include "symbol.h"
#include "sysname.h"
#include "sysvar.h"

// Integrity code of a namespace whose layout is not what it should be.
constexpr int CHK_NAMESPACE = 170;

// ================================================================ layout

static Addr* body_slots(Pocket* b) { return frame_slots(b); }
static uint32_t* body_plain(Pocket* b) { return frame_plain(b); }

Pocket* ns_body(Addr v) {
  if (!is_pocket_ref(v)) return nullptr;
  Pocket* p = pk(v);
  if (ns_is_body(p)) return p;
  if (ns_is_ref(p) && is_pocket_ref(words(p)[3])) return pk(words(p)[3]);
  return nullptr;
}

Pocket* ns_ref_of(Pocket* body) {
  Addr r = body_slots(body)[NSS_REF];
  if (!is_pocket_ref(r)) system_error(CHK_NAMESPACE, 1);
  return pk(r);
}

Pocket* ns_parent(Pocket* body) {
  Addr p = words(body)[3];
  return is_pocket_ref(p) ? pk(p) : nullptr;
}

Addr* ns_tree_slot(Pocket* body) {
  if (!body || !ns_is_body(body)) return nullptr;
  return &body_slots(body)[NSS_TREE];
}

Pocket* ns_block(Pocket* body) {
  if (!body || !ns_is_body(body)) return nullptr;
  Addr b = body_slots(body)[NSS_BLOCK];
  return is_pocket_ref(b) ? pk(b) : nullptr;
}

uint32_t ns_flags(Pocket* body) { return body_plain(body)[NSP_FLAGS]; }
void ns_add_flags(Pocket* body, uint32_t f) { body_plain(body)[NSP_FLAGS] |= f; }

Pocket* ns_root() { return root_pocket(RS_ROOT_NS); }

// Bodies alive, and the identity the next one gets. The collector only runs
// while a namespace other than the root exists.
static uint32_t live_bodies = 0;
static uint32_t next_identity = 0;

uint32_t ns_count() { return live_bodies; }

void ns_after_load() {
  live_bodies = 0;
  next_identity = 0;
  Heap* h = &heaps[HEAP_MAIN];
  for (Addr a = h->base; a < h->top;) {
    int32_t l = pk(a)->len;
    if (l < 0 && ns_is_body(pk(a))) {
      live_bodies++;
      next_identity = std::max(next_identity, body_plain(pk(a))[NSP_IDENTITY]);
    }
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
}

// A body with its reference: the reference comes back counted once for the
// caller; the body is held by the reference alone.
static Pocket* body_new(Pocket* parent_in, Pocket* name_in, Pocket* block_in) {
  LocalRoot parent(parent_in), name(name_in), block(block_in);
  LocalRoot body(object_new(NS_BODY_TAG, NS_SLOTS, NS_PLAIN), true);
  Pocket* r = object_new(NS_REF_TAG, 0, 0);
  words(r)[3] = body.a;
  take_ref(body.p());
  Addr* s = body_slots(body.p());
  s[NSS_REF] = addr_of(r);
  take_ref(r);
  for (auto [slot, root] : {std::pair{NSS_NAME, &name}, std::pair{NSS_BLOCK, &block}}) {
    if (!root->p()) continue;
    s[slot] = root->a;
    take_ref(root->p());
  }
  if (parent.p()) {
    words(body.p())[3] = parent.a;
    take_ref(parent.p());
  }
  body_plain(body.p())[NSP_IDENTITY] = ++next_identity;
  live_bodies++;
  return r;
}

Pocket* ns_new(Pocket* parent, Pocket* name) { return body_new(parent, name, ns_block(parent)); }

// The root of a clear workspace, with the namespace block made just before.
static void clear_root_ns() {
  live_bodies = 0;
  next_identity = 0;
  LocalRoot r(body_new(nullptr, nullptr, root_pocket(RS_SV_NAMESPACE)), true);
  root_set(RS_ROOT_NS, ns_body(r.a));
  sym_set_current_ns(ns_body(r.a));
}

// Before a namespace-block variable changes, the current namespace drops
// its reference to the current block; after, the block (made unique by
// sysvar) becomes its own again.
static void detach_block() {
  Pocket* body = sym_current_ns();
  if (!body || !ns_is_body(body)) return;
  Addr* s = &body_slots(body)[NSS_BLOCK];
  if (*s != root_slot(RS_SV_NAMESPACE)) return;
  release_slot(s);
}

static void attach_block() {
  Pocket* body = sym_current_ns();
  Pocket* block = root_pocket(RS_SV_NAMESPACE);
  if (!body || !ns_is_body(body) || !block) return;
  Addr* s = &body_slots(body)[NSS_BLOCK];
  if (*s == addr_of(block)) return;
  take_ref(block);
  Addr old = *s;
  *s = addr_of(block);
  if (is_pocket_ref(old)) release(pk(old));
}

// ================================================================ names and paths


std::u32string ns_path(Pocket* body) {
  if (ns_flags(body) & NSF_NULL) return U"[Null]";
  std::vector<std::u32string> parts;
  Pocket* b = body;
  for (; b && ns_parent(b) && !(ns_flags(b) & NSF_SESSION); b = ns_parent(b)) {
    Addr n = body_slots(b)[NSS_NAME];
    parts.push_back(is_pocket_ref(n) ? sym_text(pk(n)) : U"[Namespace]");
  }
  std::u32string t = b && (ns_flags(b) & NSF_SESSION) ? U"⎕SE" : U"#";
  for (size_t i = parts.size(); i-- > 0;) t += U"." + parts[i];
  return t;
}

static std::vector<std::u32string> split_dots(const std::u32string& path) {
  std::vector<std::u32string> parts(1);
  for (char32_t c : path) {
    if (c == U'.') parts.emplace_back();
    else parts.back().push_back(c);
  }
  return parts;
}

Pocket* ns_walk(const std::u32string& path, bool create) {
  std::vector<std::u32string> parts = split_dots(path);
  LocalRoot cur(sym_current_ns());
  for (size_t i = 0; i < parts.size(); i++) {
    const std::u32string& p = parts[i];
    if (p == U"#") {
      if (i) return nullptr;
      cur.set(ns_root());
      continue;
    }
    if (p == U"##") {
      if (Pocket* up = ns_parent(cur.p())) cur.set(up);
      continue;
    }
    if (!sym_valid_name(p.data(), p.size())) return nullptr;
    Pocket* s = sym_find_in(cur.p(), p.data(), uint32_t(p.size()), wchar32,
                            create ? sym_create_standard : sym_create_none);
    if (!s) return nullptr;
    uint32_t c = sym_class(s);
    if (c == NC_NAMESPACE || c == NC_EXTERNAL_CLASS) {
      Pocket* b = ns_body(sym_value(s));
      if (!b) return nullptr;
      cur.set(b);
      continue;
    }
    if (c != NC_UNDEFINED || !create) return nullptr;
    LocalRoot rs(s);
    LocalRoot r(ns_new(cur.p(), rs.p()), true);
    take_ref(r.p());
    sym_assign(rs.p(), r.a, NC_NAMESPACE);
    cur.set(ns_body(r.a));
  }
  return cur.p();
}

bool ns_split_name(const std::u32string& name, Pocket** body, std::u32string* last) {
  size_t dot = name.rfind(U'.');
  if (dot == std::u32string::npos) {
    *body = sym_current_ns();
    *last = name;
    return true;
  }
  *last = name.substr(dot + 1);
  *body = ns_walk(name.substr(0, dot), false);
  return *body != nullptr;
}

// The characters of a simple character array of rank 0 or 1.
static bool array_text(Pocket* a_in, std::u32string* out) {
  if (!is_array(a_in) || eltype_of(a_in) == nested || rank_of(a_in) > 1) return false;
  uint32_t n = count_of(a_in);
  if (n && !(eltype_desc[eltype_of(a_in)].flags & EF_CHAR)) return false;
  LocalRoot a(a_in);
  Cursor c;
  cursor_open(&c, &a);
  cursor_set_target(&c, wchar32);
  out->clear();
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    out->push_back(c.as_char());
  }
  a.cursor = nullptr;
  return true;
}

static std::u32string trimmed(const std::u32string& t) {
  size_t b = 0, e = t.size();
  while (b < e && t[b] == U' ') b++;
  while (e > b && t[e - 1] == U' ') e--;
  return t.substr(b, e - b);
}

Pocket* ns_named(Pocket* w) {
  if (Pocket* b = ns_body(addr_of(w))) {
    if (ns_flags(b) & NSF_SPECIAL) raise_error(DOMAIN_ERROR);
    return b;
  }
  std::u32string text;
  if (!array_text(w, &text)) raise_error(DOMAIN_ERROR);
  text = trimmed(text);
  if (text.empty()) return ns_root();
  Pocket* b = ns_walk(text, false);
  if (!b) raise_error(VALUE_ERROR);
  if (ns_flags(b) & NSF_SPECIAL) raise_error(DOMAIN_ERROR);
  return b;
}

// ================================================================ copying names

// Which source classes a target class admits, as a bit set of classes.
constexpr uint16_t classes(std::initializer_list<uint32_t> l) {
  uint16_t m = 0;
  for (uint32_t c : l) m |= uint16_t(1u << c);
  return m;
}
constexpr std::array<uint16_t, 16> make_admits() {
  std::array<uint16_t, 16> t{};
  t[NC_UNDEFINED] = 0xFFFF;
  for (uint32_t c : {2u, 8u, 9u, 10u, 15u}) t[c] = classes({NC_VARIABLE, NC_NAMESPACE});
  for (uint32_t c : {3u, 4u, 7u}) t[c] = classes({NC_FUNCTION, NC_OPERATOR, NC_EXTERNAL_FN});
  t[14] = classes({14});
  return t;
}
static constexpr auto admits = make_admits();

void ns_copy_name(Pocket* from_in, Pocket* target_in) {
  LocalRoot target(target_in);
  LocalRoot from(sym_resolve(from_in));
  uint32_t sc = sym_class(from.p());
  if (sc == NC_SYSTEM) {
    // A system variable: its value here becomes its value there.
    uint32_t index = (from.p()->type & SYM_SYSVAR) >> SYM_SYSVAR_SHIFT;
    LocalRoot v(sysvar_ref(int(index)), true);
    LocalRoot home(sym_current_ns());
    sym_set_current_ns(target.p());
    try {
      sysvar_set(int(index), v.p());
    } catch (...) {
      sym_set_current_ns(home.p());
      throw;
    }
    sym_set_current_ns(home.p());
    return;
  }
  Addr v = sym_value(from.p());
  if (sc == NC_UNDEFINED || v == 0) raise_error(VALUE_ERROR);
  if (sc == NC_LABEL) sc = NC_VARIABLE;
  std::u16string name(sym_name(from.p()), sym_name_length(from.p()));
  Pocket* t = sym_find_in(target.p(), name.data(), uint32_t(name.size()), wchar16, sym_create_standard);
  if (!t) raise_error(DOMAIN_ERROR);
  if (!(admits[sym_class(t)] & (1u << sc))) raise_error(DOMAIN_ERROR);
  v = sym_value(from.p());
  if (is_pocket_ref(v)) take_ref(pk(v));
  sym_assign(t, v, sc);
}

// ================================================================ ⎕NS

// A name list: a character vector of names separated by blanks, a matrix of
// names, or a vector of name vectors.
static void ns_copy_listed(Pocket* w, Pocket* target_in) {
  LocalRoot target(target_in);
  std::vector<std::u32string> names = qsym_names(w, true);
  for (const std::u32string& n : names) {
    if (n.empty()) continue;
    if (n[0] == U'⎕') {
      Pocket* s = nullptr;
      SysNameHit hit = sysname_lookup(n.data() + 1, n.size() - 1);
      if (hit.found && hit.kind == SK_VARIABLE) s = sym_find_system(hit.index);
      if (!s) raise_error(DOMAIN_ERROR);
      ns_copy_name(s, target.p());
      continue;
    }
    // Names are found where ⎕NS was called, which is still current.
    Pocket* holder = nullptr;
    std::u32string last;
    bool ok = ns_split_name(n, &holder, &last);
    if (!ok || !sym_valid_name(last.data(), last.size())) raise_error(VALUE_ERROR);
    Pocket* s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
    if (!s) raise_error(VALUE_ERROR);
    ns_copy_name(s, target.p());
  }
}

// Every name of the source that has a value.
static void ns_clone_into(Pocket* source_in, Pocket* target_in) {
  LocalRoot source(source_in), target(target_in);
  if (ns_flags(source.p()) & NSF_SPECIAL) raise_error(DOMAIN_ERROR);
  LocalRoot s(sym_first(source.p()));
  while (s.p()) {
    uint32_t c = sym_class(s.p());
    if (c != NC_UNDEFINED && c != NC_SYSTEM && sym_value(s.p())) ns_copy_name(s.p(), target.p());
    s.set(sym_next(s.p()));
  }
}

static Pocket* char_vector(const std::u32string& t) {
  Pocket* v = new_vector(wchar32, uint32_t(t.size()));
  for (size_t i = 0; i < t.size(); i++) static_cast<uint32_t*>(data_of(v))[i] = t[i];
  narrow_in_place(v);
  return v;
}

static Pocket* quad_ns(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  LocalRoot before(sym_current_ns());
  LocalRoot target(nullptr), made(nullptr, true);
  bool named = false;
  if (a.p()) {
    if (Pocket* b = ns_body(a.a)) {
      if (ns_flags(b) & NSF_SPECIAL) raise_error(DOMAIN_ERROR);
      target.set(b);
      named = true;
    } else {
      std::u32string path;
      if (!array_text(a.p(), &path)) raise_error(is_array(a.p()) && rank_of(a.p()) > 1 ? RANK_ERROR : DOMAIN_ERROR);
      path = trimmed(path);
      if (!path.empty()) {
        Pocket* b = ns_walk(path, true);
        if (!b || (ns_flags(b) & NSF_SPECIAL)) raise_error(DOMAIN_ERROR);
        target.set(b);
        named = true;
      }
    }
  }
  if (!target.p()) {
    made.set(ns_new(before.p(), nullptr));
    target.set(ns_body(made.a));
  }
  if (Pocket* src = ns_body(w.a)) ns_clone_into(src, target.p());
  else ns_copy_listed(w.p(), target.p());
  if (!named) return made.give();
  sysfn_shy = true;
  return char_vector(ns_path(target.p()));
}
static Pocket* quad_ns_m(Pocket* w) { return quad_ns(nullptr, w); }

// ================================================================ ⎕CS and ⎕THIS

// The new namespace is current until the function that called ⎕CS returns
// (its frame restores the one current at the call), or for good when typed
// in the session. The result is the name of the namespace that was current.
static Pocket* quad_cs(Pocket* w) {
  LocalRoot to(ns_named(w));
  LocalRoot old(char_vector(ns_path(sym_current_ns())), true);
  sym_set_current_ns(to.p());
  sysfn_shy = true;
  return old.give();
}

static Pocket* quad_this() {
  Pocket* r = ns_ref_of(sym_current_ns());
  take_ref(r);
  return r;
}

// ================================================================ display

static std::u32string utf8_text(const std::string& b);

Pocket* ns_display_form(Pocket* body) {
  Addr d = body_slots(body)[NSS_DF];
  return is_pocket_ref(d) ? pk(d) : nullptr;
}

void ns_set_display_form(Pocket* body, Pocket* t) {
  Addr* s = &body_slots(body)[NSS_DF];
  if (t) take_ref(t);
  Addr old = *s;
  *s = t ? addr_of(t) : 0;
  if (is_pocket_ref(old)) release(pk(old));
}

// A namespace shows its display form (⎕DF), else its path. A function held
// in an array (the first column of ⎕STACK) shows as it reads: a defined
// function by its name, a dfn by its braces.
static void display_reference(Pocket* obj, const DisplayOptions& o, std::vector<std::u32string>* lines) {
  Pocket* b = ns_body(addr_of(obj));
  if (b) {
    if (Pocket* df = ns_display_form(b)) {
      LocalRoot hold(df);
      for (const std::string& l : display_render(hold.p(), o)) lines->push_back(utf8_text(l));
      return;
    }
    lines->push_back(ns_path(b));
    return;
  }
  uint32_t c = sym_class_of_value(addr_of(obj));
  if (c != NC_FUNCTION && c != NC_OPERATOR) raise_error(NONCE_ERROR);
  lines->push_back(function_text(addr_of(obj)));
}

// ⎕DF: the display form of the current namespace. ⎕NULL puts the default
// back. The shy result is the form in force before.
static Pocket* quad_df(Pocket* w_in) {
  LocalRoot w(w_in);
  Pocket* b = sym_current_ns();
  Pocket* nb = ns_body(w.a);
  bool reset = nb && (ns_flags(nb) & NSF_NULL);
  if (!reset && (!is_array(w.p()) || eltype_of(w.p()) == nested || !(eltype_desc[eltype_of(w.p())].flags & EF_CHAR)))
    raise_error(DOMAIN_ERROR);
  LocalRoot old(nullptr, true);
  if (Pocket* df = ns_display_form(b)) {
    take_ref(df);
    old.set(df);
  } else {
    old.set(char_vector(ns_path(b)));
  }
  ns_set_display_form(sym_current_ns(), reset ? nullptr : w.p());
  sysfn_shy = true;
  return old.give();
}
static Pocket* quad_df_d(Pocket*, Pocket*) { raise_error(NONCE_ERROR); }

// ================================================================ the collector
//
// A census of every pocket of every heap: the references each receives from
// other pockets. A pocket whose count is higher than that is held from
// outside the heap (a root slot, a counted temporary, a frame of the native
// stack); those, what the root walk reaches, and everything in other heaps
// are alive, and so is everything they reach. A namespace body left over is
// garbage, together with every other pocket that only garbage reaches.
// Garbage is freed block by block after its references into the living have
// been noted; those references are then released in the ordinary way.

namespace {

// Every slot of every pocket is looked up in the census, twice, so the
// lookup must not search: each heap in use keeps a bitmap with one bit per
// word, set where a pocket starts, and the count of pockets before each
// 64-word stretch of it; a pocket's index is then that count plus the bits
// set below it in its stretch.
namespace {
struct CensusHeap {
  Addr base, top;
  uint32_t first;                 // index in `at` of the heap's first pocket
  std::vector<uint64_t> bits;
  std::vector<uint32_t> before;
};

struct Census {
  std::vector<Addr> at;           // heap by heap, ascending within each
  std::vector<CensusHeap> heaps;  // the heaps in use, the main one first
  std::vector<uint32_t> in;
  std::vector<uint8_t> state;     // 0 unknown, 1 alive, 2 garbage
  std::vector<uint32_t> work;
  std::vector<Addr> drops;
  uint8_t marking = 1;

  long find(Addr a) const {
    for (const CensusHeap& h : heaps) {
      if (a < h.base || a >= h.top || (a - h.base) % 4) continue;
      uint32_t w = (a - h.base) / 4;
      uint64_t word = h.bits[w >> 6], bit = uint64_t(1) << (w & 63);
      if (!(word & bit)) return -1;
      return long(h.first) + long(h.before[w >> 6]) + __builtin_popcountll(word & (bit - 1));
    }
    return -1;
  }
};
}  // namespace

void count_in(Addr* slot, void* ctx) {
  auto* c = static_cast<Census*>(ctx);
  long i = c->find(*slot);
  if (i >= 0) c->in[size_t(i)]++;
}

void mark(Addr* slot, void* ctx) {
  auto* c = static_cast<Census*>(ctx);
  long i = c->find(*slot);
  if (i < 0 || c->state[size_t(i)]) return;
  c->state[size_t(i)] = c->marking;
  c->work.push_back(uint32_t(i));
}

void note_drop(Addr* slot, void* ctx) {
  auto* c = static_cast<Census*>(ctx);
  long i = c->find(*slot);
  if (i >= 0 && c->state[size_t(i)] != 2) c->drops.push_back(*slot);
}

void propagate(Census& c) {
  while (!c.work.empty()) {
    uint32_t i = c.work.back();
    c.work.pop_back();
    walk_pocket(pk(c.at[i]), mark, &c);
  }
}

}  // namespace

bool ns_collect() {
  if (live_bodies <= 1 || release_in_progress() || heap != &heaps[HEAP_MAIN]) return false;
  Census c;
  for (int k = -1; k < HEAP_COUNT; k++) {
    int h = k < 0 ? HEAP_MAIN : k;
    if (!heaps[h].in_use || (k >= 0 && h == HEAP_MAIN) || heaps[h].top <= heaps[h].base) continue;
    CensusHeap ch{heaps[h].base, heaps[h].top, uint32_t(c.at.size()), {}, {}};
    size_t blocks = ((ch.top - ch.base) / 4 + 63) / 64;
    ch.bits.assign(blocks, 0);
    ch.before.assign(blocks, 0);
    for (Addr a = ch.base; a < ch.top;) {
      int32_t l = pk(a)->len;
      if (l == 0) break;
      if (l < 0) {
        uint32_t w = (a - ch.base) / 4;
        ch.bits[w >> 6] |= uint64_t(1) << (w & 63);
        c.at.push_back(a);
      }
      a += 4 * uint32_t(l < 0 ? -l : l);
    }
    uint32_t count = 0;
    for (size_t b = 0; b < blocks; b++) {
      ch.before[b] = count;
      count += uint32_t(__builtin_popcountll(ch.bits[b]));
    }
    c.heaps.push_back(std::move(ch));
  }
  size_t n = c.at.size();
  c.in.assign(n, 0);
  c.state.assign(n, 0);
  for (Addr a : c.at) walk_pocket(pk(a), count_in, &c);

  c.marking = 1;
  roots_walk(mark, &c);
  for (size_t i = 0; i < n; i++) {
    Pocket* p = pk(c.at[i]);
    if (c.state[i]) continue;
    if (p->refc > c.in[i] || heap_owning(c.at[i]) != heap) {
      c.state[i] = 1;
      c.work.push_back(uint32_t(i));
    }
  }
  propagate(c);

  c.marking = 2;
  uint32_t bodies = 0;
  for (size_t i = 0; i < n; i++) {
    if (c.state[i] || !ns_is_body(pk(c.at[i]))) continue;
    c.state[i] = 2;
    c.work.push_back(uint32_t(i));
    bodies++;
  }
  if (!bodies) return false;
  propagate(c);

  for (size_t i = 0; i < n; i++)
    if (c.state[i] == 2) walk_pocket(pk(c.at[i]), note_drop, &c);
  for (size_t i = 0; i < n; i++)
    if (c.state[i] == 2) heap_free_block(pk(c.at[i]));
  live_bodies -= bodies;
  for (Addr d : c.drops) release(pk(d));
  return true;
}

static bool collect_for_room() { return ns_collect(); }

// ================================================================ ⎕FIX: namespace scripts
//
// A script is a vector of lines (or "file://" and the name of a file that
// holds them). Namespace scripts are fixed here: :Namespace name …
// :EndNamespace, with namespaces nested inside, ∇-delimited traditional
// functions, and statements (assignments, dfns written over several lines)
// that run inside the namespace being defined. Class and interface scripts
// belong to the classes, which are not built: NONCE ERROR. A script that
// cannot be fixed is DOMAIN ERROR ("There were errors processing the
// script"); an error in one of its statements is that statement's error.

constexpr int MSG_SCRIPT_ERRORS = 103;
constexpr int MSG_FILE_PREFIX = 520;

static std::u32string utf8_text(const std::string& b) {
  std::u32string out;
  for (size_t i = 0; i < b.size();) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (int k = 1; k < n && i + k < b.size(); k++) cp = cp << 6 | (static_cast<unsigned char>(b[i + k]) & 0x3F);
    out.push_back(cp);
    i += size_t(n);
  }
  return out;
}

// The path of a script file as the host names it.
static std::string file_path_of(const std::u32string& text) {
  std::string path;
  for (char32_t c : text) {
    if (c >= 0x80) raise_error(DOMAIN_ERROR);
    path.push_back(char(c));
  }
  return path;
}

// The lines of a script file.
static std::vector<std::u32string> script_file_lines(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) raise_error(DOMAIN_ERROR);
  std::string bytes;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
  std::fclose(f);
  std::u32string all = utf8_text(bytes);
  std::vector<std::u32string> lines;
  lines.emplace_back();
  for (char32_t c : all) {
    if (c == U'\n') lines.emplace_back();
    else if (c != U'\r') lines.back().push_back(c);
  }
  return lines;
}

static std::vector<std::u32string> script_lines(Pocket* w_in) {
  LocalRoot w(w_in);
  std::vector<std::u32string> lines;
  std::u32string text;
  if (is_array(w.p()) && eltype_of(w.p()) != nested) {
    if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
    if (!array_text(w.p(), &text)) raise_error(DOMAIN_ERROR);
    const std::u32string prefix = U"file://";
    if (text.compare(0, prefix.size(), prefix) != 0) raise_error(DOMAIN_ERROR, MSG_FILE_PREFIX);
    return script_file_lines(file_path_of(text.substr(prefix.size())));
  }
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  for (uint32_t i = 0, n = count_of(w.p()); i < n; i++) {
    Pocket* item = pk(slots_of(w.p())[i]);
    if (is_array(item) && rank_of(item) > 1) raise_error(RANK_ERROR);
    if (!array_text(item, &text)) raise_error(DOMAIN_ERROR);
    lines.push_back(text);
  }
  return lines;
}

// The keyword that begins a statement (upper case, with its colon), and the
// text after it.
static std::u32string script_keyword(const std::u32string& text, std::u32string* rest) {
  if (text.empty() || text[0] != U':') return U"";
  size_t e = 1;
  while (e < text.size() && text[e] != U' ') e++;
  std::u32string kw = text.substr(0, e);
  for (char32_t& c : kw)
    if (c >= U'a' && c <= U'z') c -= 32;
  *rest = trimmed(text.substr(e));
  return kw;
}

// A line without its comment, and the change of brace depth it makes.
static std::u32string code_part(const std::u32string& line, int* braces) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char32_t c = line[i];
    if (c == U'\'') quoted = !quoted;
    if (quoted) continue;
    if (c == U'⍝') return trimmed(line.substr(0, i));
    if (c == U'{') ++*braces;
    if (c == U'}') --*braces;
  }
  return trimmed(line);
}

[[noreturn]] static void script_fails() { raise_error(DOMAIN_ERROR, MSG_SCRIPT_ERRORS); }

// A namespace of the script: named (in parent) or, at the outermost level
// only, unnamed. Its reference, counted.
static Pocket* script_namespace(Pocket* parent_in, const std::u32string& name, bool outermost) {
  LocalRoot parent(parent_in);
  if (name.empty()) {
    if (!outermost) script_fails();
    return ns_new(parent.p(), nullptr);
  }
  if (!sym_valid_name(name.data(), name.size())) script_fails();
  LocalRoot s(sym_find_in(parent.p(), name.data(), uint32_t(name.size()), wchar32, sym_create_standard));
  if (!s.p()) script_fails();
  uint32_t c = sym_class(s.p());
  if (c != NC_UNDEFINED && c != NC_VARIABLE && c != NC_NAMESPACE) raise_error(DOMAIN_ERROR);
  LocalRoot r(ns_new(parent.p(), s.p()), true);
  take_ref(r.p());
  sym_assign(s.p(), r.a, NC_NAMESPACE);
  return r.give();
}

static void script_statement(const std::u32string& text) {
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult sr = tokenise_line(text.data(), text.size(), names, tokens);
  if (sr.status == SCAN_NAMES_FULL) raise_error(LIMIT_ERROR);
  if (sr.status != SCAN_OK || !tokens.p()) script_fails();
  exec_nested(tokens.p(), names.p());
}

static Pocket* fix_script(const std::vector<std::u32string>& lines);

// The script files being fixed for :Require, outermost first: a file that
// requires one of them again is not fixed twice.
static std::vector<std::string> requiring;

// :Require file://path before the definition: the file's script is fixed
// first, in the same namespace. A script whose namespace is there already
// is not fixed again (nothing is overwritten); its name holding something
// else is a script error.
static void script_require(const std::u32string& rest) {
  const std::u32string prefix = U"file://";
  size_t cut = rest.find(U'⍝');
  std::u32string target = trimmed(rest.substr(0, cut));
  if (target.compare(0, prefix.size(), prefix) != 0) raise_error(DOMAIN_ERROR, MSG_FILE_PREFIX);
  std::string path = file_path_of(target.substr(prefix.size()));
  for (const std::string& p : requiring)
    if (p == path) return;
  std::vector<std::u32string> lines = script_file_lines(path);
  for (const std::u32string& l : lines) {
    std::u32string text = trimmed(l), name;
    if (script_keyword(text, &name) != U":NAMESPACE") continue;
    name = trimmed(name.substr(0, name.find(U'⍝')));
    Pocket* s = name.empty() ? nullptr
                             : sym_find_in(sym_current_ns(), name.data(), uint32_t(name.size()), wchar32,
                                           sym_create_none);
    if (s && sym_class(s) == NC_NAMESPACE) return;
    if (s && sym_class(s) != NC_UNDEFINED) script_fails();
    break;
  }
  if (requiring.size() >= 64) raise_error(LIMIT_ERROR);
  requiring.push_back(path);
  try {
    LocalRoot r(fix_script(lines), true);
  } catch (...) {
    requiring.pop_back();
    throw;
  }
  requiring.pop_back();
}

static Pocket* quad_fix(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  std::vector<std::u32string> lines = script_lines(w.p());
  LocalRoot r(fix_script(lines), true);
  sysfn_shy = true;
  return r.give();
}

// Fixes a namespace script in the current namespace; its reference, counted.
static Pocket* fix_script(const std::vector<std::u32string>& lines) {
  LocalRoot home(sym_current_ns());
  LocalRoot cur(nullptr), outer(nullptr, true);
  uint32_t depth = 0;
  try {
    for (size_t i = 0; i < lines.size(); i++) {
      std::u32string text = trimmed(lines[i]), rest;
      if (text.empty() || text[0] == U'⍝') continue;
      std::u32string kw = script_keyword(text, &rest);
      if (kw == U":NAMESPACE") {
        if (!depth && outer.p()) script_fails();   // one definition per script
        size_t cut = rest.find(U'⍝');
        std::u32string name = trimmed(rest.substr(0, cut));
        LocalRoot r(script_namespace(depth ? cur.p() : home.p(), name, depth == 0), true);
        if (!depth) {
          take_ref(r.p());
          outer.set(r.p());
        }
        cur.set(ns_body(r.a));
        depth++;
        continue;
      }
      if (kw == U":ENDNAMESPACE") {
        if (!depth) script_fails();
        depth--;
        cur.set(depth ? ns_parent(cur.p()) : nullptr);
        continue;
      }
      if (kw == U":CLASS" || kw == U":INTERFACE") raise_error(NONCE_ERROR);
      if (kw == U":SECTION" || kw == U":ENDSECTION") continue;   // they only group lines
      if (kw == U":REQUIRE") {
        if (depth || outer.p()) script_fails();   // before the definition only
        script_require(rest);
        continue;
      }
      if (!depth) script_fails();   // nothing stands outside a definition
      sym_set_current_ns(cur.p());
      if (text[0] == U'∇') {
        // A traditional function, up to the line that holds ∇ alone.
        std::vector<std::u32string> fn{trimmed(text.substr(1))};
        for (i++; i < lines.size() && trimmed(lines[i]) != U"∇"; i++) fn.push_back(lines[i]);
        if (i == lines.size()) script_fails();
        if (aplfun_fix(fn).status != FIX_OK) script_fails();
      } else {
        // A statement, continued over the lines of a dfn that it opens.
        int braces = 0;
        std::u32string stmt = code_part(text, &braces);
        while (braces > 0 && ++i < lines.size()) {
          std::u32string more = code_part(lines[i], &braces);
          if (more.empty()) continue;
          bool glue = stmt.back() == U'{' || more[0] == U'}';
          stmt += glue ? U" " + more : U" ⋄ " + more;
        }
        if (braces) script_fails();
        if (!stmt.empty()) script_statement(stmt);
      }
      sym_set_current_ns(home.p());
    }
    if (depth || !outer.p()) script_fails();
  } catch (...) {
    sym_set_current_ns(home.p());
    throw;
  }
  sym_set_current_ns(home.p());
  return outer.give();
}
static Pocket* quad_fix_m(Pocket* w) { return quad_fix(nullptr, w); }

// ================================================================ ⎕SE
//
// The session's namespace. The windowed session keeps its objects there;
// this one is an ordinary namespace, made when first referred to, that names
// itself ⎕SE. A clear workspace starts without it.


static Pocket* session_ns_ref() {
  if (!root_pocket(RS_SESSION_NS)) {
    LocalRoot r(ns_new(ns_root(), nullptr), true);
    frame_plain(ns_body(r.a))[NSP_FLAGS] |= NSF_SESSION;
    root_set(RS_SESSION_NS, r.p());
  }
  Pocket* r = root_pocket(RS_SESSION_NS);
  take_ref(r);
  return r;
}

static void clear_session_ns() { root_set(RS_SESSION_NS, nullptr); }

// ================================================================ namespaces
//
// A statement runs in the current namespace (symbol.h): its names are found
// and made there. A function of another namespace is bound to it, a derived
// function with operator OP_NSBOUND (the function on the left, the
// namespace's reference on the right). Applying one that runs in frames
// pushes a namespace-switch frame recording the namespace current before,
// makes the bound one current and calls the function above the switch
// frame; when it returns, PH_NS_BACK pops the switch frame and that makes
// the old namespace current again. Function and dfn frames record the
// namespace current at their call in the same way, so that a ⎕CS inside
// lasts until they return; an error that cuts frames back restores as it
// pops them.


Pocket* ns_switch_push(Pocket* body, Phase resume) {
  LocalRoot b(body);
  Pocket* f = frame_push(FR_NSSWITCH, 1, NW_PLAIN);
  Pocket* cur = sym_current_ns();
  frame_slots(f)[0] = addr_of(cur);
  take_ref(cur);
  frame_plain(f)[NW_RESUME] = resume;
  sym_set_current_ns(b.p());
  return f;
}


// A frame that recorded the namespace current before it is being popped.
static void ns_frame_leave(Pocket* f) {
  uint32_t tag = frame_tag_of(f);
  Addr ns = 0;
  if (tag == FR_NSSWITCH) ns = frame_slots(f)[0];
  else if (is_tradfn_frame(f)) ns = frame_slots(f)[TS_NS];
  else if (tag == FR_DFN && frame_slot_count(f) > DS_NS) ns = frame_slots(f)[DS_NS];
  if (is_pocket_ref(ns) && ns != addr_of(sym_current_ns())) sym_set_current_ns(pk(ns));
}

void ns_back() {
  Pocket* f = si_top();
  if (!f || frame_tag_of(f) != FR_NSSWITCH) system_error(161, 2);
  Phase resume = static_cast<Phase>(frame_plain(f)[NW_RESUME]);
  frame_pop();
  xp().phase = resume;
}

// f bound to namespace `home` (a new reference); primitives need no binding.
Addr space_function(Pocket* ref, Pocket* name) {
  Pocket* b = ns_body(addr_of(ref));
  if (!b || (ns_flags(b) & NSF_EXTERNAL)) raise_error(SYNTAX_ERROR);
  LocalRoot rb(b);
  std::u16string text(sym_name(name), sym_name_length(name));
  Pocket* s = sym_find_in(rb.p(), text.data(), uint32_t(text.size()), wchar16, sym_create_none);
  if (!s) raise_error(VALUE_ERROR);
  s = sym_resolve(s);
  if (sym_class(s) != NC_FUNCTION) raise_error(sym_class(s) ? SYNTAX_ERROR : VALUE_ERROR);
  return ns_bind(sym_value(s), rb.p());
}

Addr ns_bind(Addr f, Pocket* home) {
  if ((is_function_code(f) && f < 112) ||
      (is_derived(f) && !df_train(pk(f)) && df_slots(pk(f))[1] == OP_NSBOUND)) {
    if (is_pocket_ref(f)) take_ref(pk(f));
    return f;
  }
  LocalRoot h(home);
  return addr_of(df_new(f, OP_NSBOUND, addr_of(ns_ref_of(h.p())), DF_CLOSED));
}

// A bound function that runs without frames, applied from native code.
static Pocket* apply_bound(Pocket* d_in, Pocket* a_in, Pocket* w_in) {
  LocalRoot d(d_in), a(a_in), w(w_in);
  LocalRoot home(sym_current_ns());
  sym_set_current_ns(ns_body(df_slots(d.p())[2]));
  Pocket* r;
  try {
    r = apply_simple(df_slots(d.p())[0], a.p(), w.p());
  } catch (...) {
    sym_set_current_ns(home.p());
    throw;
  }
  sym_set_current_ns(home.p());
  return r;
}

// ##: the parent; the root, and an object of a special kind, are their own.
Pocket* ns_up(Pocket* body) {
  Pocket* p = ns_parent(body);
  return p && !(ns_flags(body) & NSF_SPECIAL) ? p : body;
}

// ⎕PATH: each word names a namespace where an undefined name is looked
// for; ↑ stands for the namespaces above the running one. The symbol that
// defines the name (borrowed) and its namespace, or null.
Pocket* path_lookup(Pocket* s, Pocket** home) {
  Pocket* pv = sysvar_slot(SV_PATH);
  if (!pv || !is_array(pv) || count_of(pv) == 0 || eltype_of(pv) == nested) return nullptr;
  std::u32string path;
  {
    LocalRoot r(pv);
    Cursor c;
    cursor_open(&c, &r);
    cursor_set_target(&c, wchar32);
    for (uint32_t i = 0, n = count_of(pv); i < n; i++) {
      cursor_next(&c);
      path.push_back(c.as_char());
    }
    r.cursor = nullptr;
  }
  std::u16string name(sym_name(s), sym_name_length(s));
  auto defined_in = [&](Pocket* b) -> Pocket* {
    Pocket* t = sym_find_in(b, name.data(), uint32_t(name.size()), wchar16, sym_create_none);
    if (!t || sym_class(t) == NC_UNDEFINED) return nullptr;
    *home = b;
    return t;
  };
  std::u32string word;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i < path.size() && path[i] != U' ') {
      word.push_back(path[i]);
      continue;
    }
    if (word.empty()) continue;
    if (word == U"↑") {
      for (Pocket* b = ns_parent(sym_current_ns()); b; b = ns_parent(b))
        if (Pocket* t = defined_in(b)) return t;
    } else if (Pocket* b = ns_walk(word, false)) {
      if (Pocket* t = defined_in(b)) return t;
    }
    word.clear();
  }
  return nullptr;
}

// ---------------------------------------------------------------- dotted names
//
// The scanner writes each dot of a.b.c as [hi][lo][28], hi·256+lo being the
// distance back to the start of the dotted expression. Reading right to left
// the executor meets the last link first and evaluates the whole chain from
// the left: the head (a name, # or ##, or any other primary, such as a
// parenthesised expression or ⍵, which the loop evaluates inside a dotted-
// reference frame), then each link in the namespace that the one before it
// refers to. With the target flag the last link is the symbol to assign.
// An array of references takes the rest of the chain item by item.


struct DotChain {
  uint32_t start;             // the head's first byte
  uint32_t head_end;          // the byte after the head: its first dot
  std::vector<Token> links;   // left to right, the last one last
};

static DotChain dotted_chain(uint32_t last_end) {
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  Token k = token_before(t, last_end);
  std::vector<Token> rev{k};
  Token dot = token_before(t, k.start);
  DotChain ch;
  if (dot.index == 0 || dot.index > dot.start || dot.start - dot.index < xp().stmt_start)
    raise_error(SYNTAX_ERROR);
  ch.start = dot.start - dot.index;
  for (;;) {
    if (dot.start <= ch.start) raise_error(SYNTAX_ERROR);   // nothing on the dot's left
    Token p = token_before(t, dot.start);
    if ((p.code != TK_NAME && p.code != TK_PARENT) || p.start <= ch.start) break;
    Token before = token_before(t, p.start);
    if (before.code != TK_NSDOT) break;
    rev.push_back(p);
    if (rev.size() >= 256) raise_error(LIMIT_ERROR);
    dot = before;
  }
  ch.head_end = dot.start;
  ch.links.assign(rev.rbegin(), rev.rend());
  return ch;
}

// The symbol a link names in namespace b; made there when `create`, else
// null when there is none.
static Pocket* link_symbol(Pocket* b, const Token& link, bool create) {
  Pocket* e = namelist_entry(link.index);
  if (sym_is_constant(e)) raise_error(SYNTAX_ERROR);
  std::u16string name(sym_name(e), sym_name_length(e));
  return sym_find_in(b, name.data(), uint32_t(name.size()), wchar16,
                     create ? sym_create_standard : sym_create_none);
}

// The namespace to the left of a dot: a reference to a namespace or an
// instance, not an object of an external kind; null otherwise.
static Pocket* link_space(Addr v) {
  Pocket* b = ns_body(v);
  if (!b || (ns_flags(b) & NSF_EXTERNAL)) return nullptr;
  return b;
}

bool is_ref_array(Addr v) {
  if (!is_pocket_ref(v) || !is_array(pk(v)) || eltype_of(pk(v)) != nested) return false;
  Pocket* a = pk(v);
  uint32_t n = count_of(a);
  for (uint32_t i = 0; i < n; i++)
    if (!link_space(slots_of(a)[i])) return false;
  return n > 0;
}

// A nested array whose items are all simple scalars of one family becomes
// the simple array of them.
static Pocket* nested_simplified(Pocket* z_in) {
  LocalRoot z(z_in, true);
  StrandCensus census;
  uint32_t n = count_of(z.p());
  for (uint32_t i = 0; i < n; i++) {
    Pocket* m = pk(slots_of(z.p())[i]);
    if (!is_array(m) || rank_of(m) || eltype_of(m) == nested) return z.give();
    strand_note(m, true, census);
  }
  ElType t = strand_type(census.nonscalar, census.chars, census.nums);
  if (t == nested || n == 0) return z.give();
  LocalRoot r(new_array(t, rank_of(z.p()), n), true);
  std::memcpy(shape_of(r.p()), shape_of(z.p()), 4 * rank_of(z.p()));
  uint32_t bytes = eltype_desc[t].bytes;
  for (uint32_t i = 0; i < n; i++) {
    LocalRoot m(pk(slots_of(z.p())[i]));
    Cursor c;
    cursor_open(&c, &m);
    cursor_set_target(&c, t);
    cursor_next(&c);
    if (t == boolean) bit_set(data_of(r.p()), i, c.as_int() & 1);
    else std::memcpy(static_cast<char*>(data_of(r.p())) + size_t(i) * bytes, c.value, bytes);
    m.cursor = nullptr;
  }
  return r.give();
}

// The rest of the chain, from link `from`, for each reference of an array:
// an array of the values, or of the target symbols.
static void dotted_each(Pocket* refs_in, const DotChain& ch, size_t from, bool target) {
  LocalRoot refs(refs_in);
  uint32_t n = count_of(refs.p());
  LocalRoot z(new_array(nested, rank_of(refs.p()), n), true);
  std::memcpy(shape_of(z.p()), shape_of(refs.p()), 4 * rank_of(refs.p()));
  for (uint32_t i = 0; i < n; i++) {
    LocalRoot cur(pk(slots_of(refs.p())[i]));
    for (size_t j = from; j < ch.links.size(); j++) {
      const Token& link = ch.links[j];
      Pocket* b = link_space(cur.a);
      if (!b) raise_error(SYNTAX_ERROR);
      if (link.code == TK_PARENT && j + 1 < ch.links.size()) {
        cur.set(ns_ref_of(ns_up(b)));
        continue;
      }
      if (link.code != TK_NAME) raise_error(NONCE_ERROR);
      bool last = j + 1 == ch.links.size();
      if (last && target && (ns_flags(b) & NSF_READONLY)) raise_error(NONCE_ERROR);
      Pocket* s = link_symbol(b, link, last && target);
      if (!s) raise_error(VALUE_ERROR);
      s = sym_resolve(s);
      if (last && target) {
        take_ref(s);
        slots_of(z.p())[i] = addr_of(s);
        break;
      }
      uint32_t c = sym_class(s);
      Addr v = sym_value(s);
      if (c == NC_UNDEFINED || !is_pocket_ref(v)) raise_error(VALUE_ERROR);
      if (last && c == NC_FUNCTION && i == 0 && j == from) {
        // refs.f: a function applied in each space in turn.
        LocalRoot name(namelist_entry(link.index));
        Pocket* d = df_new(refs.a, OP_SPACES, name.a, DF_CLOSED);
        reg_put(XR_TOKFN, addr_of(d));
        xp().phase = PH_REDUCE_FN;
        return;
      }
      if (c != NC_VARIABLE && c != NC_LABEL && c != NC_NAMESPACE) raise_error(NONCE_ERROR);
      if (last) {
        take_ref(pk(v));
        slots_of(z.p())[i] = v;
      } else {
        cur.set(pk(v));
      }
    }
  }
  Pocket* r = target ? z.give() : nested_simplified(z.give());
  reg_put(XR_ARRAY, addr_of(r));
  xp().flags |= XF_ARRAY_SINGLE;
  xp().phase = PH_REDUCE_ARRAY;
  if (target && !(xp().flags & XF_STRAND_TARGET)) xp().flags &= ~XF_TARGET;
}

// Runs fn with namespace b current, and makes the running one current again.
template <class F>
static Pocket* in_space(Pocket* b, F fn) {
  LocalRoot home(sym_current_ns());
  sym_set_current_ns(b);
  Pocket* r;
  try {
    r = fn();
  } catch (...) {
    sym_set_current_ns(home.p());
    throw;
  }
  sym_set_current_ns(home.p());
  return r;
}

void assign_space_sysvar(Pocket* target_in, Pocket* value_in) {
  LocalRoot target(target_in), value(value_in);
  in_space(ns_body(frame_slots(target.p())[0]), [&]() -> Pocket* {
    sysvar_set(int(frame_plain(target.p())[0]), value.p());
    return nullptr;
  });
}

// The last link, in namespace b.
static void dotted_last(Pocket* b_in, const Token& link, bool target) {
  LocalRoot b(b_in);
  // The names of a record the system keeps (⎕DMX) are read, never assigned.
  if (target && (ns_flags(b.p()) & NSF_READONLY)) raise_error(NONCE_ERROR);
  bool here = b.p() == sym_current_ns();
  switch (link.code) {
    case TK_PARENT: {
      if (target) raise_error(SYNTAX_ERROR);
      Pocket* r = ns_ref_of(ns_up(b.p()));
      take_ref(r);
      reg_put(XR_ARRAY, addr_of(r));
      xp().flags |= XF_ARRAY_SINGLE;
      xp().phase = PH_REDUCE_ARRAY;
      return;
    }
    case TK_NAME: {
      Pocket* s = link_symbol(b.p(), link, target);
      if (!s) raise_error(VALUE_ERROR);
      s = sym_resolve(s);
      if (target) {
        yield_target(s);
        return;
      }
      evaluate_symbol(s, b.p());
      return;
    }
    case TK_QVAR: {
      if (target) {
        Pocket* t = object_new(TARGET_SPACE_SYSVAR, 1, 1);
        Pocket* r = ns_ref_of(b.p());
        frame_slots(t)[0] = addr_of(r);
        take_ref(r);
        frame_plain(t)[0] = link.index;
        reg_put(XR_ARRAY, addr_of(t));
        xp().flags |= XF_ARRAY_SINGLE;
        xp().phase = PH_REDUCE_ARRAY;
        if (!(xp().flags & XF_STRAND_TARGET)) xp().flags &= ~XF_TARGET;
        return;
      }
      Pocket* v = in_space(b.p(), [&] { return sysvar_ref(int(link.index)); });
      reg_put(XR_ARRAY, addr_of(v));
      xp().flags |= XF_ARRAY_SINGLE;
      xp().phase = PH_REDUCE_ARRAY;
      return;
    }
    case TK_QFN: {
      if (target) raise_error(SYNTAX_ERROR);
      Addr f = sysfn_code(static_cast<uint8_t>(link.index));
      reg_put(XR_TOKFN, here ? f : ns_bind(f, b.p()));
      xp().phase = PH_REDUCE_FN;
      return;
    }
    default: {   // TK_QNILADIC
      if (target) raise_error(SYNTAX_ERROR);
      Pocket* v = in_space(b.p(), [&] { return sysniladic_eval(static_cast<uint8_t>(link.index)); });
      if (!v) {
        xp().phase = PH_READ;
        return;
      }
      reg_put(XR_ARRAY, addr_of(v));
      xp().flags |= XF_ARRAY_SINGLE;
      xp().phase = PH_REDUCE_ARRAY;
      return;
    }
  }
}

// The links of the chain, from the head's value.
static void dotted_links(Pocket* head, const DotChain& ch) {
  LocalRoot cur(head);
  bool target = xp().flags & XF_TARGET;
  size_t n = ch.links.size();
  for (size_t i = 0; i + 1 < n; i++) {
    Pocket* b = link_space(cur.a);
    if (!b) {
      if (is_ref_array(cur.a)) return dotted_each(cur.p(), ch, i, target);
      raise_error(SYNTAX_ERROR);
    }
    if (ch.links[i].code == TK_PARENT) {
      cur.set(ns_ref_of(ns_up(b)));
      continue;
    }
    Pocket* s = link_symbol(b, ch.links[i], false);
    if (!s) raise_error(VALUE_ERROR);
    s = sym_resolve(s);
    Addr v = sym_value(s);
    if (sym_class(s) == NC_UNDEFINED || !is_pocket_ref(v)) raise_error(sym_class(s) ? SYNTAX_ERROR : VALUE_ERROR);
    cur.set(pk(v));
  }
  Pocket* b = link_space(cur.a);
  if (!b) {
    if (is_ref_array(cur.a)) return dotted_each(cur.p(), ch, n - 1, target);
    raise_error(SYNTAX_ERROR);
  }
  dotted_last(b, ch.links[n - 1], target);
}

static void dotted_head_push(uint32_t start, uint32_t head_end, uint32_t last_end);

void dotted_read(const Token&, uint32_t last_end) {
  DotChain ch = dotted_chain(last_end);
  Token head = token_before(tokstr_bytes(reg_p(XR_TOKSTR)), ch.head_end);
  if (head.start == ch.start) {
    // A name, # or ##: read at once.
    Addr v = 0;
    if (head.code == TK_ROOT) {
      v = addr_of(ns_ref_of(ns_root()));
    } else if (head.code == TK_PARENT) {
      v = addr_of(ns_ref_of(ns_up(sym_current_ns())));
    } else if (head.code == TK_NAME) {
      Pocket* s = running_symbol(head.index);
      uint32_t c = sym_class(s);
      if ((c == NC_NAMESPACE || c == NC_EXTERNAL_CLASS || c == NC_VARIABLE) && is_pocket_ref(sym_value(s)))
        v = sym_value(s);
    }
    if (v) {
      xp().pos = ch.start;
      xp().err_pos = ch.start;
      dotted_links(pk(v), ch);
      return;
    }
  }
  dotted_head_push(ch.start, ch.head_end, last_end);
}

// Any other head runs in the loop, its statement ending at the head's start,
// above a dotted-reference frame holding the reading statement's registers
// and the chain's extent: from `start` to `last_end`, the end of its last
// link (or of the closing parenthesis of ns.(expression)).
static void dotted_head_push(uint32_t start, uint32_t head_end, uint32_t last_end) {
  Pocket* f = frame_push(FR_DOTTED, 6, DT_PLAIN);
  Addr* sl = frame_slots(f);
  int regs[6] = {XR_ARRAY, XR_OPERAND, XR_RIGHT, XR_TOKFN, XR_PENDING, XR_INDEX};
  for (int i = 0; i < 6; i++) sl[i] = reg_take(regs[i]);
  uint32_t* pl = frame_plain(f);
  pl[DT_FLAGS] = xp().flags;
  pl[DT_PENDING_POS] = xp().pending_pos;
  pl[DT_STMT_START] = xp().stmt_start;
  pl[DT_LAST_END] = last_end;
  pl[DT_START] = start;
  xp().flags &= XF_STATEMENT;
  xp().stmt_start = start;
  xp().pos = head_end;
  xp().phase = PH_READ;
}

// The frame of refs.(expression).
static void space_run(Pocket* b, Phase resume, uint32_t open_end, uint32_t close_start);

// The dotted chain on the left of ns.(expression), the parentheses closing
// at close_start: from `start`, a head, then links (right to left here) each
// after a dot.
namespace {
struct SpaceChain {
  uint32_t start = 0;
  uint32_t head_end = 0;     // the byte after the head: its first dot
  uint32_t open_end = 0;     // the byte after the opening parenthesis
  Token head{};
  std::vector<Token> links;  // right to left
};
}  // namespace

// False when the parenthesis that closes at close_start is not such an
// expression.
static bool space_chain(uint32_t close_start, SpaceChain& ch) {
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  // The opening parenthesis that matches.
  uint32_t depth = 0, p = close_start + 1;
  Token open{};
  for (;;) {
    if (p <= xp().stmt_start) return false;
    open = token_before(t, p);
    if (open.code == TK_RPAREN) depth++;
    if (open.code == TK_LPAREN && --depth == 0) {
      ch.open_end = p;
      break;
    }
    p = open.start;
  }
  if (open.start <= xp().stmt_start) return false;
  Token dot = token_before(t, open.start);
  if (dot.code != TK_NSDOT || dot_is_product(dot)) return false;
  if (dot.index == 0 || dot.index > dot.start || dot.start - dot.index < xp().stmt_start) raise_error(SYNTAX_ERROR);
  ch.start = dot.start - dot.index;
  for (;;) {
    if (dot.start <= ch.start) raise_error(SYNTAX_ERROR);
    Token q = token_before(t, dot.start);
    if ((q.code != TK_NAME && q.code != TK_PARENT) || q.start <= ch.start) break;
    Token before = token_before(t, q.start);
    if (before.code != TK_NSDOT) break;
    ch.links.push_back(q);
    if (ch.links.size() >= 256) raise_error(LIMIT_ERROR);
    dot = before;
  }
  ch.head_end = dot.start;
  ch.head = token_before(t, dot.start);
  return true;
}

// The namespace a link names in namespace b refers to (a new reference).
static Pocket* space_link(Pocket* b, const Token& link) {
  if (link.code == TK_PARENT) {
    Pocket* r = ns_ref_of(ns_up(b));
    take_ref(r);
    return r;
  }
  Pocket* sym = link_symbol(b, link, false);
  if (!sym) raise_error(VALUE_ERROR);
  sym = sym_resolve(sym);
  Addr v = sym_value(sym);
  if (sym_class(sym) == NC_UNDEFINED || !is_pocket_ref(v)) raise_error(VALUE_ERROR);
  take_ref(pk(v));
  return pk(v);
}

// The links from the head's value (consumed) on, then the expression in the
// space they reach. Where an array of references stands, each of its spaces
// takes the rest of the links, and the expression runs in each space so
// reached in turn, driven from a frame that collects the values in the
// array's shape.
static void space_links(Pocket* head, const SpaceChain& ch, uint32_t close_start) {
  LocalRoot cur(head, true);
  for (size_t i = ch.links.size(); i-- > 0;) {
    Pocket* b = link_space(cur.a);
    if (!b && is_ref_array(cur.a)) {
      uint32_t n = count_of(cur.p());
      LocalRoot z(new_array(nested, rank_of(cur.p()), n), true);
      std::memcpy(shape_of(z.p()), shape_of(cur.p()), 4 * size_t(rank_of(cur.p())));
      for (uint32_t k = 0; k < n; k++) slots_of(z.p())[k] = addr_of(perm_zero());
      perm_zero()->refc += n;
      for (uint32_t k = 0; k < n; k++) {
        LocalRoot item(pk(slots_of(cur.p())[k]));
        take_ref(item.p());
        LocalRoot r(item.p(), true);
        for (size_t j = i + 1; j-- > 0;) {
          Pocket* bj = link_space(r.a);
          if (!bj) raise_error(SYNTAX_ERROR);
          r.set(space_link(bj, ch.links[j]));
        }
        if (!link_space(r.a)) raise_error(is_ref_array(r.a) ? NONCE_ERROR : SYNTAX_ERROR);
        Addr old = slots_of(z.p())[k];
        slots_of(z.p())[k] = addr_of(r.give());
        release(pk(old));
      }
      cur.set(z.give());
      break;
    }
    if (!b) raise_error(SYNTAX_ERROR);
    cur.set(space_link(b, ch.links[i]));
  }
  Pocket* b = link_space(cur.a);
  if (!b && is_ref_array(cur.a)) {
    Pocket* f = frame_push(FR_SPACES, SP_SLOTS, SP_PLAIN);
    LocalRoot rf(f);
    frame_slots(rf.p())[SP_REFS] = cur.a;
    take_ref(cur.p());
    Pocket* refs = cur.p();
    Pocket* z = new_array(nested, rank_of(refs), count_of(refs));
    frame_slots(rf.p())[SP_VALUES] = addr_of(z);
    refs = pk(frame_slots(rf.p())[SP_REFS]);
    std::memcpy(shape_of(z), shape_of(refs), 4 * size_t(rank_of(refs)));
    for (uint32_t i = 0, n = std::max(count_of(z), 1u); i < n; i++) slots_of(z)[i] = addr_of(perm_zero());
    perm_zero()->refc += std::max(count_of(z), 1u);
    uint32_t* pl = frame_plain(rf.p());
    pl[SP_INDEX] = 0;
    pl[SP_OPEN_END] = ch.open_end;
    pl[SP_CLOSE_START] = close_start;
    space_run(ns_body(slots_of(refs)[0]), PH_SPACES_ITEM, ch.open_end, close_start);
    return;
  }
  if (!b) raise_error(SYNTAX_ERROR);
  space_run(b, PH_NILADIC, ch.open_end, close_start);
}

// ns.(expression): the expression between the parentheses runs in the
// namespace that the dotted name on the dot's left refers to, as executed
// text runs: above an execute frame, itself above a namespace-switch frame,
// reading the tokens between the parentheses of the running token string.
// Its value is then read as an array standing where the whole dotted
// expression stands. A head that is a name, #, ## or a system variable
// (⎕DMX) is read at once; any other head (a parenthesised expression, ⍵)
// runs in the loop inside a dotted-reference frame whose last link is the
// closing parenthesis, and the chain goes on when it has its value. An
// array of references on the left runs it in each space in turn. False
// when the parenthesis that closes at close_start is not such an
// expression.
bool space_expression(uint32_t close_start) {
  SpaceChain ch;
  if (!space_chain(close_start, ch)) return false;
  xp().pos = ch.start;
  xp().err_pos = ch.start;
  if (ch.head.start != ch.start) {
    dotted_head_push(ch.start, ch.head_end, close_start + 1);
    return true;
  }
  LocalRoot cur(nullptr, true);
  switch (ch.head.code) {
    case TK_ROOT: cur.set(ns_ref_of(ns_root())); take_ref(cur.p()); break;
    case TK_PARENT: cur.set(ns_ref_of(ns_up(sym_current_ns()))); take_ref(cur.p()); break;
    case TK_QVAR: cur.set(sysvar_ref(int(ch.head.index))); break;
    case TK_NAME: {
      Pocket* sym = running_symbol(ch.head.index);
      Addr v = sym_value(sym);
      if (sym_class(sym) == NC_UNDEFINED || !is_pocket_ref(v)) raise_error(VALUE_ERROR);
      take_ref(pk(v));
      cur.set(pk(v));
      break;
    }
    default:
      dotted_head_push(ch.start, ch.head_end, close_start + 1);
      return true;
  }
  space_links(cur.give(), ch, close_start);
  return true;
}

// Runs the tokens [open_end, close_start) of the running token string in
// namespace b as a namespace's expression; its value comes back with the
// phase `resume`, the namespace that was current current again.
static void space_run(Pocket* b, Phase resume, uint32_t open_end, uint32_t close_start) {
  LocalRoot space(b);
  LocalRoot sw(ns_switch_push(space.p(), resume));
  ns_switch_call([&] {
    Addr ts = reg(XR_TOKSTR), nl = reg(XR_NAMELIST);
    take_ref(pk(ts));
    take_ref(pk(nl));
    LocalRoot rts(pk(ts), true), rnl(pk(nl), true);
    Pocket* f = frame_push(FR_EXECUTE, XR_SAVED, XP_WORDS + 2);
    context_save(f);
    frame_plain(f)[XP_WORDS] = PH_NS_BACK;
    frame_plain(f)[EXECUTE_SUSPENDED_WORD] = EXECUTE_EXPRESSION;
    reg_put(XR_TOKSTR, addr_of(rts.give()));
    reg_put(XR_NAMELIST, addr_of(rnl.give()));
    xp() = ExecPlain{};
    xp().flags = XF_EVALUATED;
    xp().line_start = xp().stmt_start = open_end;
    xp().line_end = xp().stmt_end = xp().pos = close_start;
    xp().phase = PH_READ;
  }, sw);
}

// One space of refs.(expression) gave its value: it joins the others, and
// the next space runs the expression; after the last the values, in the
// shape of the references, are read as an array where the whole dotted
// expression stands.
void spaces_item_done() {
  Pocket* f = si_top();
  if (!f || frame_tag_of(f) != FR_SPACES) system_error(161, 3);
  LocalRoot rf(f);
  Addr v = reg_take(XR_VALUE);
  LocalRoot rv(is_pocket_ref(v) ? pk(v) : nullptr, true);
  if (!rv.p()) raise_error(VALUE_ERROR);
  uint32_t* pl = frame_plain(rf.p());
  Pocket* z = pk(frame_slots(rf.p())[SP_VALUES]);
  uint32_t i = pl[SP_INDEX];
  Addr old = slots_of(z)[i];
  slots_of(z)[i] = addr_of(rv.give());
  release(pk(old));
  pl[SP_INDEX] = ++i;
  Pocket* refs = pk(frame_slots(rf.p())[SP_REFS]);
  if (i < count_of(refs)) {
    space_run(ns_body(slots_of(refs)[i]), PH_SPACES_ITEM, pl[SP_OPEN_END], pl[SP_CLOSE_START]);
    return;
  }
  Addr values = frame_slots(rf.p())[SP_VALUES];
  frame_slots(rf.p())[SP_VALUES] = 0;
  frame_pop();
  reg_put(XR_VALUE, addr_of(nested_simplified(pk(values))));
  xp().phase = PH_NILADIC;
}

// The head of a dotted name has its value (the phrase ending at its start
// is done): the rest of the chain follows. False when no dotted name waits.
bool dotted_head_done() {
  Pocket* f = si_top();
  if (!f || frame_tag_of(f) != FR_DOTTED || frame_plain(f)[DT_START] != xp().stmt_start) return false;
  Addr v = reg_take(XR_VALUE);
  bool fn = !v && !reg_empty(XR_TOKFN);
  LocalRoot rv(is_pocket_ref(v) ? pk(v) : nullptr, true);
  reg_clear(XR_TOKFN);
  uint32_t* pl = frame_plain(f);
  uint32_t last_end = pl[DT_LAST_END], start = pl[DT_START], saved = pl[DT_FLAGS];
  xp().stmt_start = pl[DT_STMT_START];
  pop_phrase_frame(f);
  xp().flags = (xp().flags & ~XF_SHY) | (saved & XF_SHY);
  if (fn || !rv.p()) raise_error(SYNTAX_ERROR);
  xp().pos = start;
  xp().err_pos = start;
  if (token_before(tokstr_bytes(reg_p(XR_TOKSTR)), last_end).code == TK_RPAREN) {
    // (refs).(expression)
    SpaceChain sc;
    if (!space_chain(last_end - 1, sc)) raise_error(SYNTAX_ERROR);
    space_links(rv.give(), sc, last_end - 1);
    return true;
  }
  DotChain ch = dotted_chain(last_end);
  dotted_links(rv.p(), ch);
  return true;
}

// ================================================================ registration

void space_register() {
  frame_leave_hook = ns_frame_leave;
  operator_fn[OP_NSBOUND] = apply_bound;
  clear_ws_add_hook(CLEAR_ROOT_NS, clear_root_ns);
  clear_ws_add_hook(CLEAR_ROOT_NS, clear_session_ns);
  sysvar_set_hooks(SV_SE, session_ns_ref, nullptr);
  sysvar_detach_block = detach_block;
  sysvar_attach_block = attach_block;
  display_object_hook = display_reference;
  heap_add_cache(collect_for_room);
  struct {
    const char16_t* name;
    SysMonadic m;
    SysDyadic d;
  } fns[] = {{u"NS", quad_ns_m, quad_ns},
             {u"CS", quad_cs, nullptr},
             {u"FIX", quad_fix_m, quad_fix},
             {u"DF", quad_df, quad_df_d}};
  for (auto& f : fns) {
    const SysName* e = sysname_find(f.name, std::char_traits<char16_t>::length(f.name));
    if (!e) system_error(CHK_NAMESPACE, 2);
    if (f.m) sysname_set_monadic(sysname_index(e->code), f.m);
    if (f.d) sysname_set_dyadic(sysname_index(e->code), f.d);
  }
  if (const SysName* e = sysname_find(u"THIS", 4)) sysname_set_niladic(sysname_index(e->code), quad_this);
}
