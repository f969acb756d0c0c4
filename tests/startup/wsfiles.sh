# Workspace files from outside: relocation between processes whose heaps lie
# at different addresses, the first workspace and ./CONTINUE, ⎕LX and -x, a
# full disk, and the refusal of damaged files.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
clean() { env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@"; }
cd "$tmp" || exit 1
strip_time() { sed -E 's/ saved .*/ saved/'; }
# A session's output without its prompts.
session_lines() { sed -E 's/^ +//; s/ saved .*/ saved/' | grep -v '^$'; }
# The heap base recorded at bytes 8-15 of the header.
base_of() { od -An -tu8 -j8 -N8 "$1" | tr -d ' '; }

# Saved with the heap at one address, with a suspended function; loaded by
# another process whose heap lies elsewhere, every value intact and the
# suspended function resumable.
printf '%s\n' "⎕FX 'r←f x' 'r←g x' 'r←r×10'" "⎕FX 'r←g x' 'r←x÷y' 'r←r+1'" \
  "v←1 (2 3⍴⍳6) 'abc' (1.5 2J3)" "ns←⎕NS ''" "ns.self←ns" "ns.n←7" "f 4" ")SAVE reloc" |
  clean APL_WS_BASEADDR=256M "$velmor" -script >"$tmp/out" 2>&1
base1=$(base_of reloc.vws)
printf '%s\n' ")LOAD reloc" ")SI" "v≡1 (2 3⍴⍳6) 'abc' (1.5 2J3)" "ns.self.self.n" "y←2" "→⎕LC" ")SI" ")SAVE" |
  clean APL_WS_BASEADDR=1G "$velmor" -script >"$tmp/out" 2>&1
base2=$(base_of reloc.vws)
[ "$base1" != "$base2" ] || fail "relocation: both heaps at $base1"
[ "$(strip_time <"$tmp/out")" = "reloc.vws saved
#.g[1]*
#.f[1]
1
7
30
reloc.vws saved" ] || fail "relocation: $(cat "$tmp/out")"

# The workspace named on the command line is loaded and its ⎕LX run, unless -x.
printf '%s\n' "⎕LX←'⎕←''latent'''" "x←42" ")SAVE first" | clean "$velmor" -script >/dev/null 2>&1
printf 'x\n)OFF\n' | clean "$velmor" -b first >"$tmp/out" 2>&1
[ "$(session_lines <"$tmp/out")" = "first.vws saved
latent
42" ] || fail "first workspace: $(cat "$tmp/out")"
printf 'x\n)OFF\n' | clean "$velmor" -b -x first >"$tmp/out" 2>&1
[ "$(session_lines <"$tmp/out")" = "first.vws saved
42" ] || fail "first workspace with -x: $(cat "$tmp/out")"
printf ')WSID\n)OFF\n' | clean "$velmor" -b nothere >"$tmp/out" 2>&1
[ "$(session_lines <"$tmp/out")" = "is CLEAR WS" ] || fail "missing first workspace: $(cat "$tmp/out")"

# )CONTINUE saves CONTINUE and ends; with no name the next session loads it.
printf 'y←7\n)CONTINUE\nnot reached\n' | clean "$velmor" -b >"$tmp/out" 2>&1
[ "$(session_lines <"$tmp/out")" = "CONTINUE.vws saved" ] || fail ")CONTINUE: $(cat "$tmp/out")"
printf 'y\n)OFF\n' | clean "$velmor" -b >"$tmp/out" 2>&1
[ "$(session_lines <"$tmp/out")" = "CONTINUE.vws saved
7" ] || fail "./CONTINUE at start: $(cat "$tmp/out")"
rm -f CONTINUE.vws
printf '1+1\n)OFF\n' | clean "$velmor" -b >"$tmp/out" 2>&1
[ "$(session_lines <"$tmp/out")" = "2" ] || fail "no CONTINUE: $(cat "$tmp/out")"

# A save that cannot be written (here a file-size limit standing in for a
# full disk) reports it and leaves the old file loadable.
printf '%s\n' "z←'old'" ")SAVE keep" | clean "$velmor" -script >/dev/null 2>&1
cp keep.vws keep.before
(trap '' XFSZ; ulimit -f 64; printf '%s\n' ")LOAD keep" "z←1e5⍴'new'" ")SAVE" "⎕SAVE 'keep'" |
  clean "$velmor" -script >"$tmp/out" 2>&1)
[ "$(strip_time <"$tmp/out" | head -2)" = "keep.vws saved
Can't save - write failed (disk full?)." ] || fail "full disk: $(cat "$tmp/out")"
grep -q "DOMAIN ERROR" "$tmp/out" || fail "full disk ⎕SAVE: $(cat "$tmp/out")"
cmp -s keep.vws keep.before || fail "full disk: the old file changed"
ls -a | grep -q velmor-save && fail "full disk: a temporary file was left"
printf ')LOAD keep\nz\n' | clean "$velmor" -script >"$tmp/out" 2>&1
[ "$(strip_time <"$tmp/out")" = "keep.vws saved
old" ] || fail "full disk: old file: $(cat "$tmp/out")"

# Damaged files are refused. One that its header already refuses leaves the
# session in the workspace it had; one that fails once read into the heap
# leaves a clear workspace.
head -c 5000 keep.vws >trunc.vws
cp keep.vws flip.vws && printf '\x5a' | dd of=flip.vws bs=1 seek=3000 conv=notrunc 2>/dev/null
cp keep.vws later.vws && printf '\x03' | dd of=later.vws bs=1 seek=3 conv=notrunc 2>/dev/null
cp keep.vws old.vws && printf '\x0a' | dd of=old.vws bs=1 seek=2 conv=notrunc 2>/dev/null
echo "just text" >text.vws
printf '%s\n' "q←1" ")LOAD trunc" ")LOAD later" ")LOAD old" ")LOAD text" ")SAVE text" ")COPY flip z" "q" \
  ")LOAD flip" "q" ")WSID" | clean "$velmor" -script >"$tmp/out" 2>&1
[ "$(cat "$tmp/out")" = "trunc.vws is not a ws.
this WS requires a later version of the interpreter.
Cannot load workspaces that are earlier than version 11.0
text.vws is not a ws.
Not saved, this ws is CLEAR WS
flip.vws is not a ws.
1
flip.vws is not a ws.
VALUE ERROR
      q
      ∧
is CLEAR WS" ] || fail "damaged files: $(cat "$tmp/out")"
[ "$(cat text.vws)" = "just text" ] || fail "a text file was overwritten"
printf '%s\n' "⎕SAVE 'text'" | clean "$velmor" -script >"$tmp/out" 2>&1
[ "$(head -1 "$tmp/out")" = "DOMAIN ERROR: You would overwrite a file which is not a WS or a SESSION." ] ||
  [ "$(head -1 "$tmp/out")" = "DOMAIN ERROR" ] || fail "⎕SAVE over text: $(cat "$tmp/out")"
[ "$(cat text.vws)" = "just text" ] || fail "⎕SAVE overwrote a text file"

# WSPATH: the first directory that holds the name wins; a directory named
# like the workspace is not taken.
mkdir -p d1 d2 d3/dirws.vws
printf '%s\n' "w←1" ")SAVE d1/pick" "w←2" ")SAVE d2/pick" | clean "$velmor" -script >/dev/null 2>&1
printf '%s\n' ")LOAD pick" "w" ")LOAD dirws" | clean WSPATH=d2:d1:d3 "$velmor" -script >"$tmp/out" 2>&1
[ "$(strip_time <"$tmp/out")" = "d2/pick.vws saved
2
ws not found" ] || fail "WSPATH: $(cat "$tmp/out")"

exit $((failures > 0))
