#include "wscopy.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "aplfun.h"
#include "error.h"
#include "memory1.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "space.h"
#include "symbol.h"
#include "sysvar.h"
#include "wsfile.h"

namespace {

// What the copy heap holds under one name, read before anything is built.
namespace {
struct Item {
  std::u32string name;
  uint32_t cls = 0;
  Addr value = 0;                     // an array in the copy heap (class 2)
  bool tradfn = false;
  std::vector<std::u32string> lines;  // a traditional function's lines
  std::u32string text;                // another function's text
  Addr body = 0;                      // a namespace's body in the copy heap
  bool ref_only = false;              // a namespace met before: a reference to its copy
  std::vector<Item> members;
};
}  // namespace

struct NotCopied {};

struct Copier {
  const CopyHeap* ch;
  std::vector<Addr> visited;                  // namespace bodies read so far
  std::map<Addr, std::u32string> ns_paths;    // copied bodies -> the path of their copy
  bool nested;
};

bool in_copy_heap(const Copier& c, Addr a) { return a >= c.ch->base && a < c.ch->top; }

void read_namespace(Copier& c, Addr body, std::vector<Item>& out, int depth);

// Reads one symbol of the copy heap into an item; false for names that are
// not copied (labels, system names, unknown kinds).
bool read_item(Copier& c, Pocket* s, Item& it, int depth) {
  it.name = sym_text(s);
  it.cls = sym_class(s);
  Addr v = sym_value(s);
  switch (it.cls) {
    case NC_VARIABLE:
      if (!is_pocket_ref(v) || !in_copy_heap(c, v) || !is_array(pk(v))) return false;
      it.value = v;
      return true;
    case NC_FUNCTION:
    case NC_OPERATOR:
      if (is_pocket_ref(v) && !in_copy_heap(c, v)) return false;
      if (is_pocket_ref(v) && aplfun_is(pk(v))) {
        it.tradfn = true;
        it.lines = aplfun_lines_text(pk(v));
      } else {
        it.text = function_text(v);
        if (it.text.empty()) return false;
      }
      return true;
    case NC_NAMESPACE: {
      Pocket* b = is_pocket_ref(v) && in_copy_heap(c, v) ? ns_body(v) : nullptr;
      if (!b || (ns_flags(b) & NSF_SPECIAL) || depth > 64) return false;
      it.body = addr_of(b);
      if (std::find(c.visited.begin(), c.visited.end(), it.body) != c.visited.end()) {
        it.ref_only = true;
        return true;
      }
      read_namespace(c, it.body, it.members, depth + 1);
      return true;
    }
    default:
      return false;
  }
}

void read_namespace(Copier& c, Addr body, std::vector<Item>& out, int depth) {
  c.visited.push_back(body);
  for (Pocket* s = sym_first(pk(body)); s; s = sym_next(s)) {
    if (sym_is_constant(s)) continue;
    uint32_t cls = sym_class(s);
    if (cls == NC_UNDEFINED || cls == NC_SYSTEM || cls == NC_LABEL) continue;
    Item it;
    if (read_item(c, s, it, depth)) out.push_back(std::move(it));
  }
}

// ---------------------------------------------------------------- building

Pocket* copy_array(Copier& c, Addr src, int depth);

Addr copy_array_item(Copier& c, Addr v, int depth) {
  if (!is_pocket_ref(v)) return v;
  if (!in_copy_heap(c, v)) throw NotCopied{};
  Pocket* p = pk(v);
  if (is_array(p)) return addr_of(copy_array(c, v, depth + 1));
  if (ns_is_ref(p)) {
    auto it = c.ns_paths.find(words(p)[3]);
    if (it == c.ns_paths.end()) throw NotCopied{};
    Pocket* b = ns_walk(it->second, false);
    if (!b) throw NotCopied{};
    Pocket* r = ns_ref_of(b);
    r->refc++;
    return addr_of(r);
  }
  throw NotCopied{};
}

// A copy of an array of the copy heap in the current heap (new reference).
Pocket* copy_array(Copier& c, Addr src, int depth) {
  if (depth > 2000) throw NotCopied{};
  Pocket* s = pk(src);
  uint32_t size = size_of(s), rank = rank_of(s);
  Pocket* z = heap_get_aligned(size, rank, eltype_desc[eltype_of(s)].align_words);
  s = pk(src);   // the copy heap does not move; the re-read is for clarity
  std::memcpy(words(z) + 3, words(s) + 3, 4ull * (size - 3));
  z->type = s->type & ~(TW_SWEEP | TW_PAD | TW_MAPPED);
  z->refc = 1;
  if (kind_of(s) != KIND_NESTED) return z;
  uint32_t n = count_of(s);
  if (n == 0) n = 1;
  std::memset(slots_of(z), 0, 4ull * n);
  LocalRoot rz(z, true);
  for (uint32_t i = 0; i < n; i++) {
    Addr item = copy_array_item(c, slots_of(pk(src))[i], depth);
    slots_of(rz.p())[i] = item;
  }
  return rz.give();
}

// Runs "name←text" in the current namespace.
void evaluate_assignment(const std::u32string& name, const std::u32string& text) {
  std::u32string line = name + U"←" + text;
  LocalRoot tokstr(nullptr, true), names(nullptr, true);
  ScanResult r = tokenise_line(line.data(), line.size(), names, tokstr);
  if (scan_status_message(r.status)) throw NotCopied{};
  exec_nested(tokstr.p(), names.p());
}

void build(Copier& c, const Item& it, Pocket* target_in, bool protect, std::vector<std::u32string>& not_copied,
           const std::u32string& prefix);

void build_members(Copier& c, const std::vector<Item>& members, Pocket* body, std::vector<std::u32string>& not_copied,
                   const std::u32string& prefix) {
  LocalRoot rb(body);
  for (const Item& m : members) build(c, m, rb.p(), false, not_copied, prefix);
}

void build(Copier& c, const Item& it, Pocket* target_in, bool protect, std::vector<std::u32string>& not_copied,
           const std::u32string& prefix) {
  LocalRoot target(target_in);
  LocalRoot sym(sym_find_in(target.p(), it.name.data(), uint32_t(it.name.size()), wchar32, sym_create_standard));
  uint32_t now = sym_class(sym.p());
  if (protect && now != NC_UNDEFINED) return;
  if (now == NC_LABEL || now == NC_SYSTEM) {
    not_copied.push_back(prefix + it.name);
    return;
  }
  LocalRoot home(sym_current_ns());
  try {
    switch (it.cls) {
      case NC_VARIABLE: {
        Pocket* v = copy_array(c, it.value, 0);
        sym_assign(sym.p(), addr_of(v), NC_VARIABLE);
        break;
      }
      case NC_FUNCTION:
      case NC_OPERATOR: {
        sym_set_current_ns(target.p());
        if (now == NC_VARIABLE || now == NC_NAMESPACE) sym_expunge(sym.p());
        if (it.tradfn) {
          FixOutcome o = aplfun_fix(it.lines);
          if (o.status != FIX_OK) throw NotCopied{};
        } else {
          evaluate_assignment(it.name, it.text);
        }
        sym_set_current_ns(home.p());
        break;
      }
      case NC_NAMESPACE: {
        if (it.ref_only) {
          auto p = c.ns_paths.find(it.body);
          Pocket* b = p == c.ns_paths.end() ? nullptr : ns_walk(p->second, false);
          if (!b) throw NotCopied{};
          Pocket* r = ns_ref_of(b);
          r->refc++;
          sym_assign(sym.p(), addr_of(r), NC_NAMESPACE);
          break;
        }
        if (now != NC_UNDEFINED) sym_expunge(sym.p());
        LocalRoot ref(ns_new(target.p(), sym.p()), true);
        sym_assign(sym.p(), addr_of(ref.give()), NC_NAMESPACE);
        Pocket* body = ns_body(sym_value(sym.p()));
        c.ns_paths[it.body] = ns_path(body);
        build_members(c, it.members, body, not_copied, prefix + it.name + U".");
        break;
      }
      default:
        throw NotCopied{};
    }
  } catch (const NotCopied&) {
    sym_set_current_ns(home.p());
    not_copied.push_back(prefix + it.name);
  } catch (const AplError& e) {
    sym_set_current_ns(home.p());
    if (e.en == WS_FULL || e.en == 1002 || e.en == 1003) throw;
    not_copied.push_back(prefix + it.name);
  }
}

// ---------------------------------------------------------------- system variables

// The system variables a copy takes by name: where the saved workspace keeps
// each. ⎕WSID, ⎕RL's generator state, ⎕SM and the session's own ⎕SE, ⎕ and
// ⍞ are not taken.
struct SysVarPlace {
  const char32_t* name;
  int index;
  int block;   // root slot of the block: RS_SV_SESSION, RS_SV_WORKSPACE or RS_SV_NAMESPACE
  int slot;
};
const SysVarPlace sysvar_places[] = {
    {U"⎕CT", SV_CT, RS_SV_NAMESPACE, NS_CT},      {U"⎕DIV", SV_DIV, RS_SV_NAMESPACE, NS_DIV},
    {U"⎕IO", SV_IO, RS_SV_NAMESPACE, NS_IO},      {U"⎕ML", SV_ML, RS_SV_NAMESPACE, NS_ML},
    {U"⎕PP", SV_PP, RS_SV_NAMESPACE, NS_PP},      {U"⎕RTL", SV_RTL, RS_SV_NAMESPACE, NS_RTL},
    {U"⎕WX", SV_WX, RS_SV_NAMESPACE, NS_WX},      {U"⎕USING", SV_USING, RS_SV_NAMESPACE, NS_USING},
    {U"⎕AVU", SV_AVU, RS_SV_NAMESPACE, NS_AVU},   {U"⎕LX", SV_LX, RS_SV_WORKSPACE, WS_LX},
    {U"⎕TRAP", SV_TRAP, RS_SV_WORKSPACE, WS_TRAP}, {U"⎕FR", SV_FR, RS_SV_WORKSPACE, WS_FR},
    {U"⎕DCT", SV_DCT, RS_SV_WORKSPACE, WS_DCT},   {U"⎕PW", SV_PW, RS_SV_SESSION, SS_PW},
    {U"⎕PATH", SV_PATH, RS_SV_SESSION, SS_PATH},
};

const SysVarPlace* sysvar_place(const std::u32string& name) {
  for (const SysVarPlace& p : sysvar_places)
    if (name == p.name) return &p;
  return nullptr;
}

// The saved value of a system variable (an array in the copy heap), or 0.
// The namespace block is the root namespace's, whichever namespace was
// current when the workspace was saved.
Addr saved_sysvar(const Copier& c, const SysVarPlace& p, Pocket* root_body) {
  Addr b = 0;
  if (p.block == RS_SV_NAMESPACE) {
    if (Pocket* nb = ns_block(root_body)) b = addr_of(nb);
  } else {
    b = copy_root_slot(*c.ch, p.block);
  }
  if (!is_pocket_ref(b) || !in_copy_heap(c, b)) return 0;
  Pocket* block = pk(b);
  if (!is_array(block) || eltype_of(block) != nested || count_of(block) <= uint32_t(p.slot)) return 0;
  Addr v = slots_of(block)[p.slot];
  return is_pocket_ref(v) && in_copy_heap(c, v) && is_array(pk(v)) ? v : 0;
}

// Gives the variable its saved value, checked as an assignment checks it.
void copy_sysvar(Copier& c, const SysVarPlace& p, Addr v, std::vector<std::u32string>& not_copied) {
  try {
    LocalRoot value(copy_array(c, v, 0), true);
    sysvar_set(p.index, value.p());
  } catch (const NotCopied&) {
    not_copied.push_back(p.name);
  } catch (const AplError& e) {
    if (e.en == WS_FULL || e.en == 1002 || e.en == 1003) throw;
    not_copied.push_back(p.name);
  }
}

// ---------------------------------------------------------------- dotted names

// The item a dotted name (a.b.c) names among the items read, through the
// members of the namespaces on its way; null when there is none.
const Item* find_dotted(const std::vector<Item>& all, const std::u32string& name) {
  const std::vector<Item>* level = &all;
  const Item* found = nullptr;
  size_t from = 0;
  for (;;) {
    size_t dot = name.find(U'.', from);
    std::u32string part = name.substr(from, dot == std::u32string::npos ? std::u32string::npos : dot - from);
    auto it = std::find_if(level->begin(), level->end(), [&](const Item& i) { return i.name == part; });
    if (it == level->end()) return nullptr;
    found = &*it;
    if (dot == std::u32string::npos) return found;
    if (found->cls != NC_NAMESPACE || found->ref_only) return nullptr;
    level = &found->members;
    from = dot + 1;
  }
}

}  // namespace

