// idiom: the routines of idioms that run a recognised token sequence as one
// function. Each gives exactly what its tokens would give; the executor asks
// an idiom's check routine first and otherwise reads the tokens one by one.
#pragma once

// Fills the executor's idiom table.
void idiom_register();
