// quadrs: ⎕R and ⎕S, the search-and-replace operators over the regular-
// expression engine (regexpr.h), with their variant options, transformation
// strings and codes, transformation functions called through operator
// frames, and the literal fast path.
//
// A search runs in three parts. The matches are found natively, block by
// block: the leftmost-first loop over every pattern with its kept matches,
// the empty-match rule, the match limit per block and overlapping matches.
// Transformation strings and codes are applied as each match is found. A
// transformation function instead has the matches recorded in a table in
// the operator's record; the machine then asks the executor for one call
// per match (so a dfn or defined function runs in frames of its own and
// can be suspended, traced and interrupted), and builds the result from
// the table and the values the calls gave.
#pragma once
#include <cstdint>

// Installs ⎕R and ⎕S.
void quadrs_register();

