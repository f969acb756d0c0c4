// pockutil: building and measuring array pockets, the permanent shared
// pockets and the clear workspace.
#pragma once
#include <cstdint>
#include <vector>

#include "pocket.h"

// Words for an array of (type, rank, count), header and shape included.
// LIMIT ERROR when the byte count or the word count does not fit.
uint32_t data_size(ElType t, uint32_t rank, uint32_t count);

// Product of a shape in unsigned 32-bit arithmetic; 0 when an overflow is
// followed by a zero axis, LIMIT ERROR otherwise.
uint32_t element_count(uint32_t rank, const uint32_t* shape);
uint32_t multiply_counts(uint32_t a, uint32_t b);

// A fresh array with reference count 1, its type word set and shape[0] =
// count (rank >= 1); the caller fills the other shape words and the data.
// Pointer-holding types start zero-filled.
Pocket* new_array(ElType t, uint32_t rank, uint32_t count);
Pocket* new_vector(ElType t, uint32_t n);
Pocket* new_scalar(ElType t);
Pocket* new_matrix(ElType t, uint32_t rows, uint32_t cols);

// Integer scalars come from the small-integer cache or the permanent 0 and 1
// when they can (the count is raised); else a new narrowed scalar.
Pocket* make_int_scalar(int64_t v);
Pocket* make_int64_scalar(uint32_t lo, uint32_t hi);
Pocket* make_float_scalar(double d);

// The types whose items are binary real numbers: boolean, the integers and
// float64 (not decimal or complex).
bool plain_number_type(ElType t);
// Item i of an array of such a type as a double; NaN for any other type.
double plain_number_at(Pocket* p, uint32_t i);
// Every element of a simple numeric array as a double, as the cursor
// converts it; DOMAIN ERROR (with msgid) for characters, nested arrays and
// objects.
std::vector<double> pocket_numbers(Pocket* p, int msgid = 0);
// float64 from the first 8 bytes, cmpx or decf_dpd from 16, then narrowed.
Pocket* make_float_type_scalar(ElType t, const void* bytes16);

// The permanent pockets (borrowed: take a reference to keep one).
Pocket* perm_zero();
Pocket* perm_one();
Pocket* perm_empty_num();
Pocket* perm_empty_char();
enum ConstantIndex { CONST_ALPHABET, CONST_DIGITS, CONST_BLANK, CONST_COUNT };
Pocket* perm_constant(int i);

// Rebuilds the small-integer cache for -128 .. 127 when missing or empty.
void int_cache_ensure();
// Appends the constant list's missing entries (all of them in a fresh list).
void constants_ensure();

// Fresh main heap with the permanent pockets, in the order of a clear
// workspace. Subsystems add their pockets through hooks, each run in its
// phase: the symbol table first, the system variables' values last.
enum ClearPhase {
  CLEAR_SYMTAB,        // the symbol table
  CLEAR_SYSVAR_DESC,   // the system-variable descriptors
  CLEAR_VALUE_BLOCKS,  // the session, workspace and namespace value blocks
  CLEAR_PERMANENT,     // (built in) constants, permanent pockets, small-integer cache
  CLEAR_ROOT_NS,       // the root namespace
  CLEAR_THREADS,       // the thread table
  CLEAR_SYSVARS,       // the system variables' starting values
  CLEAR_PHASES,
};
void clear_workspace();
void clear_ws_add_hook(ClearPhase phase, void (*hook)());

// Makes the region [base, base+bytes) reserved with vmem_reserve the main
// heap and builds a clear workspace in it.
void workspace_init(Addr base, uint64_t bytes);
