// qfile2: the component-file system functions (⎕FCREATE ⎕FTIE ⎕FREAD …),
// the tie table, the access check and the defaults for new files.
#pragma once
#include <cstdint>

// The message id of a text of the component-file category.
int qfile_msg(const char16_t* text);

// The file type for new files (0 while unset: small span, no checksum, no
// journal); the I-beam services change and read it.
uint8_t qfile_default_type();
void qfile_set_default_type(uint8_t type);

// Unties every file (a clear workspace, the end of the session).
void qfile_untie_all();
// Whether ⎕FHOLD holds any file now.
bool qfile_holding();

void qfile_register();
