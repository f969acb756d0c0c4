#include "symbol.h"

#include <cstring>
#include <memory>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "space.h"
#include "sysname.h"
#include "sysvar.h"

// Integrity codes of a tree whose links disagree with the counts.
constexpr int CHK_SYMBOL_LINKS = 160;

// ================================================================ the symbol table record
//
// The root slot RS_SYMTAB holds a kind-4 record: word 3 the current namespace,
// word 4 the root of the constant table's tree. Both are counted.

enum SymtabWord : uint32_t { ST_CURRENT_NS = 3, ST_CONSTANTS = 4 };

static Pocket* symtab() { return root_pocket(RS_SYMTAB); }

static void clear_symtab() {
  Pocket* t = heap_get_space(7);
  t->refc = 1;
  t->type = KIND_REC4;
  std::memset(words(t) + 3, 0, 16);
  root_set(RS_SYMTAB, t);
  release(t);
}

// ================================================================ namespaces
//
// The namespace objects belong to space.h; a symbol tree hangs from the
// body's tree slot.

Addr* sym_tree_slot(Pocket* ns) { return ns_tree_slot(ns); }

Pocket* sym_root_ns() { return root_pocket(RS_ROOT_NS); }

Pocket* sym_current_ns() {
  Pocket* t = symtab();
  if (!t) return nullptr;
  Addr a = words(t)[ST_CURRENT_NS];
  return is_pocket_ref(a) ? pk(a) : nullptr;
}

// The namespace's block of system variables becomes the current block.
void sym_set_current_ns(Pocket* ns) {
  Pocket* t = symtab();
  if (!t) system_error(CHK_SYMBOL_LINKS, 1);
  if (ns) take_ref(ns);
  Addr old = words(t)[ST_CURRENT_NS];
  words(t)[ST_CURRENT_NS] = ns ? addr_of(ns) : 0;
  if (is_pocket_ref(old)) release(pk(old));
  if (Pocket* block = ns_block(ns)) root_set(RS_SV_NAMESPACE, block);
}

// ================================================================ names

bool sym_is_name_start(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  if (c < 0x100)
    return (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xDD) || (c >= 0xDF && c <= 0xF6) ||
           (c >= 0xF8 && c <= 0xFC) || c == 0xFE;
  return c == 0x2206 || c == 0x2359 || (c >= 0x24B6 && c <= 0x24CF);
}

bool sym_is_name_char(char32_t c) { return (c >= '0' && c <= '9') || sym_is_name_start(c); }

bool sym_valid_name(const char32_t* text, size_t len) {
  if (len == 0 || !sym_is_name_start(text[0])) return false;
  for (size_t i = 1; i < len; i++)
    if (!sym_is_name_char(text[i])) return false;
  return true;
}

uint32_t sym_name_length(Pocket* s) {
  const char16_t* n = sym_name(s);
  uint32_t i = 0;
  while (n[i]) i++;
  return i;
}

// ================================================================ keys
//
// A search key: the name (for a constant, the spelling) in UTF-16 units, and
// for a constant its hash and value. Names never hold a zero unit: the zero
// ends a stored name.

struct TreeKey {
  const char16_t* name;
  uint32_t len;
  bool constant;
  uint32_t hash;
  Pocket* value;   // constants: re-read after any allocation
};

// A name converted to UTF-16 in host memory, short names on the stack.
class NameUnits {
 public:
  NameUnits(const void* text, uint32_t len, ElType type) {
    uint64_t room = type == wchar32 ? 2ull * len : len;
    char16_t* out = small_;
    if (room > sizeof small_ / sizeof small_[0]) {
      big_.reset(new char16_t[room]);
      out = big_.get();
    }
    uint32_t n = 0;
    for (uint32_t i = 0; i < len; i++) {
      uint32_t c = type == wchar32   ? static_cast<const uint32_t*>(text)[i]
                   : type == wchar16 ? static_cast<const uint16_t*>(text)[i]
                                     : static_cast<const uint8_t*>(text)[i];
      if (c == 0 || c > 0x10FFFF) valid_ = false;
      if (c > 0xFFFF) {
        c -= 0x10000;
        out[n++] = static_cast<char16_t>(0xD800 + (c >> 10));
        out[n++] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
      } else {
        out[n++] = static_cast<char16_t>(c);
      }
    }
    units_ = out;
    len_ = n;
  }
  const char16_t* units() const { return units_; }
  uint32_t len() const { return len_; }
  bool valid() const { return valid_ && len_ > 0; }

