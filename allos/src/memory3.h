// memory3: the root set and the sliding compactor.
//
// Everything live is reachable from the root set: the global root slots of
// the root record, the eleven temporary slots, the local-root chain and (once
// they exist) the frames of the state indicator. A routine may hold a pocket
// across anything that allocates only in one of these or in another pocket;
// the compactor moves pockets and rewrites only the references it can find.
#pragma once
#include <cstdint>

#include "pocket.h"

struct Heap;

struct Cursor;  // narrow.h

// Moves a cursor's interior pointers by `delta` bytes (its pocket moved).
void cursor_move(Cursor* c, intptr_t delta);

// ---------------------------------------------------------------- global roots

enum RootSlot : int {
  RS_SYMTAB,          // symbol table
  RS_SYSVAR_DESC,     // pointer list of the system-variable descriptors
  RS_SV_SESSION,      // system-variable value blocks
  RS_SV_WORKSPACE,
  RS_SV_NAMESPACE,
  RS_CONSTANTS,       // pointer list of constant pockets
  RS_INT_CACHE,       // nested vector of the small-integer scalars
  RS_ZERO,            // int8 scalars 0 and 1
  RS_ONE,
  RS_EMPTY_NUM,       // int8 empty vector
  RS_EMPTY_CHAR,      // wchar8 empty vector
  RS_ROOT_NS,         // root namespace
  RS_THREADS,         // thread table
  RS_SI,              // state indicator of the running thread
  RS_X_TOKSTR,        // the executor's registers (parse): the token string read,
  RS_X_NAMELIST,      //   its name list,
  RS_X_ARRAY,         //   the token array, the operand, the right argument,
  RS_X_OPERAND,
  RS_X_RIGHT,
  RS_X_TOKFN,         //   the token function, the pending function,
  RS_X_PENDING,
  RS_X_VALUE,         //   a result on its way to the phase that resumes,
  RS_X_INDEX,         //   an index list waiting for what stands on its left,
  RS_X_RESULT,        //   the value an executed context hands back
  RS_EVENT,           // the last event: ⎕EN and ⎕DM (errrec)
  RS_USER0,           // free for subsystems that register later; the ones taken:
  RS_NULL = RS_USER0 + 6,        //   the null object ⎕NULL (json)
  RS_HASHED = RS_USER0 + 7,      //   the list of hashed arrays (search)
  RS_EXTERNAL = RS_USER0 + 8,    //   the variables ⎕XT keeps (quadarb)
  RS_SESSION_NS = RS_USER0 + 9,  //   ⎕SE (space)
  RS_COUNT = 64,
};

// The root pocket: a kind-0 record of 576 bytes in the system area. Words
// 3 .. 3+RS_COUNT-1 are pointer slots; the words after them hold plain values.
struct RootRecord {
  int32_t len;
  uint32_t refc;
  uint32_t type;
  Addr slot[RS_COUNT];
  int32_t int_cache_lo, int_cache_hi;   // range of the small-integer cache
  uint32_t plain[144 - 3 - RS_COUNT - 2];   // words 0-15: the executor's plain registers
};
static_assert(sizeof(RootRecord) == 576);
extern RootRecord* root_record;

inline Addr& root_slot(int i) { return root_record->slot[i]; }
inline Pocket* root_pocket(int i) {
  Addr a = root_record->slot[i];
  return is_pocket_ref(a) ? pk(a) : nullptr;
}
// Stores p (taking a reference) in root slot i, releasing what it held.
void root_set(int i, Pocket* p);

// ---------------------------------------------------------------- temporary slots

constexpr int TEMP_SLOTS = 11;
struct TempSlot {
  Addr p;          // the pocket (the slot owns one reference to it)
  Addr spare;
  char* interior;  // optional pointer into the pocket's data
  Cursor* cursor;  // optional cursor reading the pocket
};
extern TempSlot* temp_slots;   // TEMP_SLOTS entries in the system area
// Releases temporary slot i (and clears its interior pointer and cursor).
void temp_release(int i);
void temp_release_all();

// ---------------------------------------------------------------- local roots

// A record on the machine stack that makes a pocket visible to the compactor.
// A borrowing root leaves the count alone; an owning root holds one counted
// reference and releases it when it goes out of scope (normally or while an
// error unwinds) unless the pocket was handed on with give().
struct LocalRoot {
  Addr a;
  bool owns;
  char* interior = nullptr;
  Cursor* cursor = nullptr;
  LocalRoot* link;

  explicit LocalRoot(Pocket* p = nullptr, bool owning = false);
  ~LocalRoot();
  LocalRoot(const LocalRoot&) = delete;
  LocalRoot& operator=(const LocalRoot&) = delete;

  Pocket* p() const { return is_pocket_ref(a) ? pk(a) : nullptr; }
  // Replaces the pocket held (releasing an owned one first).
  void set(Pocket* np);
  // Hands the pocket on: the root stops owning it and forgets it.
  Pocket* give();
};
extern LocalRoot* local_roots;    // top of the chain

// True when some root (global slot, temporary slot, local root) holds p.
bool root_holds(Addr a);

// Visits every root slot: global slots, temporary slots, local roots.
void roots_walk(SlotVisitor v, void* ctx);

// Extra root walkers registered by later subsystems (thread stacks, frames).
void roots_add_walker(void (*walker)(SlotVisitor v, void* ctx));

// ---------------------------------------------------------------- compaction

// Compacts the current heap and raises its top so that at least n words lie
// free (n = 0: the default headroom only; n = -1: no sweep, as while a
// workspace loads). headroom -1 is the default rule. WS FULL (raised after the
// heap is consistent) when the region cannot give n words. The caches are
// asked to give back after the sweep unless give_back is false.
void compact(int64_t n, int64_t headroom = -1, bool give_back = true);

// The full handler of the main heap: compact for n words. The allocator
// has asked the caches already.
void compact_full_handler(uint32_t n);

// ⎕WA: compact, then the free bytes: 4 × (region words − words in use − 1).
double workspace_available();

// Moves the image of a heap that was written at old_base to where the heap
// now lies: every pocket pointer into the old range, in its pockets and in the
// root record, is shifted by the difference. Blocks must tile the heap.
void heap_relocate(Heap* h, Addr old_base);

// Caches that give memory back when a scan finds no room; each returns true
// when it freed anything.
void heap_add_cache(bool (*give_back)());
void heap_remove_cache(bool (*give_back)());
bool heap_give_back_caches();
