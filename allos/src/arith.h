// arith: the scalar function framework.
//
// Every scalar (pervasive) primitive runs through one monadic and one
// dyadic driver. A driver checks conformability, picks a scalar kernel from
// the function's row by the wider argument type (two table look-ups), runs
// the kernel's element loop or, from 8 result elements on, its block loop
// over raw arrays, and recovers from integer overflow by running the whole
// operation again with the next, wider kernel. Nested arguments pervade
// through frames kept in the workspace, never through native recursion, so a
// nested array a million deep costs workspace, not machine stack.
//
// The kernels themselves are built in arith_su from the operation records of
// op_template.h and the loop templates of template.h. There are two table
// sets: in the 645 set the floating kernels work on float64, in the 1287 set
// the same slots work on decf_dpd. The set in force follows ⎕FR.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "decimal.h"
#include "pocket.h"
#include "template.h"

struct LocalRoot;

// ================================================================ codes

// A scalar function is named by its glyph's token code. Monadic 1 is roll,
// monadic 15 is round-to-nearest and 13 an internal function; 0 is the
// prototype function, applied to the prototypes of empty nested arguments.
enum ScalarCode : uint8_t {
  SF_PROTOTYPE = 0, SF_ROLL = 1, SF_PLUS = 2, SF_MINUS = 3, SF_TIMES = 4, SF_DIVIDE = 5,
  SF_CEILING = 6, SF_FLOOR = 7, SF_STAR = 8, SF_LOG = 9, SF_STILE = 10, SF_SHRIEK = 11,
  SF_CIRCLE = 12, SF_INTERNAL = 13, SF_TILDE = 14, SF_OR = 15, SF_AND = 16, SF_NOR = 17,
  SF_NAND = 18, SF_LESS = 19, SF_LESS_EQUAL = 20, SF_EQUAL = 21, SF_GREATER_EQUAL = 22,
  SF_GREATER = 23, SF_NOT_EQUAL = 24,
};
constexpr int SF_ROUND = 15;   // monadic only
constexpr int MONADIC_ROWS = 16;
constexpr int DYADIC_ROWS = 25;

// ================================================================ kernels

enum PostCheck : uint8_t {
  PC_NONE,
  PC_PLAIN,      // a floating exception: DOMAIN ERROR
  PC_DIVISION,   // a floating exception: the result is searched for non-finite values
  PC_RETRY,      // a floating exception: escape to the next kernel
};

// Identity element of a function for the reduction of empty arrays.
enum IdentityCode : uint8_t {
  ID_ZERO = 0, ID_ONE = 1, ID_MAX_FLOAT = 2, ID_MIN_FLOAT = 3, ID_MAX_DECF = 4, ID_MIN_DECF = 5,
  ID_NONE = 255,
};

// Registration byte.
enum KernelRegistration : uint8_t {
  REG_CLOSE = 0,       // earlier kernels of the function are reachable only through the pre-selector
  REG_NORMAL = 1,
  REG_PREFERRED = 2,   // the kernel the operators prefer
};

enum KernelFlag : uint8_t {
  KF_TOLERANCE = 1,   // load the tolerance cell
  KF_RETRY = 2,       // an escape re-runs the operation with the next kernel
  KF_PARALLEL = 4,    // the block loop may be split across worker threads
  KF_DIVISION = 8,    // reads ⎕DIV
  KF_OWN_CT = 16,     // monadic floor, ceiling and round: ⎕CT itself, not the cell
  KF_PARALLEL_LARGE = 32,   // split too, but only when the arrays hold SCALAR_PARALLEL_BYTES
};

// Loops on plain numbers are bound by memory: below this many bytes read
// and written, waking a worker costs about what it saves.
constexpr uint64_t SCALAR_PARALLEL_BYTES = 8u << 20;

struct ScalarKernel {
  ElementLoop element;
  BlockLoop block;        // null: the element loop does everything
  uint8_t post;           // PostCheck
  ElType operand;         // both arguments are converted to it; nested marks the generic kernel
  ElType result;
  uint8_t identity;       // IdentityCode
  uint8_t registration;   // KernelRegistration
  uint8_t flags;          // KernelFlag
  uint8_t first;          // 0 on the first kernel of a function; its code after registration
};

// What a pre-selector sees: the call's code and arguments (held by roots it
// may re-point, for instance to a demoted copy) and the result shape. It
// returns 0 to choose by type, 1 with `result` set (a new reference), or
// c > 1 to select kernel (last − c).
struct ScalarShape {
  uint32_t rank;
  uint32_t count;
  uint32_t shape[MAX_RANK];
};
struct ScalarCall {
  uint8_t code;
  LocalRoot* a;         // null in a monadic call
  LocalRoot* w;
  ScalarShape shape;
  Pocket* result;
  uint32_t spare_refs;  // an argument with this many references may be reused (0: never)
};
using PreSelector = int (*)(ScalarCall* c);
// Used by the operators for boolean arguments; their module fills it.
using ScalarBooleanRoutine = void (*)();

