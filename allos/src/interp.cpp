/*
 * Gathers the interpreter's modules through one entry point that calls each module's registration
 * function in turn, so no module relies on a static constructor being linked in.
 */
#include "interp.h"

#include "ibeam.h"
#include "idiom.h"
#include "index.h"
#include "iofun.h"

#include "arith.h"

#include "decode.h"
#include "deledit.h"
#include "errrec.h"
#include "aplfun.h"
#include "parse.h"
#include "quadsignal.h"
#include "qsym.h"
#include "quadarb.h"
#include "quadfmt.h"
#include "qnfiles.h"
#include "quadmap.h"
#include "quadsh.h"
#include "qfile2.h"
#include "random.h"
#include "replicate.h"
#include "space.h"
#include "op.h"
#include "quadrs.h"
#include "quadxml.h"
#include "json.h"
#include "codepoint.h"
#include "compress.h"
#include "display.h"
#include "search.h"
#include "siwalk.h"
#include "struct.h"
#include "symbol.h"
#include "syscmd.h"
#include "quadws.h"

#include "sysvar.h"

void interp_register_modules() {
  // The flag makes a second call do nothing; it is set before any registration runs, so a
  // registration that calls back in returns at once instead of registering twice.
  static bool done = false;
  if (done) return;
  done = true;
  // One line per module, in any order: each registers its own hooks.
  parse_register();
  // Installs the executor's indexing hooks and the dispatch entries of ⌷ and dyadic ⊃.
  index_register();
  idiom_register();
  sysvar_register();
  symbol_register();
  struct_register();
  replicate_register();
  random_register();
  decode_register();
  deledit_register();
  op_register();
  quadrs_register();
  json_register();
  quadxml_register();
  codepoint_register();
  display_register();
  search_register();
  aplfun_register();
  errrec_register();
  quadsignal_register();
  arith_register();
  space_register();
  // Attaches ⎕AT's monadic and dyadic forms; stops with a system error if the system-name table
  // has no ⎕AT.
  iofun_register();
  siwalk_register();
  qsym_register();
  ibeam_register();
  quadfmt_register();
  syscmd_register();
  quadws_register();
  qnfiles_register();
  quadsh_register();
  quadmap_register();
  compress_register();
  quadarb_register();
  qfile_register();
}
