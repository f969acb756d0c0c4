// quaddr: ⎕DR, the data representation of an array: the code of its element
// type (11 boolean, 83 int8, 163 int16, 323 int32, 645 float64, 1289 cmpx,
// 1287 decf_dpd, 643 int64, 82 char8, 80 wchar8, 160 wchar16, 320 wchar32,
// 326 nested and any value that is not an array).
#pragma once

// Fills ⎕DR's handler slot; called from arith_register.
void quaddr_register();
