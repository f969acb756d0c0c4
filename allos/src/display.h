// display: turning arrays into text. The session's display of a value,
// monadic ⍕, the matrix form that monadic ⎕FMT returns, the rendering of
// single numbers that ⍕ and ⎕FMT share, and ⎕VFI.
//
// Lines come out as UTF-8 std::string, one per output line, without a line
// terminator; trailing blanks are part of the line. Internally a rendering is
// a grid of code points (char32_t), so that widths count characters.
//
// Nothing here allocates in the workspace except the results of format_array,
// format_matrix and display_vfi; the display reads the array in place. The
// memory it takes outside the workspace is bounded by the workspace's size
// (WS FULL beyond it), and a long rendering stops for an interrupt.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pocket.h"

// What the display takes from the system variables; the caller fills it.
struct DisplayOptions {
  int pp = 10;                   // ⎕PP: significant digits, 1..17 for float64, 1..34 for decf_dpd
  int pw = 76;                   // ⎕PW: the widest line written to the session
  int fr = 645;                  // ⎕FR: 645 or 1287, the type of the numbers ⎕VFI reads
  const int32_t* avu = nullptr;  // ⎕AVU: the code point of each char8 (256 entries);
                                 // null: char8 i is code point i
};

// ---------------------------------------------------------------- numbers

// The digits of a number rounded to at most pp significant digits: no
// leading zeros, no trailing zeros ("0" for zero); the value is
// 0.d1d2d3... × 10^exp, so exp is the number of digits before the point.
struct NumberDigits {
  char d[40];
  int count;
  int exp;
  bool negative;
};

// float64: the shortest digits that read back as x, cut to pp digits; a cut
// exactly at a final 5 is decided by the correctly rounded conversion of x.
void number_digits(double x, int pp, NumberDigits* out);
// decf_dpd (16 bytes, DPD, low 64 bits first): the decimal's own digits,
// rounded half-even to pp digits.
void number_digits_decf(const void* dpd, int pp, NumberDigits* out);

// One number as this dialect writes it alone: "¯" for minus, "E" for the
// exponent ("0.25", "1E10", "¯1.5E¯7", "3J¯4"). UTF-8.
std::string number_text(double x, int pp);
std::string number_text_cmpx(double re, double im, int pp);
std::string number_text_decf(const void* dpd, int pp);
std::string number_text_int(int64_t v);

// ---------------------------------------------------------------- arrays

// The rendering of an array before ⎕PW folding: every line of the display,
// including the blank lines between planes. Borrows a.
std::vector<std::string> display_render(Pocket* a, const DisplayOptions& o);

// The session's display: the lines folded at ⎕PW, passed one by one to
// `write` (UTF-8, no terminator). Borrows a.
using DisplayWriteFn = void (*)(const char* utf8, size_t n, void* ctx);
void display_array(Pocket* a, const DisplayOptions& o, DisplayWriteFn write, void* ctx);
// The same lines, collected.
std::vector<std::string> display_lines(Pocket* a, const DisplayOptions& o);

// Monadic ⍕. A simple character array is its own result (one more
// reference). Otherwise a new character array: a simple array keeps its
// leading axes and gets the rendering's width as its last axis (a scalar
// gives a vector); anything else gives its display lines as a matrix, or as
// a vector when it is a scalar or vector that displays on one line.
// Borrows a; the result is a new reference.
Pocket* format_array(Pocket* a, const DisplayOptions& o);

// The display as a character matrix, one row per display line, blank lines
// between planes included (monadic ⎕FMT). Borrows a; new reference.
Pocket* format_matrix(Pocket* a, const DisplayOptions& o);

// ⎕VFI: cuts the text w into fields at the separators in a (null: blank)
// and reads each field as a number. The result is the two-item vector
// (validity) (values). Borrows a and w; new reference.
Pocket* display_vfi(Pocket* a, Pocket* w, const DisplayOptions& o);

// The options of the moment, from ⎕PP ⎕PW ⎕FR and ⎕AVU (avu receives the
// table that o->avu then points at).
void display_options_current(DisplayOptions* o, int32_t avu[256]);

// The most memory outside the workspace that a formatting may hold at once:
// four bytes for every byte of the workspace's region, and 64 MB besides.
// Beyond it the formatting is WS FULL.
uint64_t display_host_limit();

// Installs ⍕, ⎕FMT's matrix form and ⎕VFI.
void display_register();

// ---------------------------------------------------------------- hooks

// Display of pockets that are not arrays (function references, namespace
// references), installed by the modules that own them: fills `lines` with
// the object's rendering, one entry per line. It may allocate in the
// workspace; it is called with the object held by the display. Without a
// hook such an object signals NONCE ERROR.
using DisplayObjectFn = void (*)(Pocket* obj, const DisplayOptions& o,
                                 std::vector<std::u32string>* lines);
extern DisplayObjectFn display_object_hook;

// The character that typing b over a composes, from the overstrike table
// (either order), or 0 when the pair composes nothing. The display uses it
// for backspaces in character data; the line editor shares the table.
char32_t display_overstrike(char32_t a, char32_t b);