WsCopyOutcome ws_copy(WsImage& img, const std::vector<std::u32string>& names, bool protect, bool nested) {
  WsCopyOutcome out;
  out.saved = img.saved;
  CopyHeap ch;
  if (int code = ws_copy_heap_open(img, ch)) {
    out.code = code;
    return out;
  }
  Copier c{&ch, {}, {}, nested};
  std::vector<Item> items;
  try {
    Addr root = copy_root_slot(ch, RS_ROOT_NS);
    Pocket* rb = is_pocket_ref(root) && root >= ch.base && root < ch.top ? ns_body(root) : nullptr;
    if (!rb) {
      ws_copy_heap_close(ch);
      out.code = ws_code(WSE_NOT_A_WS);
      return out;
    }
    std::vector<Item> all;
    read_namespace(c, addr_of(rb), all, 0);
    // A dotted name goes into the namespace of the same path here, made
    // when it does not exist yet.
    std::vector<std::pair<std::u32string, Item>> dotted;
    std::vector<std::pair<const SysVarPlace*, Addr>> sysvars;
    if (names.empty()) {
      items = std::move(all);
    } else {
      for (const std::u32string& n : names) {
        if (!n.empty() && n[0] == U'⎕') {
          const SysVarPlace* p = sysvar_place(n);
          Addr v = p ? saved_sysvar(c, *p, rb) : 0;
          if (v) sysvars.push_back({p, v});
          else out.not_found.push_back(n);
          continue;
        }
        size_t dot = n.rfind(U'.');
        if (dot != std::u32string::npos) {
          const Item* it = find_dotted(all, n);
          if (!it) out.not_found.push_back(n);
          else dotted.push_back({n.substr(0, dot), *it});
          continue;
        }
        auto it = std::find_if(all.begin(), all.end(), [&](const Item& i) { return i.name == n; });
        if (it == all.end())
          out.not_found.push_back(n);
        else
          items.push_back(*it);
      }
    }
    for (auto& [p, v] : sysvars) copy_sysvar(c, *p, v, out.not_copied);
    // Namespaces first, so that references to them inside arrays find them.
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return (a.cls == NC_NAMESPACE) > (b.cls == NC_NAMESPACE); });
    for (const Item& it : items) build(c, it, sym_current_ns(), protect, out.not_copied, U"");
    for (auto& [path, it] : dotted) {
      Pocket* target = ns_walk(path, true);
      if (!target || (ns_flags(target) & NSF_SPECIAL)) {
        out.not_copied.push_back(path + U"." + it.name);
        continue;
      }
      build(c, it, target, protect, out.not_copied, path + U".");
    }
  } catch (...) {
    ws_copy_heap_close(ch);
    throw;
  }
  ws_copy_heap_close(ch);
  return out;
}
