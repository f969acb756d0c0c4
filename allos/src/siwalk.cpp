#include "siwalk.h"

#include <string>
#include <vector>

#include "chartext.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "stack.h"
#include "symbol.h"
#include "sysname.h"

// Integrity code of a system-name table without ⎕STATE.
constexpr int CHK_SIWALK = 175;

// ================================================================ levels
//
// A level is the frame of a traditional function, a dfn, ⍎ or evaluated
// input, with the localisation frames that belong to it: those above it
// (its header's and ⎕SHADOW's) and, for a dfn, those its call put below it.
// The session is the bottom level, with any localisation frames left below
// every call (⎕SHADOW typed in the session).

namespace {

struct Level {
  bool suspended = false;
  bool localised = false;
  int32_t before = 0;   // the class the name had before this level localised it
  Addr saved = 0;       // and its value then (borrowed)
};

}  // namespace

static bool is_level_frame(uint32_t tag) {
  return tag == FR_TRADFN || tag == FR_TRADFN_SUSPENDED || tag == FR_DFN || tag == FR_EXECUTE ||
         tag == FR_EVALUATED_INPUT;
}

// Notes a localisation frame's entry for the name in the level. Frames are
// met from the top down, so the one met last is the one that saved the value
// from before the level.
static void note_local(Pocket* f, const std::u32string& name, Level* lv) {
  uint32_t n = local_frame_count(f);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t* e = local_frame_entry(f, i);
    if (!is_pocket_ref(e[0])) continue;
    Pocket* s = pk(e[0]);
    if (kind_of(s) != KIND_SYMBOL || sym_text(s) != name) continue;
    lv->localised = true;
    lv->before = name[0] == U'⎕' ? -1 : int32_t(e[2] & 15);
    lv->saved = e[1];
  }
}

static std::vector<Level> levels_of(const std::u32string& name) {
  std::vector<Level> out;
  Level cur;
  uint32_t skip = 0;   // frames below a dfn that are its call's
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    uint32_t tag = frame_tag_of(f);
    if (tag == FR_LOCAL) note_local(f, name, &cur);
    if (skip) {
      if (--skip == 0) {
        out.push_back(cur);
        cur = Level{};
      }
      continue;
    }
    if (!is_level_frame(tag)) continue;
    cur.suspended = tag == FR_TRADFN_SUSPENDED;
    skip = dfn_frames_below(f);
    if (skip) continue;
    out.push_back(cur);
    cur = Level{};
  }
  if (skip) {
    out.push_back(cur);
    cur = Level{};
  }
  out.push_back(cur);   // the session
  return out;
}

// ================================================================ ⎕STATE
//
// The result has four items, levels from the top: where the name is
// localised; where the level is suspended; for each localising level the
// class the name had before (¯1 for a system name); for each of those whose
// class was not 0 the value it had (an empty vector when there was none).

static Pocket* bool_vector(const std::vector<Level>& lv, bool Level::*field) {
  Pocket* z = new_vector(boolean, uint32_t(lv.size()));
  for (size_t i = 0; i < lv.size(); i++) bit_set(data_of(z), uint32_t(i), lv[i].*field);
  return z;
}

static Pocket* quad_state(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_array(w.p()) || rank_of(w.p()) > 1 || eltype_of(w.p()) == nested ||
      !(eltype_desc[eltype_of(w.p())].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR);
  std::u32string name = chartext_read(w.p());
  while (!name.empty() && name.back() == U' ') name.pop_back();
  while (!name.empty() && name.front() == U' ') name.erase(name.begin());
  if (name.empty()) raise_error(DOMAIN_ERROR);
  std::vector<Level> lv = levels_of(name);
  std::vector<int32_t> classes;
  uint32_t values = 0;
  for (const Level& l : lv) {
    if (!l.localised) continue;
    classes.push_back(l.before);
    if (l.before != 0) values++;
  }
  LocalRoot z(new_vector(nested, 4), true);
  for (uint32_t i = 0; i < 4; i++) slots_of(z.p())[i] = addr_of(perm_zero());
  perm_zero()->refc += 4;
  auto put = [&z](uint32_t i, Pocket* v) {
    Addr* slot = &slots_of(z.p())[i];
    Addr old = *slot;
    *slot = addr_of(v);
    release(pk(old));
  };
  put(0, bool_vector(lv, &Level::localised));
  put(1, bool_vector(lv, &Level::suspended));
  {
    Pocket* c = new_vector(int32, uint32_t(classes.size()));
    std::copy(classes.begin(), classes.end(), static_cast<int32_t*>(data_of(c)));
    narrow_in_place(c);
    put(2, c);
  }
  {
    LocalRoot v(new_vector(nested, values), true);
    // The saved values are found again after the last allocation: until
    // they are held by v, a compaction may move them.
    uint32_t i = 0;
    for (const Level& l : levels_of(name)) {
      if (!l.localised || l.before == 0) continue;
      Pocket* p = is_pocket_ref(l.saved) && is_array(pk(l.saved)) ? pk(l.saved) : perm_empty_num();
      take_ref(p);
      slots_of(v.p())[i++] = addr_of(p);
    }
    if (values == 0) {
      take_ref(perm_empty_num());
      slots_of(v.p())[0] = addr_of(perm_empty_num());
    }
    put(3, v.give());
  }
  return z.give();
}

void siwalk_register() {
  const SysName* e = sysname_find(u"STATE", 5);
  if (!e) system_error(CHK_SIWALK);
  sysname_set_monadic(sysname_index(e->code), quad_state);
}
