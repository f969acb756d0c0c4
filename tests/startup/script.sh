# Script mode: the script from a file named after -script or from standard
# input, a first "#!" line passed over, no banner and no prompt, lines of any
# length read whole, and the end of the script ending the session.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
clean() { env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@"; }
# Every line read comes back behind the byte 0x01; shown here as "> ".
echoed() { clean VELMOR_ECHO_INPUT=1 "$@" | sed 's/\x01/> /'; }

printf '#!/usr/local/bin/velmor -script\n)nosuch\n   )OFF\n)nosuch\n' >"$tmp/s.apl"
want='> )nosuch
Incorrect command
>    )OFF'

# From a file named on the command line; standard input is not read.
out=$(echo ')nosuch' | echoed "$velmor" -script "$tmp/s.apl"); code=$?
[ "$code" = 0 ] || fail "file: exit $code"
[ "$out" = "$want" ] || fail "file: output: $out"

# From standard input, flags and assignments around -script.
out=$(echoed "$velmor" MAXWS=32M -script -x <"$tmp/s.apl"); code=$?
[ "$code" = 0 ] || fail "stdin: exit $code"
[ "$out" = "$want" ] || fail "stdin: output: $out"

# "#!" is passed over only as the first line.
printf ')nosuch\n#!x\n' | echoed "$velmor" -script >"$tmp/out"
grep -qx '> #!x' "$tmp/out" || fail "a later #! line was not read: $(cat "$tmp/out")"

# A script that cannot be read stops start-up.
clean "$velmor" -script "$tmp/none.apl" </dev/null >"$tmp/out" 2>"$tmp/err"; code=$?
[ "$code" = 1 ] || fail "missing script: exit $code"
grep -q "could not initialise because the script $tmp/none.apl cannot be read" "$tmp/err" ||
  fail "missing script: $(cat "$tmp/err")"

# The end of the script ends the session with exit code 0, also without a
# final line feed; lines end in CR LF or LF alike.
printf ')nosuch\r\n)nosuch' | clean "$velmor" -script >"$tmp/out" 2>"$tmp/err"; code=$?
[ "$code" = 0 ] || fail "end of input: exit $code"
[ "$(cat "$tmp/out")" = "Incorrect command
Incorrect command" ] || fail "end of input: output: $(cat "$tmp/out")"
[ -s "$tmp/err" ] && fail "end of input: stderr: $(cat "$tmp/err")"
clean "$velmor" -script </dev/null >"$tmp/out"; code=$?
[ "$code" = 0 ] && [ ! -s "$tmp/out" ] || fail "empty script: exit $code, $(cat "$tmp/out")"

# A line longer than 255 characters from a file is read whole.
long=$(printf '%0300d' 0)
out=$(printf '%s\n' "$long" | echoed "$velmor" -script | head -1)
[ "$out" = "> $long" ] || fail "long line: ${#out} characters came back"

# UTF-8 comes back as it went in.
out=$(printf ')⍳ä⎕\n' | echoed "$velmor" -script | head -1)
[ "$out" = '> )⍳ä⎕' ] || fail "UTF-8: $out"

[ "$failures" = 0 ]
