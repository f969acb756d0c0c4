// codepoint: ⎕UCS (characters and code points, and their UTF-8, UTF-16 and
// UTF-32 code units) and ⎕DL (waiting). ⎕EM lives with the error record.
#pragma once

// Installs ⎕UCS and ⎕DL.
void codepoint_register();
