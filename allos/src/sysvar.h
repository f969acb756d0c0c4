// sysvar: the system variables, their value blocks, validation, starting
// values and the ⎕-niladic names that read them.
//
// Values live in three value blocks, nested vectors whose items are the
// slots: the session block (root slot RS_SV_SESSION), the workspace block
// (RS_SV_WORKSPACE) and the current namespace's block (RS_SV_NAMESPACE).
// A namespace block is shared by reference between namespaces until one of
// them changes a variable; then the changer gets a copy of its own.
//
// A variable is named by its system variable index, the index byte of its
// ⎕-name. Every assignment is checked completely before anything is stored,
// so a refused value leaves the old one in force.
#pragma once
#include <cstdint>

#include "pocket.h"

enum SysVarIndex : uint8_t {
  SV_CT = 0, SV_DIV = 1, SV_IO = 2, SV_LX = 3, SV_PP = 4, SV_PW = 5, SV_RL = 6, SV_RTL = 7,
  SV_TRAP = 8, SV_SM = 9, SV_WSID = 10,
  SV_QUAD = 11,         // ⎕ itself: session output and input
  SV_QUOTE_QUAD = 12,   // ⍞
  SV_SE = 13, SV_UNUSED = 14, SV_ML = 15, SV_PATH = 16, SV_WX = 17, SV_USING = 18,
  SV_AVU = 19, SV_TNAME = 20, SV_FR = 21, SV_DCT = 22, SV_DMX = 23,
  SYSVAR_COUNT = 24,
};

// Slots of the three blocks, in order.
enum SessionSlot { SS_PW, SS_SE, SS_PATH, SESSION_SLOTS };
enum WorkspaceSlot {
  WS_LX, WS_MAP, WS_SM, WS_TRAP, WS_WSID, WS_FR, WS_DCT, WS_TNAME, WS_DMX, WORKSPACE_SLOTS,
};
enum NamespaceSlot {
  NS_CT, NS_DIV, NS_IO, NS_ML, NS_PP, NS_RL, NS_RTL, NS_WX, NS_USING, NS_AVU, NAMESPACE_SLOTS,
};

// Registers the clear-workspace hooks; called from interp_register_modules.
void sysvar_register();

// ---------------------------------------------------------------- reference and set

// The value with one more reference (the caller owns it). ⎕DMX, ⎕SE, ⎕ and ⍞
// need the modules that build them: NONCE ERROR until those register.
Pocket* sysvar_ref(int index);

// Assigns v (borrowed), after checking it; v null sets the variable's
// starting value (as when a workspace is cleared or the session starts).
// The errors are those of the assignment table: LENGTH ERROR, DOMAIN ERROR,
// RANK ERROR, SYNTAX ERROR for ⎕SE, NONCE ERROR for ⎕DMX.
void sysvar_set(int index, Pocket* v);

// Puts back a value that localisation saved (consumed; null empties the
// slot), without checking it again: it was accepted when it was set. A
// namespace-block variable first makes a shared block unique, as set does.
void sysvar_restore(int index, Pocket* saved);

// What a localisation frame keeps for a variable, and putting it back
// (consumed): by default the value itself, as sysvar_ref and sysvar_restore
// give and take it. A module may keep more: localising ⎕TRAP keeps ⎕DMX with
// it.
Pocket* sysvar_save(int index);
void sysvar_unsave(int index, Pocket* saved);
using SysVarSave = Pocket* (*)();
using SysVarUnsave = void (*)(Pocket* saved);
void sysvar_set_save_hooks(int index, SysVarSave save, SysVarUnsave unsave);

// Fast reads of the current values, for the kernels and the executor.
int32_t sysvar_int(int index);   // ⎕DIV ⎕IO ⎕PP ⎕PW ⎕RL ⎕RTL ⎕ML ⎕WX ⎕FR
double sysvar_ct();
void sysvar_dct(void* out16);    // decf_dpd, 16 bytes

// The value in a block slot, borrowed (null when empty); for the modules that
// keep their own state in a slot (random numbers, traps, threads).
Pocket* sysvar_slot(int index);

// ---------------------------------------------------------------- starting values

// Reads the configuration values that replace the starting values (once by
// itself, before the first starting value is used; call again after the
// configuration changed). DEFAULT_DIV, DEFAULT_IO, DEFAULT_PP, SESSION_COLS
// (less 1, for ⎕PW), DEFAULT_RL, DEFAULT_RTL, DEFAULT_ML, DEFAULT_WX, DEFAULT_FR.
void sysvar_read_config();
// The starting value of one of those nine integer variables.
int32_t sysvar_starting_value(int index);

// The ⎕AVU of a clear workspace.
extern const uint16_t avu_default[256];

// ---------------------------------------------------------------- hooks of later modules

// A module that owns a variable's behaviour replaces the reference or the
// set with a value (⎕RL: random numbers; ⎕TRAP's internal form: traps; ⎕DMX:
// errors; ⎕TNAME: threads; ⎕SE, ⎕ and ⍞: the session). Null restores the
// built-in behaviour.
using SysVarRef = Pocket* (*)();
using SysVarSet = void (*)(Pocket* v);   // v borrowed, never null
void sysvar_set_hooks(int index, SysVarRef ref, SysVarSet set);

// Around the change of a namespace-block variable: detach is called first,
// so that the current namespace drops its reference to the block (a block
// that no other namespace shares is then changed in place); attach after the
// current block was made unique, to store it as the current namespace's own.
// Until the namespace module registers them, the block in RS_SV_NAMESPACE is
// the root namespace's.
extern void (*sysvar_detach_block)();
extern void (*sysvar_attach_block)();
// Told after ⎕WSID changed (the session shows the name) and after ⎕FR
// changed (the bytecode optimiser).
extern void (*sysvar_wsid_changed)();
extern void (*sysvar_fr_changed)();

// ---------------------------------------------------------------- blocks

// Brings the blocks of a loaded workspace into use: the numeric values of
// every block (every namespace's included) are checked as an assignment
// checks them and stored in the form it stores, an empty one taking its
// starting value; a workspace block of fewer than 9 slots is widened and
// the empty slots of ⎕LX ⎕TRAP ⎕SM ⎕WSID ⎕FR ⎕DCT ⎕TNAME get their starting
// values. False, with the blocks partly done, when a value is none that its
// variable may have.
bool sysvar_blocks_loaded();

// A three-item nested vector of the blocks' slot names (each a character
// vector: ⎕ and the name), for listings.
Pocket* sysvar_block_names();

// The descriptor of a variable: its name as a character vector (borrowed).
Pocket* sysvar_descriptor(int index);

// The login name of the user running the interpreter, from the password
// database (⎕AN, and the author in a function's fix record); a new reference,
// empty when there is none.
Pocket* sysvar_account_name();
