// symbol: symbols, the symbol tree of each namespace, interned constants and
// localisation.
//
// A symbol is a kind-1 pocket holding one name of one namespace: its name
// class, its value and a counted reference to the namespace that owns it.
// Each namespace keeps its symbols in a right-threaded binary search tree
// ordered by name (UTF-16 code units compared as unsigned numbers, a prefix
// first). A node without a right child has the thread flag set and its right
// link pointing at its in-order successor, so a walk in name order needs no
// stack. Every tree link counts: a symbol's count includes its parent's link
// (or the namespace's root slot) and, when it has a left subtree, the thread
// of its in-order predecessor.
//
// The workspace-wide table of constants is a tree of the same kind-1 records,
// ordered by a hash of the value, the value and its spelling; the tokeniser
// interns every constant there, so equal constants spelt alike are one object.
//
// Localisation shadows: a localisation frame (kind 5, class 4) lists the
// symbols a function localises with their saved values; entering the frame
// saves and replaces the values, leaving it puts them back, last first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "pocket.h"

struct LocalRoot;

// ---------------------------------------------------------------- symbol layout

enum SymWord : uint32_t {
  SYM_LEFT = 3,    // left child, or 0
  SYM_RIGHT = 4,   // right child; with SYM_THREAD the in-order successor (0 for the last)
  SYM_VALUE = 5,   // value: a pocket, a function code below 256, or 0 (a label's line
                   // number is an integer scalar: slots of 512 and more are pockets)
  SYM_OWNER = 6,   // owning namespace (counted when SYM_OWNED); a constant keeps its hash here
  SYM_NAME = 7,    // the name in UTF-16 units, then a zero unit
};

// Type word of a symbol.
constexpr uint32_t SYM_SYSVAR_SHIFT = 4;          // class 15: the system variable index
constexpr uint32_t SYM_SYSVAR = 0x3Fu << SYM_SYSVAR_SHIFT;
constexpr uint32_t SYM_THREAD = 1u << 11;         // the right link is a thread
constexpr uint32_t SYM_CLASS_SHIFT = 12;
constexpr uint32_t SYM_CLASS = 0xFu << SYM_CLASS_SHIFT;
constexpr uint32_t SYM_EDITOR_SHIFT = 16;         // key of an editor window open on the name
constexpr uint32_t SYM_EDITOR = 0xFFu << SYM_EDITOR_SHIFT;
constexpr uint32_t SYM_CONSTANT = 1u << 24;       // an interned constant, not a name
constexpr uint32_t SYM_CREATED = 1u << 27;
constexpr uint32_t SYM_LOCALISED = 1u << 29;      // a shadow list holds a saved value
constexpr uint32_t SYM_STATE30 = 1u << 30;        // saved and restored with the localised flag
constexpr uint32_t SYM_OWNED = 1u << 31;          // SYM_OWNER is a counted reference

enum NameClass : uint32_t {
  NC_UNDEFINED = 0,
  NC_LABEL = 1,
  NC_VARIABLE = 2,
  NC_FUNCTION = 3,
  NC_OPERATOR = 4,
  NC_EXTERNAL_FN = 7,
  NC_MEMBER = 8,
  NC_NAMESPACE = 9,
  NC_EXTERNAL_CLASS = 10,
  NC_ALIAS = 13,
  NC_SYSTEM = 15,
};

inline uint32_t sym_class(const Pocket* s) { return (s->type & SYM_CLASS) >> SYM_CLASS_SHIFT; }
inline void sym_set_class(Pocket* s, uint32_t c) {
  s->type = (s->type & ~SYM_CLASS) | (c & 15) << SYM_CLASS_SHIFT;
}
inline Addr sym_value(const Pocket* s) { return words(const_cast<Pocket*>(s))[SYM_VALUE]; }
inline const char16_t* sym_name(Pocket* s) {
  return reinterpret_cast<const char16_t*>(words(s) + SYM_NAME);
}
uint32_t sym_name_length(Pocket* s);
// The name as UTF-32 text (surrogate pairs joined).
std::u32string sym_text(Pocket* s);
inline bool sym_is_constant(const Pocket* s) { return s->type & SYM_CONSTANT; }

// Gives the symbol a new value (consumed; 0 or a tag below 512 for none or a
// code) and class, releasing the old value.
void sym_assign(Pocket* s, Addr value, uint32_t cls);
// Called by sym_assign after every assignment when set (external variables
// write their new value through it). It must not allocate in the workspace.
extern void (*sym_assign_watch)(Pocket* s);

// Expunges a name: the value is released and the class set to 0. False for a
// label or a system name, which are left alone.
bool sym_expunge(Pocket* s);

// The class a value gives to the name that holds it: 0 none, 2 array,
// 3 function, 4 operator, 9 namespace.
uint32_t sym_class_of_value(Addr value);

// ---------------------------------------------------------------- names

// Characters that may start a name, and those that may continue one.
bool sym_is_name_start(char32_t c);
bool sym_is_name_char(char32_t c);
// A user name: a name-start character followed by name characters.
bool sym_valid_name(const char32_t* text, size_t len);

// ---------------------------------------------------------------- namespaces

// The namespace in which names are found and created, and the root namespace.
Pocket* sym_current_ns();
void sym_set_current_ns(Pocket* ns);
Pocket* sym_root_ns();
// The slot of a namespace that holds the root of its symbol tree.
Addr* sym_tree_slot(Pocket* ns);

// ---------------------------------------------------------------- lookup