 private:
  char16_t small_[64];
  std::unique_ptr<char16_t[]> big_;
  const char16_t* units_ = nullptr;
  uint32_t len_ = 0;
  bool valid_ = true;
};

static int units_compare(const char16_t* a, uint32_t alen, const char16_t* b) {
  for (uint32_t i = 0;; i++) {
    if (i == alen) return b[i] ? -1 : 0;
    char16_t y = b[i];
    if (y == 0) return 1;
    if (a[i] != y) return a[i] < y ? -1 : 1;
  }
}

// Bytes of the data of a simple array; for boolean the last byte is masked
// by the caller.
static uint32_t data_bytes(Pocket* p) {
  uint32_t n = count_of(p);
  ElType t = eltype_of(p);
  return t == boolean ? (n + 7) / 8 : n * eltype_desc[t].bytes;
}

static uint8_t last_byte_mask(Pocket* p) {
  uint32_t n = count_of(p);
  if (eltype_of(p) != boolean || (n & 7) == 0) return 0xFF;
  return static_cast<uint8_t>(0xFF00 >> (n & 7));
}

// Total order of constant values: element type, rank, shape, data.
static int value_compare(Pocket* a, Pocket* b) {
  if (a == b) return 0;
  uint32_t ta = a->type & 0xFF0, tb = b->type & 0xFF0;   // rank and element type
  if (ta != tb) return ta < tb ? -1 : 1;
  for (uint32_t i = 0; i < rank_of(a); i++)
    if (shape_of(a)[i] != shape_of(b)[i]) return shape_of(a)[i] < shape_of(b)[i] ? -1 : 1;
  if (eltype_of(a) == nested) return addr_of(a) < addr_of(b) ? -1 : 1;
  uint32_t n = data_bytes(a);
  if (n == 0) return 0;
  const uint8_t* da = static_cast<const uint8_t*>(data_of(a));
  const uint8_t* db = static_cast<const uint8_t*>(data_of(b));
  if (int c = std::memcmp(da, db, n - 1)) return c < 0 ? -1 : 1;
  uint8_t m = last_byte_mask(a);
  uint8_t x = da[n - 1] & m, y = db[n - 1] & m;
  return x == y ? 0 : (x < y ? -1 : 1);
}

static uint32_t fnv(uint32_t h, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++) h = (h ^ b[i]) * 16777619u;
  return h;
}

static uint32_t constant_hash(Pocket* v, const char16_t* spelling, uint32_t len) {
  uint32_t h = 2166136261u;
  uint32_t tw = v->type & 0xFF0;
  h = fnv(h, &tw, 4);
  h = fnv(h, shape_of(v), 4 * rank_of(v));
  if (eltype_of(v) != nested) {
    uint32_t n = data_bytes(v);
    if (n) {
      h = fnv(h, data_of(v), n - 1);
      uint8_t last = static_cast<const uint8_t*>(data_of(v))[n - 1] & last_byte_mask(v);
      h = fnv(h, &last, 1);
    }
  }
  return fnv(h, spelling, 2 * size_t(len));
}

static int key_compare(const TreeKey& k, Pocket* node) {
  if (k.constant) {
    uint32_t h = words(node)[SYM_OWNER];
    if (k.hash != h) return k.hash < h ? -1 : 1;
    if (int c = value_compare(k.value, pk(sym_value(node)))) return c;
  }
  return units_compare(k.name, k.len, sym_name(node));
}

// The key of a record already in a tree (pointers into the record itself).
static TreeKey key_of(Pocket* s) {
  TreeKey k{sym_name(s), sym_name_length(s), sym_is_constant(s), 0, nullptr};
  if (k.constant) {
    k.hash = words(s)[SYM_OWNER];
    k.value = pk(sym_value(s));
  }
  return k;
}

// ================================================================ threaded trees

static inline Pocket* link(Pocket* n, uint32_t w) {
  Addr a = words(n)[w];
  return is_pocket_ref(a) ? pk(a) : nullptr;
}
static inline void set_link(Pocket* n, uint32_t w, Pocket* to) { words(n)[w] = to ? addr_of(to) : 0; }
static inline bool threaded(const Pocket* n) { return n->type & SYM_THREAD; }
static inline Pocket* right_child(Pocket* n) { return threaded(n) ? nullptr : link(n, SYM_RIGHT); }

static Pocket* leftmost(Pocket* n) {
  while (Pocket* l = link(n, SYM_LEFT)) n = l;
  return n;
}

