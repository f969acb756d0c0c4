// quadmap: ⎕MAP, arrays whose data are a file mapped into the arena.
//
// Each mapping reserves its own window of the arena: one anonymous page for
// the pocket header (when the header does not fit in front of the data in
// the file's first page), the file's pages from the offset on, and one
// anonymous page after them, so that the pocket's last word, which may reach
// past the data, never touches a page beyond the end of the file. A mapping
// covers only pages that hold file bytes, and the data must lie wholly in the
// file, so no access can fault while the file keeps its size.
//
// Read-only maps are private copy-on-write views: writing (indexed
// assignment, the header) never reaches the file. Read-write maps are shared
// views written in place by indexed assignment and flushed when the array is
// released. The pocket carries the mapped flag, which makes every other
// writer copy it into the workspace first, and the fixed-type flag, so it is
// never narrowed.
#pragma once
#include <cstddef>

// Installs ⎕MAP, the release of mapped pockets and their listing for the
// integrity check; a clear workspace unmaps every mapping.
void quadmap_register();

// Mappings alive (tests).
size_t quadmap_count();