// A creation action, called when a search ends without the name: `parent` is
// the node where it ended (nullptr in an empty tree) and side −1 or +1 the
// link that is missing there. It may make a symbol and link it in, and
// returns it, or nullptr. name/len are host memory and stay put; the pockets
// may move if the action allocates.
using SymCreate = Pocket* (*)(Pocket* ns, Pocket* parent, int side, const char16_t* name,
                              uint32_t len, void* ctx);
// The standard action: a new symbol of class 0 with no value, owned by ns.
Pocket* sym_create_standard(Pocket* ns, Pocket* parent, int side, const char16_t* name,
                            uint32_t len, void* ctx);
// Creates nothing: a lookup of a name that is wanted only if it exists.
Pocket* sym_create_none(Pocket* ns, Pocket* parent, int side, const char16_t* name, uint32_t len,
                        void* ctx);

// Finds the name (len units of element type wchar8, wchar16 or wchar32 at
// text, which must not lie in the workspace) in the tree of ns, calling the
// creation action on a miss. Aliases (class 13) are resolved. The symbol is
// borrowed: the tree holds it, and it lasts until its count next falls.
// A search that takes 32 steps rebalances the tree first.
Pocket* sym_find_in(Pocket* ns, const void* text, uint32_t len, ElType type, SymCreate create,
                    void* ctx = nullptr);
// The same in the current namespace.
Pocket* sym_find(const void* text, uint32_t len, ElType type, SymCreate create = sym_create_standard,
                 void* ctx = nullptr);

// The symbol that stands for system variable `index` in the current
// namespace: named with its ⎕ (⎕IO), class 15, the index in bits 4-9; made on
// first use. Localising it saves and restores the variable's value.
Pocket* sym_find_system(uint32_t index);

// Follows class-13 links to the first symbol of another class; *last gets
// the last object followed (the symbol itself when it is no alias).
Pocket* sym_resolve(Pocket* s, Pocket** last = nullptr);

// Name order: the first symbol of a namespace's tree, and the one after s
// (nullptr at the end).
Pocket* sym_first(Pocket* ns);
Pocket* sym_next(Pocket* s);
// Longest path from the root of the tree to a leaf (tests and statistics).
uint32_t sym_tree_depth(Pocket* ns);

// ---------------------------------------------------------------- constants

// Interns a constant: value (a narrowed array, borrowed through the root) and
// its spelling (UTF-16, may be empty). Returns the constant record of the
// table that holds an equal value spelt alike, making one when there is none;
// the record is borrowed as for sym_find.
Pocket* sym_intern_constant(LocalRoot& value, const char16_t* spelling, uint32_t len);
// Number of constants in the table (tests).
uint32_t sym_constant_count();

// ---------------------------------------------------------------- localisation

// Shadow kinds: what an entry of a shadow list gives its name on entry.
enum ShadowKind : uint32_t {
  SHADOW_LOCAL = 0,
  SHADOW_LABEL = 1,
  SHADOW_LEFT_ARG = 2,
  SHADOW_RIGHT_ARG = 3,
  SHADOW_LEFT_OPERAND = 4,
  SHADOW_RIGHT_OPERAND = 5,
  SHADOW_RESULT = 7,
  SHADOW_SYSVAR = 15,
};

// Localisation frame: kind 5, class 4. Word 3 links the next frame, word 4
// holds the count n, and n entries of three words follow: the symbol
// (counted), the saved value (before entry: the value to give), the saved
// state (bits 0-3 the shadow kind before entry, the saved class after; bits
// 4-11 the saved editor byte; bit 30 the saved localised flag; bit 31 the
// saved bit 30).
constexpr uint32_t LOCAL_FRAME_TYPE = KIND_OBJECT | 4u << 12;
enum LocalFrameWord : uint32_t { LF_NEXT = 3, LF_COUNT = 4, LF_ENTRIES = 5 };

inline bool is_local_frame(const Pocket* p) { return (p->type & 0xFFFF) == LOCAL_FRAME_TYPE; }
inline uint32_t local_frame_count(Pocket* f) { return words(f)[LF_COUNT]; }
inline uint32_t* local_frame_entry(Pocket* f, uint32_t i) { return words(f) + LF_ENTRIES + 3 * i; }

// A localisation frame with room for n entries, none filled (count 0).
Pocket* local_frame_new(uint32_t n);
// Appends an entry: the symbol (a reference is taken), its shadow kind and
// the value to give on entry (consumed). The frame must have room.
void local_frame_add(Pocket* f, Pocket* sym, uint32_t kind, Addr value);

// Saves the symbol's value, class, editor byte and localised flag in entry i
// and gives it `value` (consumed) and class `cls`; sets the localised flag.
void sym_localise(Pocket* f, uint32_t i, Addr value, uint32_t cls);

// Applies a newly built frame: names owned by another namespace are looked up
// again in the current one, then each entry is localised as its shadow kind
// says. A localised system variable keeps its value (saved from its value
// block) until it is assigned, and gets the saved one back on leaving. With split_right, the right-argument value (the value of the first
// SHADOW_RIGHT_ARG entry) is a vector whose items go to the SHADOW_RIGHT_ARG names in
// order: RANK ERROR unless an array of rank 1, LENGTH ERROR unless one item
// per name. Nothing is changed when an error is signalled.
void local_frame_enter(LocalRoot& frame, bool split_right = false);
// Undoes a frame's entries from the last to the first and drops its symbol
// references; the frame itself is left to its owner to release.
void local_frame_leave(Pocket* frame);
// Localises one more name in an entered frame (as a dfn does for each name it
// assigns): appends an entry, growing the frame, and applies it with no value
// and class 0. A name the frame already holds is left alone.
void local_frame_localise(LocalRoot& frame, Pocket* sym);

// ---------------------------------------------------------------- module

// Registers the clear-workspace hooks and the symbol's release hook.
void symbol_register();