static Pocket* successor(Pocket* n) {
  if (threaded(n)) return link(n, SYM_RIGHT);
  return leftmost(link(n, SYM_RIGHT));
}

// Rebalancing, vine and compress in place. The tree is first made a vine
// (every right link a child, every left link empty) by one walk in name
// order; passes of left rotations along the vine then compress it, ⌊n/2⌋ in
// the first and ⌊m/2⌋ for the m nodes still on the vine in each further pass;
// a last walk puts the threads back. Parent links keep their count (every
// node has one before and after); the predecessor's thread moves to the
// nodes that have a left subtree afterwards, so counts follow it.
static void tree_rebalance(Addr* root) {
  if (!is_pocket_ref(*root)) return;
  Pocket* first = leftmost(pk(*root));
  uint32_t n = 0;
  for (Pocket* x = first; x;) {
    Pocket* next = successor(x);
    if (link(x, SYM_LEFT)) x->refc--;   // its predecessor's thread
    set_link(x, SYM_LEFT, nullptr);
    set_link(x, SYM_RIGHT, next);
    x->type &= ~SYM_THREAD;
    x = next;
    n++;
  }
  *root = addr_of(first);

  auto compress = [root](uint32_t count) {
    Addr* slot = root;
    for (uint32_t i = 0; i < count; i++) {
      Pocket* child = pk(*slot);
      Pocket* grand = link(child, SYM_RIGHT);
      set_link(child, SYM_RIGHT, link(grand, SYM_LEFT));
      set_link(grand, SYM_LEFT, child);
      *slot = addr_of(grand);
      slot = reinterpret_cast<Addr*>(words(grand) + SYM_RIGHT);
    }
  };
  uint32_t k = n / 2, m = n - k;
  compress(k);
  while (m > 1) {
    k = m / 2;
    compress(k);
    m -= k;
  }

  // Threads: in name order, a node without a right child threads to the next.
  std::vector<Pocket*> stack;
  Pocket* cur = pk(*root);
  Pocket* prev = nullptr;
  while (cur || !stack.empty()) {
    while (cur) {
      stack.push_back(cur);
      cur = link(cur, SYM_LEFT);
    }
    cur = stack.back();
    stack.pop_back();
    if (prev && !link(prev, SYM_RIGHT)) {
      set_link(prev, SYM_RIGHT, cur);
      prev->type |= SYM_THREAD;
      cur->refc++;
    }
    prev = cur;
    cur = link(cur, SYM_RIGHT);
  }
  if (prev) {
    set_link(prev, SYM_RIGHT, nullptr);
    prev->type |= SYM_THREAD;
  }
}

struct SearchEnd {
  Pocket* found;    // the node with the key, or nullptr
  Pocket* parent;   // where a miss ended (nullptr: empty tree)
  int side;
};

// Every step down counts; 32 steps without reaching the end rebalance the
// tree and start again (at most once per search).
static SearchEnd tree_search(Addr* root, const TreeKey& k, bool may_rebalance) {
  for (;;) {
    SearchEnd e{nullptr, nullptr, 0};
    Pocket* n = is_pocket_ref(*root) ? pk(*root) : nullptr;
    uint32_t steps = 0;
    bool restart = false;
    while (n) {
      int c = key_compare(k, n);
      if (c == 0) {
        e.found = n;
        return e;
      }
      e.parent = n;
      e.side = c < 0 ? -1 : 1;
      Pocket* next = c < 0 ? link(n, SYM_LEFT) : right_child(n);
      if (!next) return e;
      if (++steps >= 32 && may_rebalance) {
        restart = true;
        break;
      }
      n = next;
    }
    if (!restart) return e;
    tree_rebalance(root);
    may_rebalance = false;
  }
}

// Links the new leaf x (count 1 for its parent link) below parent on side.
static void tree_insert(Addr* root, Pocket* parent, int side, Pocket* x) {
  set_link(x, SYM_LEFT, nullptr);
  x->type |= SYM_THREAD;
  if (!parent) {
    set_link(x, SYM_RIGHT, nullptr);
    *root = addr_of(x);
  } else if (side < 0) {
    set_link(parent, SYM_LEFT, x);
    set_link(x, SYM_RIGHT, parent);   // the successor of a left leaf is its parent
    parent->refc++;
  } else {
    set_link(x, SYM_RIGHT, link(parent, SYM_RIGHT));   // the parent's thread moves down
    set_link(parent, SYM_RIGHT, x);
    parent->type &= ~SYM_THREAD;
  }
}

