// quadxml: ⎕XML, XML text to the node matrix and back.
//
// The node matrix has one row per node in document order: level, tag,
// data, attributes (an n×2 matrix of name/value pairs) and type (the kind of
// node and, for an element, which kinds of content it holds directly).
//
// The reader keeps its open elements on a vector and never recurses, so a
// document nested a million deep costs heap, not machine stack. It reads no
// document type definition: a DOCTYPE is kept (or dropped) as markup, an
// entity it declares is unknown, and nothing outside the text is fetched,
// so no document can make the reader expand entities or open files. The
// writer checks every row and makes the whole text before it makes a pocket.
#pragma once
#include <string>

#include "pocket.h"

// The settings that ⍠ or the left argument give.
enum XmlWhitespace : uint8_t { XW_PRESERVE = 0, XW_STRIP = 1, XW_TRIM = 2 };
struct XmlOptions {
  XmlWhitespace whitespace = XW_STRIP;
  bool keep_markup = false;       // Markup "Preserve"
  bool keep_unknown = false;      // UnknownEntity "Preserve"
  char32_t line_break = 13;       // what the writer starts a new line with
};

// XML text to the node matrix, and the node matrix (or one row) to text.
// Errors are DOMAIN ERROR with the "XML conversion" messages. Borrowed
// arguments; a new reference back.
Pocket* xml_parse(const std::u32string& text, const XmlOptions& o);
Pocket* xml_write(Pocket* w, const XmlOptions& o);

// Installs ⎕XML and its variant form.
void quadxml_register();
