# System names seen from outside the session: ⎕OFF ends the process, and ⎕WA
# of a workspace past 2 GiB is a number that arithmetic takes.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
. "$(dirname "$0")/common.bash"

# ⎕OFF ends the session at once, with exit code 0: the rest is not read.
input="'before'
⎕OFF
'after'
"
run -- -script ; expect "⎕OFF" 0 ""
[ "$(cat "$tmp/out")" = "before" ] || { echo "FAIL ⎕OFF: output: $(cat "$tmp/out")"; failures=$((failures + 1)); }

# ⎕WA with MAXWS=3G passes 2*31 and takes arithmetic.
input="⎕WA>2*31
0<⎕WA-1
"
run -- -script MAXWS=3G ; expect "⎕WA at 3G" 0 ""
[ "$(cat "$tmp/out")" = "1
1" ] || { echo "FAIL ⎕WA at 3G: output: $(cat "$tmp/out")"; failures=$((failures + 1)); }

[ "$failures" = 0 ]