// The slot that holds x: its parent's link on that side, or the root slot.
static Addr* parent_slot(Addr* root, Pocket* parent, int side) {
  if (!parent) return root;
  return reinterpret_cast<Addr*>(words(parent) + (side < 0 ? SYM_LEFT : SYM_RIGHT));
}

static Pocket* rightmost_thread_to(Pocket* left_subtree, Pocket* x) {
  Pocket* q = left_subtree;
  while (!threaded(q)) q = link(q, SYM_RIGHT);
  if (link(q, SYM_RIGHT) != x) system_error(CHK_SYMBOL_LINKS, static_cast<int>(addr_of(x)));
  return q;
}

// Takes x out of its tree. x's links are moved or cleared so that freeing it
// releases only its value and owner; the counts of the nodes that lose or
// gain a thread are adjusted in place (their own holders do not change).
static void tree_unlink(Addr* root, Pocket* x, Pocket* parent, int side) {
  Addr* from = parent_slot(root, parent, side);
  Pocket* l = link(x, SYM_LEFT);
  Pocket* r = right_child(x);
  if (!l && !r) {
    if (!parent) {
      *root = 0;
    } else if (side < 0) {
      *from = 0;
      parent->refc--;   // x's thread to its parent goes
    } else {
      words(parent)[SYM_RIGHT] = words(x)[SYM_RIGHT];
      parent->type |= SYM_THREAD;
    }
  } else if (l && !r) {
    Pocket* q = rightmost_thread_to(l, x);
    words(q)[SYM_RIGHT] = words(x)[SYM_RIGHT];
    *from = addr_of(l);
  } else if (!l) {
    *from = addr_of(r);
  } else {
    Pocket* q = rightmost_thread_to(l, x);
    Pocket* s = r;
    Pocket* sp = nullptr;
    while (Pocket* sl = link(s, SYM_LEFT)) {
      sp = s;
      s = sl;
    }
    if (sp) {
      if (threaded(s)) {
        words(sp)[SYM_LEFT] = 0;
        sp->refc--;   // s's thread to sp goes
      } else {
        words(sp)[SYM_LEFT] = words(s)[SYM_RIGHT];
      }
      set_link(s, SYM_RIGHT, r);
      s->type &= ~SYM_THREAD;
    }
    set_link(s, SYM_LEFT, l);
    set_link(q, SYM_RIGHT, s);
    s->refc++;   // q's thread now ends at s
    *from = addr_of(s);
  }
  words(x)[SYM_LEFT] = 0;
  words(x)[SYM_RIGHT] = 0;
}

// ================================================================ lookup

static Addr* constants_slot() { return reinterpret_cast<Addr*>(words(symtab()) + ST_CONSTANTS); }

static Pocket* new_record(uint32_t len) {
  uint32_t n = SYM_NAME + (len + 2) / 2;
  Pocket* s = heap_get_space(n);
  std::memset(words(s) + 1, 0, 4 * size_t(n - 1));
  s->refc = 1;
  return s;
}

static void copy_name(Pocket* s, const char16_t* name, uint32_t len) {
  char16_t* d = reinterpret_cast<char16_t*>(words(s) + SYM_NAME);
  std::memcpy(d, name, 2 * size_t(len));
  d[len] = 0;
}

Pocket* sym_create_none(Pocket*, Pocket*, int, const char16_t*, uint32_t, void*) { return nullptr; }

Pocket* sym_create_standard(Pocket* ns, Pocket*, int, const char16_t* name, uint32_t len, void*) {
  LocalRoot rns(ns);
  Pocket* s = new_record(len);
  s->type = KIND_SYMBOL | SYM_THREAD | SYM_CREATED | SYM_OWNED;
  copy_name(s, name, len);
  words(s)[SYM_OWNER] = rns.a;
  take_ref(rns.p());
  // The allocation may have compacted or released: find the place again.
  Addr* root = sym_tree_slot(rns.p());
  TreeKey k{name, len, false, 0, nullptr};
  SearchEnd e = tree_search(root, k, true);
  if (e.found) {   // made meanwhile: keep that one
    release(s);
    return e.found;
  }
  tree_insert(root, e.parent, e.side, s);
  return s;
}

