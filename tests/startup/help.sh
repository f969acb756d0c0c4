# --help, -h, --version and --keys answer without starting a session; a
# byte-order mark before a script's first line is not part of the line.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
. "$(dirname "$0")/common.bash"
input='1+1
'
for flag in --help -h; do
  run -- $flag; expect "$flag" 0 ""
  grep -q '^usage: velmor' "$tmp/out" && grep -q 'velmor.ini' "$tmp/out" && grep -q 'MAXWS' "$tmp/out" ||
    fail "$flag: $(head -3 "$tmp/out")"
  grep -q '^2$' "$tmp/out" && fail "$flag started a session"
done
run -- --version; expect "--version" 0 ""
grep -qx 'velmor Velmor APL/W 15.0 Unicode' "$tmp/out" || fail "--version: $(cat "$tmp/out")"
run -- --keys; expect "--keys" 0 ""
grep -q '⍴' "$tmp/out" && grep -q '⍳' "$tmp/out" || fail "--keys: $(head -3 "$tmp/out")"
run PREFIX_KEY=§ -- --keys
grep -q 'prefix key §' "$tmp/out" || fail "--keys with PREFIX_KEY: $(head -1 "$tmp/out")"

input=$'\xEF\xBB\xBF2+3\n'
run -- -script; expect "byte-order mark" 0 ""
[ "$(cat "$tmp/out")" = 5 ] || fail "byte-order mark: $(cat -A "$tmp/out")"
printf '\xEF\xBB\xBF#!/usr/bin/velmor -script\n4+4\n' >"$tmp/s.apl"
out=$(env -i PATH="$PATH" HOME="$tmp" "$velmor" -script "$tmp/s.apl")
[ "$out" = 8 ] || fail "byte-order mark before #!: $out"

[ "$failures" = 0 ]
