// random: roll (?Y), deal (X?Y) and the random link ⎕RL.
//
// Three generators: 0 Lehmer (x ← 16807·x mod 2³¹−1), 1 the 64-bit Mersenne
// Twister, 2 the operating system's random source. ⎕RL names the generator
// and holds its state, in the namespace block's ⎕RL slot and in the form
// that ⎕RL shows, so saving, loading and localising ⎕RL carry the state
// with no help from this module. A primitive loads the state from the slot
// once, draws, and writes it back once.
//
// Every routine borrows its arguments and hands back a new reference.
#pragma once
#include <cstdint>

#include "pocket.h"

// Installs roll (the scalar framework's monadic code 1, reached from ?),
// deal, and ⎕RL's assignment and reference.
void random_register();

// Selects generator 0, 1 or 2 (freshly seeded) and gives the number of the
// generator in use before; DOMAIN ERROR when the system's source fails.
int random_select_generator(int gen);

// ?Y and X?Y.
Pocket* random_roll(Pocket* w);
Pocket* random_deal(Pocket* a, Pocket* w);