Pocket* sym_find_in(Pocket* ns, const void* text, uint32_t len, ElType type, SymCreate create,
                    void* ctx) {
  Addr* root = sym_tree_slot(ns);
  if (!root) return nullptr;
  NameUnits u(text, len, type);
  if (!u.valid()) return nullptr;
  TreeKey k{u.units(), u.len(), false, 0, nullptr};
  SearchEnd e = tree_search(root, k, true);
  if (e.found) return sym_resolve(e.found);
  Pocket* s = create(ns, e.parent, e.side, u.units(), u.len(), ctx);
  return s ? sym_resolve(s) : nullptr;
}

Pocket* sym_find(const void* text, uint32_t len, ElType type, SymCreate create, void* ctx) {
  return sym_find_in(sym_current_ns(), text, len, type, create, ctx);
}

Pocket* sym_find_system(uint32_t index) {
  const SysName* e = sysname_reverse(uint8_t(index), SK_VARIABLE);
  if (!e) return nullptr;
  std::u16string name = u"⎕";
  name += e->name;
  Pocket* s = sym_find(name.data(), uint32_t(name.size()), wchar16);
  if (s && sym_class(s) == NC_UNDEFINED && !sym_value(s))
    s->type = (s->type & ~(SYM_CLASS | SYM_SYSVAR)) | NC_SYSTEM << SYM_CLASS_SHIFT |
              (index << SYM_SYSVAR_SHIFT & SYM_SYSVAR);
  return s;
}

Pocket* sym_resolve(Pocket* s, Pocket** last) {
  Pocket* obj = s;
  for (int i = 0; i < 256 && sym_class(s) == NC_ALIAS; i++) {
    Addr v = sym_value(s);
    if (!is_pocket_ref(v)) break;
    Pocket* t = pk(v);
    obj = t;
    if (kind_of(t) != KIND_SYMBOL) {
      Addr f = words(t)[3];
      if (!is_pocket_ref(f) || kind_of(pk(f)) != KIND_SYMBOL) break;
      t = pk(f);
    }
    s = t;
  }
  if (last) *last = obj;
  return s;
}

Pocket* sym_first(Pocket* ns) {
  Addr* root = sym_tree_slot(ns);
  if (!root || !is_pocket_ref(*root)) return nullptr;
  return leftmost(pk(*root));
}

Pocket* sym_next(Pocket* s) { return successor(s); }

