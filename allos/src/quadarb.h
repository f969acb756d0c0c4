// quadarb: the raw device functions ⎕ARBOUT (bytes to standard output or
// standard error) and ⎕ARBIN (bytes from standard input).
#pragma once

// Installs ⎕ARBOUT and ⎕ARBIN.
void quadarb_register();
