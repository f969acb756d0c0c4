// siwalk: walking the state indicator by levels for ⎕STATE, which tells
// where a name is localised and what it was before each localisation.
#pragma once

// Installs ⎕STATE.
void siwalk_register();
