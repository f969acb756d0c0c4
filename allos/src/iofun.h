// iofun: the attributes of defined functions and operators (⎕AT): their
// valence, the time they were fixed and by whom, their lock state, and their
// size.
#pragma once

// Installs ⎕AT.
void iofun_register();
