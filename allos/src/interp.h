// interp: bringing the interpreter's modules together.
//
// Each module that keeps pockets in a clear workspace, walks roots or gives
// back cache memory registers itself here, explicitly: a static library drops
// objects that nothing references, so registration never relies on static
// constructors.
#pragma once

// Registers every module's hooks; called once, before the first clear workspace.
void interp_register_modules();
