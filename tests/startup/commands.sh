# Command lines, )OFF, interrupts and the terminal line editor, from outside.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
clean() { env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@"; }

# Unknown commands, folding, blanks, and )OFF leaving the rest unread.
printf ')nosuch\n)\n  )OfF\n)nosuch\n' | clean "$velmor" -script >"$tmp/out" 2>"$tmp/err"; code=$?
[ "$code" = 0 ] || fail ")OFF: exit $code"
[ "$(cat "$tmp/out")" = "Incorrect command
Incorrect command" ] || fail ")OFF: output: $(cat "$tmp/out")"

# A command of 255 characters is a command; one of 256 is INPUT INTERRUPT,
# after which the session goes on.
cmd255=")nosuch $(printf '%0247d' 0)"
printf '%s\n%s\n)nosuch\n' "$cmd255" "${cmd255}x" | clean "$velmor" -script >"$tmp/out"; code=$?
[ "$code" = 0 ] || fail "long command: exit $code"
[ "$(cat "$tmp/out")" = "Incorrect command
INPUT INTERRUPT
Incorrect command" ] || fail "long command: output: $(cat "$tmp/out")"

# The debugging switches check the workspace and the session buffers after
# each line; a sound session passes.
printf "x←'abc'\n⍞←x\n)nosuch\n" | clean "$velmor" -script -DWwhH >"$tmp/out" 2>"$tmp/err"; code=$?
[ "$code" = 0 ] && [ ! -s "$tmp/err" ] || fail "checks after each line: exit $code, $(cat "$tmp/err")"
[ "$(cat "$tmp/out")" = "abc
Incorrect command" ] || fail "checks after each line: output: $(cat "$tmp/out")"

# Outside script mode the prompt is six blanks, and the line read ends its row.
printf ')nosuch\n' | clean "$velmor" -b >"$tmp/out"
[ "$(cat "$tmp/out")" = "      
Incorrect command
      " ] || fail "prompt: $(cat -A "$tmp/out")"

# The interrupt key while a line is awaited: INPUT INTERRUPT, and the session
# reads on.
mkfifo "$tmp/in"
env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$velmor" -script <"$tmp/in" >"$tmp/out" 2>&1 &
pid=$!   # velmor itself, so that the signal reaches it
exec 3>"$tmp/in"
sleep 0.5
kill -INT "$pid"
sleep 0.3
printf ')nosuch\n)OFF\n' >&3
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  fail "interrupt: the session did not end"
  kill "$pid"
fi
exec 3>&-
wait "$pid"; code=$?
[ "$code" = 0 ] || fail "interrupt: exit $code"
[ "$(cat "$tmp/out")" = "INPUT INTERRUPT
Incorrect command" ] || fail "interrupt: output: $(cat "$tmp/out")"

# At a terminal: the line editor (overstrike, rub out, arrows), Ctrl-C and
# Ctrl-D. The keys are typed once the session waits for them, as a person
# would; the lines come back behind 0x01.
typing() { sleep 1; printf "$1"; sleep 0.5; }
if command -v script >/dev/null; then
  # ' then the left arrow then ⎕ gives ⍞.
  typing "'\033[D\342\216\225\r)OFF\r" |
    clean VELMOR_ECHO_INPUT=1 script -qec "'$velmor' -b; echo exit=\$?" /dev/null >"$tmp/tty" 2>&1
  grep -q $'\x01⍞' "$tmp/tty" || fail "terminal overstrike: $(cat -A "$tmp/tty")"
  grep -q 'exit=0' "$tmp/tty" || fail "terminal )OFF: $(cat -A "$tmp/tty")"
  # A line with an open quote comes back for correction.
  typing "'abc\r'\r)OFF\r" |
    clean VELMOR_ECHO_INPUT=1 script -qec "'$velmor' -b; echo exit=\$?" /dev/null >"$tmp/tty" 2>&1
  tr -d '\r' <"$tmp/tty" | grep -qx 'open quote error' || fail "terminal open quote: $(cat -A "$tmp/tty")"
  grep -q $'\x01'"'abc'" "$tmp/tty" || fail "terminal correction: $(cat -A "$tmp/tty")"
  # Rub outs erase from the right.
  typing ")ab\177\177OFX\177F\r" |
    clean VELMOR_ECHO_INPUT=1 script -qec "'$velmor' -b; echo exit=\$?" /dev/null >"$tmp/tty" 2>&1
  grep -q $'\x01)OFF' "$tmp/tty" && grep -q 'exit=0' "$tmp/tty" || fail "terminal rub out: $(cat -A "$tmp/tty")"
  # Ctrl-C while typing, then Ctrl-D on an empty line.
  typing ")ab\003)nosuch\r\004" |
    clean script -qec "'$velmor' -b; echo exit=\$?" /dev/null >"$tmp/tty" 2>&1
  tr -d '\r' <"$tmp/tty" | grep -qx 'INPUT INTERRUPT' || fail "terminal Ctrl-C: $(cat -A "$tmp/tty")"
  tr -d '\r' <"$tmp/tty" | grep -qx 'Incorrect command' || fail "terminal after Ctrl-C: $(cat -A "$tmp/tty")"
  grep -q 'exit=0' "$tmp/tty" || fail "terminal Ctrl-D: $(cat -A "$tmp/tty")"
else
  echo "no script(1): the terminal is not checked"
fi

[ "$failures" = 0 ]
