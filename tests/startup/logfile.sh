# The session log file: written at )OFF and at the end of input when LOG_FILE
# names one, read back when the next session starts, and left alone when
# LOG_FILE_INUSE is 0 or LOG_FILE is "nul". Then the session log's size.
set -u
velmor=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")   # absolute: one case runs elsewhere
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
clean() { env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@"; }
word() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }   # word FILE OFFSET

printf ')first\n)OFF\n' | clean "$velmor" -script LOG_FILE="$tmp/s" >/dev/null
[ -f "$tmp/s.vlf" ] || fail "no log file written: $(ls "$tmp")"
[ "$(word "$tmp/s.vlf" 0)" = $((0x000207AA)) ] || fail "identification word: $(word "$tmp/s.vlf" 0)"
[ "$(word "$tmp/s.vlf" 4)" = 148 ] || fail "check word: $(word "$tmp/s.vlf" 4)"
# ")first" and "Incorrect command" (the )OFF line is logged as well).
first=$(word "$tmp/s.vlf" 8)
[ "$first" = 3 ] || fail "lines after the first session: $first"

# The next session starts from that log and adds its own lines; the end of
# input writes the log too.
printf ')second\n' | clean LOG_FILE="$tmp/s.vlf" "$velmor" -script >/dev/null
second=$(word "$tmp/s.vlf" 8)
[ "$second" = $((first + 2)) ] || fail "lines after the second session: $second"
grep -q 'first' "$tmp/s.vlf" && grep -q 'second' "$tmp/s.vlf" || fail "lines missing from the log"

# A log file that is not one is refused with the message, and the session runs.
printf 'not a log file' >"$tmp/bad.vlf"
out=$(printf ')OFF\n' | clean LOG_FILE="$tmp/bad.vlf" "$velmor" -script)
[ "$out" = "Failed to complete read of log file.
Probably because the file cannot be accessed." ] || fail "bad log file: $out"

# Switched off: nothing is written.
printf ')OFF\n' | clean LOG_FILE="$tmp/off" LOG_FILE_INUSE=0 "$velmor" -script >/dev/null
[ -e "$tmp/off.vlf" ] && fail "LOG_FILE_INUSE=0 wrote a log"
(cd "$tmp" && printf ')OFF\n' | clean LOG_FILE=nul "$velmor" -script >/dev/null)
[ -e "$tmp/nul" ] || [ -e "$tmp/nul.vlf" ] && fail "LOG_FILE=nul wrote a log"

# A log file that cannot be written: the message, and the exit code stays 0.
out=$(printf ')OFF\n' | clean LOG_FILE="$tmp/no/such/dir/x" "$velmor" -script); code=$?
[ "$code" = 0 ] || fail "unwritable log: exit $code"
[ "$out" = "Failed to complete write of log file.
Probably because the file cannot be accessed." ] || fail "unwritable log: $out"

# A session log that cannot be had at the start ends the process (exit code 1);
# the workspace and the log together are more than the address space holds.
out=$(printf ')OFF\n' | clean MAXWS=2G LOG_SIZE=3G "$velmor" -script); code=$?
[ "$code" = 1 ] || fail "no session log: exit $code"
[ "$out" = "There is insufficient free contiguous memory to obtain a 3GB session log" ] ||
  fail "no session log: $out"

[ "$failures" = 0 ]
