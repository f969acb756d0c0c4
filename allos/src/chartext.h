// chartext: character arrays as host text and back, for the modules that
// parse or produce text (⎕R ⎕S, ⎕XML, JSON).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "pocket.h"

// Whether p is an array of a character type (any rank).
bool chartext_is(Pocket* p);
// The characters of a character array in ravel order, as code points.
std::u32string chartext_read(Pocket* p);
// A character vector of the narrowest character type holding the text.
Pocket* chartext_vector(std::u32string_view s);
// A nested vector of such vectors, one a text; the empty one has an empty
// character vector as its prototype.
Pocket* chartext_list(const std::vector<std::u32string>& texts);
// UTF-8 to code points and back (malformed sequences become U+FFFD).
std::u32string chartext_from_utf8(std::string_view s);
std::string chartext_to_utf8(std::u32string_view s);
