// qsym: the system functions on names: ⎕NC (name classes), ⎕NL (name
// lists) and ⎕EX (expunge), and the reading of name arguments that they
// share with ⎕NS.
//
// Names are looked up in the current namespace without creating anything; a
// dotted name (a.b.c) is looked up in the namespace its prefix leads to.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pocket.h"

// The names an argument lists, blanks trimmed: a simple character scalar or
// vector (one name, or with `split` every blank-separated word), the rows of
// a character matrix, or the items of a vector of character vectors. An
// empty argument lists none. DOMAIN ERROR for other values, RANK ERROR for a
// character array of rank 3 or more, a nested array of rank 2 or more, or an
// item of rank 2 or more.
std::vector<std::u32string> qsym_names(Pocket* w, bool split);

// The two-digit name class of a symbol (21 variable, 31 traditional
// function, 91 namespace …; 0 undefined): ⎕NC of a nested argument shows it
// divided by ten, ⎕NL selects by it.
uint32_t qsym_class_code(Pocket* sym);

// Installs ⎕NC, ⎕NL and ⎕EX.
void qsym_register();