static uint32_t tree_depth(Addr root) {
  if (!is_pocket_ref(root)) return 0;
  uint32_t best = 0;
  std::vector<std::pair<Pocket*, uint32_t>> stack{{pk(root), 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    if (d > best) best = d;
    if (Pocket* l = link(n, SYM_LEFT)) stack.push_back({l, d + 1});
    if (Pocket* r = right_child(n)) stack.push_back({r, d + 1});
  }
  return best;
}

uint32_t sym_tree_depth(Pocket* ns) {
  Addr* root = sym_tree_slot(ns);
  return root ? tree_depth(*root) : 0;
}

// ================================================================ constants

Pocket* sym_intern_constant(LocalRoot& value, const char16_t* spelling, uint32_t len) {
  uint32_t hash = constant_hash(value.p(), spelling, len);
  TreeKey k{spelling, len, true, hash, value.p()};
  SearchEnd e = tree_search(constants_slot(), k, true);
  if (e.found) return e.found;
  Pocket* c = new_record(len);
  c->type = KIND_SYMBOL | SYM_THREAD | SYM_CREATED | SYM_CONSTANT | NC_VARIABLE << SYM_CLASS_SHIFT;
  copy_name(c, spelling, len);
  words(c)[SYM_OWNER] = hash;
  words(c)[SYM_VALUE] = value.a;
  take_ref(value.p());
  k.value = value.p();
  e = tree_search(constants_slot(), k, true);
  if (e.found) {
    release(c);
    return e.found;
  }
  tree_insert(constants_slot(), e.parent, e.side, c);
  return c;
}

uint32_t sym_constant_count() {
  if (!symtab() || !is_pocket_ref(*constants_slot())) return 0;
  uint32_t n = 0;
  for (Pocket* c = leftmost(pk(*constants_slot())); c; c = successor(c)) n++;
  return n;
}

// ================================================================ release hook
//
// A symbol's count falls to its tree links (its parent link, and its
// predecessor's thread when it has a left subtree) when the last name list,
// frame or alias that held it lets go. An undefined name, or a constant, then
// leaves its tree and is freed; a name with a value or a saved value stays.

static Addr* tree_root_of(Pocket* s) {
  if (sym_is_constant(s)) return symtab() ? constants_slot() : nullptr;
  if (!(s->type & SYM_OWNED) || !is_pocket_ref(words(s)[SYM_OWNER])) return nullptr;
  return sym_tree_slot(pk(words(s)[SYM_OWNER]));
}

static bool sym_release_hook(Pocket* s) {
  Addr* root = tree_root_of(s);
  if (!root) return s->refc > 0;
  if (!sym_is_constant(s) &&
      (sym_class(s) != NC_UNDEFINED || sym_value(s) || (s->type & (SYM_LOCALISED | SYM_EDITOR))))
    return true;
  // The search reports the found node's parent and side as it went down.
  SearchEnd e = tree_search(root, key_of(s), false);
  if (e.found != s) return s->refc > 0;
  uint32_t tree_refs = 1 + (link(s, SYM_LEFT) ? 1 : 0);
  if (s->refc > tree_refs) return true;
  if (s->refc < tree_refs) system_error(CHK_SYMBOL_LINKS, static_cast<int>(addr_of(s)));
  tree_unlink(root, s, e.parent, e.side);
  return false;
}

// ================================================================ values

void (*sym_assign_watch)(Pocket* s) = nullptr;

void sym_assign(Pocket* s, Addr value, uint32_t cls) {
  Addr old = words(s)[SYM_VALUE];
  words(s)[SYM_VALUE] = value;
  sym_set_class(s, cls);
  if (is_pocket_ref(old)) release(pk(old));
  if (sym_assign_watch) sym_assign_watch(s);
}

bool sym_expunge(Pocket* s) {
  uint32_t c = sym_class(s);
  if (c == NC_LABEL || c == NC_SYSTEM) return false;
  sym_assign(s, 0, NC_UNDEFINED);
  return true;
}

constexpr uint32_t DFN_TYPE = 0x5145;

uint32_t sym_class_of_value(Addr v) {
  if (v == 0) return NC_UNDEFINED;
  if (!is_pocket_ref(v)) return NC_FUNCTION;   // a function code
  Pocket* p = pk(v);
  switch (kind_of(p)) {
    case KIND_SIMPLE:
    case KIND_NESTED: return NC_VARIABLE;
    case KIND_REC3: return (p->type & (3u << 11)) ? NC_OPERATOR : NC_FUNCTION;   // operand flags
    case KIND_OPT3:
    case KIND_VARREC6: return NC_FUNCTION;
    case KIND_OBJECT: {
      uint32_t t = p->type & 0xFFFF;
      if (t == DFN_TYPE) return NC_FUNCTION;
      if (t == NS_REF_TAG || t == NS_BODY_TAG) return NC_NAMESPACE;
      return NC_VARIABLE;
    }
    default: return NC_VARIABLE;
  }
}

// ================================================================ localisation

// Entry state beyond the specified bits: bit 28 marks an entry that was applied.
constexpr uint32_t SE_APPLIED = 1u << 28;

// What entering does for each shadow kind: the class given (CLS_OF_VALUE: the
// class of the value; CLS_NONE: nothing happens) and whether the entry's value
// is given.
constexpr uint8_t CLS_OF_VALUE = 0xFE, CLS_NONE = 0xFF;
struct ShadowRule {
  uint8_t cls;
  bool gives_value;
};
constexpr std::array<ShadowRule, 16> make_shadow_rules() {
  std::array<ShadowRule, 16> t{};
  for (auto& r : t) r = {CLS_NONE, false};
  t[SHADOW_LOCAL] = {NC_UNDEFINED, false};
  t[SHADOW_LABEL] = {NC_LABEL, true};
  t[SHADOW_LEFT_ARG] = {CLS_OF_VALUE, true};
  t[SHADOW_RIGHT_ARG] = {CLS_OF_VALUE, true};
  t[SHADOW_LEFT_OPERAND] = {CLS_OF_VALUE, true};
  t[SHADOW_RIGHT_OPERAND] = {CLS_OF_VALUE, true};
  t[SHADOW_RESULT] = {NC_UNDEFINED, false};
  t[SHADOW_SYSVAR] = {NC_SYSTEM, false};
  return t;
}
static constexpr auto shadow_rules = make_shadow_rules();

static uint32_t frame_room(Pocket* f) { return (size_of(f) - LF_ENTRIES) / 3; }

Pocket* local_frame_new(uint32_t n) {
  uint64_t size = LF_ENTRIES + 3ull * n;
  if (size > 0x7FFFFFFF) raise_error(LIMIT_ERROR);
  Pocket* f = heap_get_space(static_cast<uint32_t>(size));
  std::memset(words(f) + 1, 0, 4 * size_t(size - 1));
  f->refc = 1;
  f->type = LOCAL_FRAME_TYPE;
  return f;
}

void local_frame_add(Pocket* f, Pocket* sym, uint32_t kind, Addr value) {
  uint32_t n = local_frame_count(f);
  if (n >= frame_room(f)) system_error(CHK_SYMBOL_LINKS, 2);
  uint32_t* e = local_frame_entry(f, n);
  take_ref(sym);
  e[0] = addr_of(sym);
  e[1] = value;
  e[2] = kind & 15;
  words(f)[LF_COUNT] = n + 1;
}

void sym_localise(Pocket* f, uint32_t i, Addr value, uint32_t cls) {
  uint32_t* e = local_frame_entry(f, i);
  Pocket* s = pk(e[0]);
  uint32_t st = sym_class(s) | ((s->type & SYM_EDITOR) >> SYM_EDITOR_SHIFT) << 4 |
                ((s->type & SYM_LOCALISED) ? 1u << 30 : 0) | ((s->type & SYM_STATE30) ? 1u << 31 : 0);
  e[1] = words(s)[SYM_VALUE];
  e[2] = st | SE_APPLIED;
  words(s)[SYM_VALUE] = value;
  sym_set_class(s, cls);
  s->type |= SYM_LOCALISED;
}

static uint32_t sysvar_index(Pocket* s) { return (s->type & SYM_SYSVAR) >> SYM_SYSVAR_SHIFT; }

// Step 1 of entering: local names belong to the namespace of execution.
static void frame_rebind(LocalRoot& frame) {
  Pocket* ns = sym_current_ns();
  for (uint32_t i = 0; i < local_frame_count(frame.p()); i++) {
    Pocket* s = pk(local_frame_entry(frame.p(), i)[0]);
    if (sym_class(s) == NC_SYSTEM || !(s->type & SYM_OWNED) || pk(words(s)[SYM_OWNER]) == ns) continue;
    std::u16string name(sym_name(s), sym_name_length(s));
    Pocket* t = sym_find_in(sym_current_ns(), name.data(), static_cast<uint32_t>(name.size()),
                            wchar16, sym_create_standard);
    if (!t) system_error(CHK_SYMBOL_LINKS, 3);
    uint32_t* e = local_frame_entry(frame.p(), i);
    take_ref(t);
    Addr old = e[0];
    e[0] = addr_of(t);
    release(pk(old));
    ns = sym_current_ns();
  }
}

// Step 3: the items of a right argument given to a parenthesised list of
// names, checked before anything changes and made one per name.
static void frame_split_right(LocalRoot& frame) {
  Pocket* f = frame.p();
  uint32_t names = 0, first = UINT32_MAX;
  for (uint32_t i = 0; i < local_frame_count(f); i++)
    if ((local_frame_entry(f, i)[2] & 15) == SHADOW_RIGHT_ARG) {
      if (first == UINT32_MAX) first = i;
      names++;
    }
  if (!names) return;
  Addr ra = local_frame_entry(f, first)[1];
  if (!is_pocket_ref(ra) || !is_array(pk(ra)) || rank_of(pk(ra)) != 1) raise_error(RANK_ERROR);
  if (count_of(pk(ra)) != names) raise_error(LENGTH_ERROR);
  LocalRoot arg(pk(ra), true);
  take_ref(arg.p());
  Cursor c;
  cursor_open(&c, &arg);
  cursor_set_target(&c, nested);
  for (uint32_t i = first, j = 0; j < names; i++) {
    uint32_t* e = local_frame_entry(frame.p(), i);
    if ((e[2] & 15) != SHADOW_RIGHT_ARG) continue;
    cursor_next(&c);
    Pocket* item = pk(c.as_pocket());
    take_ref(item);
    e = local_frame_entry(frame.p(), i);
    Addr old = e[1];
    e[1] = addr_of(item);
    if (is_pocket_ref(old)) release(pk(old));
    j++;
  }
}

void local_frame_enter(LocalRoot& frame, bool split_right) {
  frame_rebind(frame);
  if (split_right) frame_split_right(frame);
  // The system variables' current values first: reading one may fail, and
  // nothing is applied yet.
  for (uint32_t i = 0; i < local_frame_count(frame.p()); i++) {
    uint32_t* e = local_frame_entry(frame.p(), i);
    if ((e[2] & 15) != SHADOW_SYSVAR || sym_class(pk(e[0])) != NC_SYSTEM) continue;
    Pocket* v = sysvar_save(int(sysvar_index(pk(e[0]))));
    e = local_frame_entry(frame.p(), i);
    if (is_pocket_ref(e[1])) release(pk(e[1]));
    e[1] = v ? addr_of(v) : 0;
  }
  uint32_t n = local_frame_count(frame.p());
  for (uint32_t i = 0; i < n; i++) {
    uint32_t* e = local_frame_entry(frame.p(), i);
    uint32_t kind = e[2] & 15;
    const ShadowRule& r = shadow_rules[kind];
    if (r.cls == CLS_NONE) continue;
    Pocket* s = pk(e[0]);
    if (kind == SHADOW_SYSVAR) {
      if (sym_class(s) != NC_SYSTEM) continue;
      uint32_t st = NC_SYSTEM | ((s->type & SYM_EDITOR) >> SYM_EDITOR_SHIFT) << 4 |
                    ((s->type & SYM_LOCALISED) ? 1u << 30 : 0) |
                    ((s->type & SYM_STATE30) ? 1u << 31 : 0);
      e[2] = st | SE_APPLIED;
      s->type |= SYM_LOCALISED;
      continue;
    }
    Addr value = r.gives_value ? e[1] : 0;
    if (!r.gives_value && is_pocket_ref(e[1])) release(pk(e[1]));
    e[1] = 0;
    uint32_t cls = r.cls == CLS_OF_VALUE ? sym_class_of_value(value) : r.cls;
    sym_localise(frame.p(), i, value, cls);
  }
}

void local_frame_leave(Pocket* frame) {
  LocalRoot f(frame);
  for (uint32_t i = local_frame_count(f.p()); i-- > 0;) {
    uint32_t* e = local_frame_entry(f.p(), i);
    Addr sa = e[0], saved = e[1];
    uint32_t st = e[2];
    e[0] = e[1] = 0;
    e[2] = 0;
    words(f.p())[LF_COUNT] = i;
    if (!is_pocket_ref(sa)) continue;
    LocalRoot sym(pk(sa), true);   // the entry's reference, dropped at the end
    if (st & SE_APPLIED) {
      Pocket* s = sym.p();
      if ((st & 15) == NC_SYSTEM && sym_class(s) == NC_SYSTEM) {
        sysvar_unsave(int(sysvar_index(s)), is_pocket_ref(saved) ? pk(saved) : nullptr);
        s = sym.p();
      } else {
        Addr cur = words(s)[SYM_VALUE];
        words(s)[SYM_VALUE] = saved;
        sym_set_class(s, st & 15);
        if (is_pocket_ref(cur)) release(pk(cur));
      }
      s->type = (s->type & ~(SYM_LOCALISED | SYM_STATE30 | SYM_EDITOR)) |
                ((st & (1u << 30)) ? SYM_LOCALISED : 0) | ((st & (1u << 31)) ? SYM_STATE30 : 0) |
                ((st >> 4) & 0xFF) << SYM_EDITOR_SHIFT;
    } else if (is_pocket_ref(saved)) {
      release(pk(saved));
    }
  }
}

void local_frame_localise(LocalRoot& frame, Pocket* sym) {
  Addr sa = addr_of(sym);
  for (uint32_t i = 0; i < local_frame_count(frame.p()); i++)
    if (local_frame_entry(frame.p(), i)[0] == sa) return;
  LocalRoot rs(sym);
  if (local_frame_count(frame.p()) >= frame_room(frame.p())) {
    uint32_t more = local_frame_count(frame.p()) < 4 ? 4 : local_frame_count(frame.p());
    grow(&frame.a, 3 * more);
  }
  uint32_t i = local_frame_count(frame.p());
  local_frame_add(frame.p(), rs.p(), SHADOW_LOCAL, 0);
  sym_localise(frame.p(), i, 0, NC_UNDEFINED);
}

// ================================================================ module

void symbol_register() {
  clear_ws_add_hook(CLEAR_SYMTAB, clear_symtab);
  kind_release_hook[KIND_SYMBOL] = sym_release_hook;
}

std::u32string sym_text(Pocket* s) {
  std::u32string t;
  const char16_t* n = sym_name(s);
  for (uint32_t i = 0, len = sym_name_length(s); i < len; i++) {
    char32_t c = n[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < len) c = 0x10000 + ((c - 0xD800) << 10) + (n[++i] - 0xDC00);
    t.push_back(c);
  }
  return t;
}
