// space: namespaces. Creating them (⎕NS), making one current (⎕CS, ⎕THIS),
// walking the parent chain and namespace paths, copying names between them,
// the display of references, and the release of namespaces that nothing
// reaches any more.
//
// A namespace is two objects that point at each other:
//
//   body (kind 5, type word 0x58D5)      reference (kind 5, type word 0x50F5)
//     word 3  parent body (counted)        word 3  the body (counted)
//     word 4  slot count (NS_SLOTS)        word 4  0
//     slots   tree root, naming symbol,
//             value block, reference,
//             display form
//     plain   flags, identity
//
// Values held in names and arrays are always the reference, a scalar of name
// class 9; there is one reference per body, so two references are the same
// namespace exactly when they are the same pocket. Every symbol a body owns
// holds a counted reference to it (symbol.h), the body and its reference hold
// each other, and a child holds its parent: a namespace is a cycle from the
// moment it exists. Counting alone therefore never frees one; the collector
// below finds the namespaces that nothing outside them reaches and frees them
// with everything only they hold. It runs whenever the heap compacts or looks
// for room (⎕WA compacts), so a namespace erased now is gone by the next
// measurement.
#pragma once
#include <cstdint>
#include <string>

#include "pocket.h"

struct LocalRoot;

constexpr uint32_t NS_BODY_TAG = 0x58D5;
constexpr uint32_t NS_REF_TAG = 0x50F5;

// The body's pointer slots (from word 5) and plain words (after them).
enum NsSlot : uint32_t {
  NSS_TREE,    // root of the symbol tree
  NSS_NAME,    // the symbol that names it (in its parent's tree), or 0
  NSS_BLOCK,   // its namespace block of system variables (sysvar.h), shared until changed
  NSS_REF,     // its reference object
  NSS_DF,      // its display form (a character array set by ⎕DF), or 0
  NS_SLOTS,
};
enum NsPlain : uint32_t { NSP_FLAGS, NSP_IDENTITY, NS_PLAIN };

// Flag word: kinds that operations wanting a plain namespace refuse.
constexpr uint32_t NSF_EXTERNAL = 1;    // an object of an external kind
constexpr uint32_t NSF_CLASS = 2;       // ⎕NC 9.4
constexpr uint32_t NSF_INSTANCE = 4;    // ⎕NC 9.2
constexpr uint32_t NSF_INTERFACE = 8;   // ⎕NC 9.5
constexpr uint32_t NSF_NULL = 16;       // the null object ⎕NULL (external, shown as [Null])
constexpr uint32_t NSF_SESSION = 32;    // ⎕SE, the session's namespace (shown as ⎕SE)
constexpr uint32_t NSF_READONLY = 64;   // a record the system keeps (⎕DMX): its names can't be assigned
constexpr uint32_t NSF_FNREP = 128;     // ⎕OR of a function: an external object holding it (quadws)
constexpr uint32_t NSF_SPECIAL = NSF_EXTERNAL | NSF_CLASS | NSF_INSTANCE | NSF_INTERFACE;

inline bool ns_is_body(const Pocket* p) {
  return kind_of(p) == KIND_OBJECT && (p->type & 0xFFFF) == NS_BODY_TAG;
}
inline bool ns_is_ref(const Pocket* p) {
  return kind_of(p) == KIND_OBJECT && (p->type & 0xFFFF) == NS_REF_TAG;
}

// The body of a value that is a reference or a body; null for anything else.
Pocket* ns_body(Addr v);
// A body's reference object (borrowed), its parent (null for the root), the
// root of its symbol tree and its flag word.
Pocket* ns_ref_of(Pocket* body);
Pocket* ns_parent(Pocket* body);
Addr* ns_tree_slot(Pocket* body);
uint32_t ns_flags(Pocket* body);
void ns_add_flags(Pocket* body, uint32_t f);
// Its block of system variables (null when it has none yet).
Pocket* ns_block(Pocket* body);
// The root namespace's body (borrowed).
Pocket* ns_root();

// A new namespace below `parent`, named by `name` (a symbol of the parent's
// tree, or null for an unnamed one), sharing the parent's value block. The
// result is its reference, a new counted reference.
Pocket* ns_new(Pocket* parent, Pocket* name);

// The full name: "#", "#.a.b"; a link without a name shows as [Namespace].
std::u32string ns_path(Pocket* body);

// The display form set by ⎕DF (borrowed), null for the default: its path.
Pocket* ns_display_form(Pocket* body);
// Sets it (t borrowed; null: back to the default).
void ns_set_display_form(Pocket* body, Pocket* t);

// Follows a path of names separated by dots (a leading # is the root, ##
// the parent) from the current namespace. A part naming a namespace is
// entered; with `create`, an undefined part becomes a new namespace of that
// name. Null when the walk fails (a part of another class, or undefined
// without `create`). The body is borrowed.
Pocket* ns_walk(const std::u32string& path, bool create);

// Splits a possibly dotted name into the namespace that holds its last part
// (found by ns_walk without creating; the current one for a plain name) and
// that part. False when the prefix leads to no namespace.
bool ns_split_name(const std::u32string& name, Pocket** body, std::u32string* last);

// The namespace a right argument names for ⎕CS, :With and the like: a
// reference, or the path of one. VALUE ERROR when nothing is named, DOMAIN
// ERROR for an object that is not a plain namespace. Borrowed.
Pocket* ns_named(Pocket* w);

// Copies the value of symbol `from` into the name of the same text in
// `target` (the class rules of ⎕NS): VALUE ERROR without a value, DOMAIN
// ERROR when the classes do not admit each other.
void ns_copy_name(Pocket* from, Pocket* target);

// Frees the namespaces that nothing outside them reaches any more, with
// what only they hold; true when it freed anything.
bool ns_collect();
// Namespace bodies alive, the root's included (tests).
uint32_t ns_count();

// Counts the bodies of a workspace just loaded (or cleared) again, so that
// new namespaces get identities of their own.
void ns_after_load();

// Registers ⎕NS, ⎕CS, ⎕THIS, the display of references, the block
// attachment of sysvar.h, the root namespace of a clear workspace and the
// collector.
void space_register();
