// json: JSON text to APL values and back, the services 7159⌶ (read),
// 7160⌶ (write), 7161⌶ (the true and false values) and 7162⌶ (the name
// mapping), and the null object ⎕NULL that JSON null reads as.
//
// Both directions use explicit stacks, never native recursion, so the
// depth of nesting costs heap, not machine stack: a document nested a
// hundred thousand deep reads as a value (or WS FULL). Reading parses into
// a tree of plain nodes outside the workspace, then builds the values from
// the leaves up; writing walks the value with a stack of open containers
// and makes no pocket until the text is done. An array of rank 2 or more
// is written as an array of its major cells (a character matrix as an
// array of strings), a decimal number with all its digits; a complex
// number is not something JSON can hold.
#pragma once
#include <string>

#include "pocket.h"

// The services; a is null when applied monadically. Borrowed arguments, a
// new reference back.
Pocket* json_read(Pocket* a, Pocket* w);
Pocket* json_write(Pocket* a, Pocket* w);
Pocket* json_literal(Pocket* a, Pocket* w);
Pocket* json_name(Pocket* a, Pocket* w);

// The name mapping: a JSON member name to the APL name the reader makes,
// and an APL name back to the JSON name the writer writes.
std::u32string json_name_to_apl(const std::u32string& name);
std::u32string json_name_from_apl(const std::u32string& name);

// ⎕NULL (a new reference).
Pocket* json_null();

// Installs the services and ⎕NULL.
void json_register();