struct ScalarRow {
  uint16_t last;                  // index of the function's last kernel; 0: no kernels
  PreSelector pre;
  ScalarBooleanRoutine boolean;
  uint8_t slot[ELTYPE_COUNT];     // kernel by the wider argument's type
};

struct ScalarTables {
  int fr;
  ScalarRow monadic[MONADIC_ROWS];
  ScalarRow dyadic[DYADIC_ROWS];
  ScalarKernel* monadic_kernels;
  ScalarKernel* dyadic_kernels;
  uint16_t monadic_count;
  uint16_t dyadic_count;
};

// The set in force, and the other one.
extern const ScalarTables* scalar_tables;
const ScalarTables* scalar_tables_for(int fr);
// Switches the set: 645 and 1287 select theirs, any other value leaves the
// current one. Called whenever the ⎕FR in effect changes (assignment,
// localisation, workspace load, thread switch).
void scalar_tables_select(int fr);

// ================================================================ the cells
// Interpreter-global, valid during one driver call; the kernels read them
// (worker threads too: nothing writes them while a loop runs).

extern double scalar_ct;     // ⎕CT, or ⎕DCT as float64 under ⎕FR 1287
extern Decf scalar_dct;      // ⎕DCT, for the decimal kernels
extern int32_t scalar_div;   // ⎕DIV

// ================================================================ drivers
// Arguments are borrowed; the result is a new reference. A dyadic driver
// may give back, updated, an argument whose count is 1: its only holder is
// the caller, which hands it over (1+X in place).

Pocket* scalar_monadic(int code, Pocket* w);
Pocket* scalar_dyadic(int code, Pocket* a, Pocket* w);
// A f[K] B: K as written (⎕IO applies here).
Pocket* scalar_dyadic_axis(int code, Pocket* a, Pocket* w, Pocket* axis);

// Registers the executor's entries, builds the tables, ⎕DR.
void arith_register();

// Roll has no kernels: its draws must run once each, in ravel order, where an
// overflow retry would run a kernel again. Its module installs one routine
// that computes a whole simple argument (returning 1 with the result set, or
// raising); nested arguments pervade down to it as for any scalar function.
// Installed in both table sets, and kept across a rebuild of the tables.
void scalar_install_whole(int monadic_code, PreSelector whole);

// ================================================================ tolerance helpers
// For float64 values; the search functions and the operators use them too.

// r = a rounded to the nearest integer; r − 1 when a lies below r by more
// than the tolerance (ct when r is 0, r × ct above 0, |a| × ct below).
// Exact floor when ct is 0.
inline double scalar_tolerant_floor(double a, double ct) {
  if (ct == 0) return std::floor(a);
  // The nearest integer by the two-constant trick: no call, ties to even
  // (a tie is never below r, so the direction of a tie does not matter).
  double r = std::fabs(a) < 4503599627370496.0 ? (a + 6755399441055744.0) - 6755399441055744.0 : a;
  if (a < r) {
    double tol = r == 0 ? ct : r > 0 ? r * ct : -a * ct;
    if (r - a > tol) return r - 1;
  }
  return r;
}

inline bool scalar_tolerant_equal(double a, double b, double ct) {
  double x = std::fabs(a), y = std::fabs(b);
  // Without branches (no NaN reaches here), so that loops vectorise.
  return (a == b) | (std::fabs(a - b) <= ct * (x > y ? x : y));
}

// ================================================================ overflow escape

// Taken by a kernel whose result type cannot hold a result: unwinds to the
// driver's save point (releasing the partial result), which re-runs the
// operation with the next kernel. Never returns.
struct ScalarEscape {};
[[noreturn]] void scalar_escape();

// ================================================================ parallel block loops

// A block loop over raw arrays: the element widths in bits say how far each
// array advances (0 for a side read as one value).
struct ScalarWork {
  BlockLoop loop;
  const void* a;
  const void* b;
  void* z;
  uint32_t abits, bbits, zbits;
  size_t n;
  uint32_t mode;
};

// Runs the loop, on the worker threads as well when `parallel` and n reaches
// the minimum; returns the status bits of every chunk ORed. All chunks have
// ended when it returns. Chunks stop early at an error, an escape or an
// interrupt (SS_INTERRUPT).
uint32_t scalar_block_run(const ScalarWork& w, bool parallel);

// The same for a kernel outside the scalar functions, whose caller chose it
// for work that is large enough (the minimum item count does not apply):
// raises INTERRUPT when a chunk stopped for one. Chunks start at multiples
// of 64 bits of each array that advances.
void parallel_blocks(const ScalarWork& w);

// Item counts from which such kernels split their work.
constexpr size_t PARALLEL_KERNEL_MIN = 1000000;

// The worker count (APL_MAX_THREADS, at most 64, the interpreter thread
// included) and the minimum element count (APL_MIN_PARALLEL); read from the
// configuration at first use, or set here (values below 1 count as 1).
void scalar_parallel_set(int threads, int64_t min_parallel);
int scalar_parallel_threads();
int64_t scalar_parallel_min();
// Workers created so far (they are created on first use and kept).
int scalar_parallel_workers_started();
