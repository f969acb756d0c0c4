# A workspace larger than the address space allows: the user is offered the
# largest region that can be had. The address space is cut with ulimit -v so
# that the arena is small; sanitizer builds need far more address space than
# that and cannot run this case.
set -u
velmor=$1
if ldd "$velmor" 2>/dev/null | grep -q 'libasan\|libtsan'; then
  echo "sanitizer build: the address-space limit cannot apply"
  exit 0
fi
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
limited() {  # limited COMMAND: runs COMMAND under the address-space limit, clean environment
  (ulimit -v 400000 && env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@")
}
asked='^There is insufficient free contiguous memory to obtain a 1GB workspace\.$'
offered='^Velmor APL can obtain a [0-9]+MB workspace\.$'

# Without a terminal the question is answered Yes, and the session runs.
printf ')OFF\n' | limited MAXWS=1G "$velmor" >"$tmp/out" 2>"$tmp/err"
code=$?
[ "$code" = 0 ] || fail "no terminal: exit $code"
grep -Eq "$asked" "$tmp/err" || fail "no terminal: no question: $(cat "$tmp/err")"
grep -Eq "$offered" "$tmp/err" || fail "no terminal: no offer: $(cat "$tmp/err")"
grep -qx 'Continue? Yes' "$tmp/err" || fail "no terminal: no answer: $(cat "$tmp/err")"
grep -qx 'Velmor APL/W 15.0 Unicode' "$tmp/out" || fail "no terminal: session did not start"

# A size that fits is not questioned.
printf ')OFF\n' | limited MAXWS=32M "$velmor" >"$tmp/out" 2>"$tmp/err"
code=$?
[ "$code" = 0 ] && [ ! -s "$tmp/err" ] || fail "32M: exit $code, $(cat "$tmp/err")"

# On a terminal the user answers; No ends start-up with exit code 1.
if command -v script >/dev/null; then
  printf 'n\n' | limited script -qec "MAXWS=1G '$velmor'; echo exit=\$?" /dev/null >"$tmp/tty" 2>&1
  # The terminal may echo the typed answer when it arrives before the
  # question puts the terminal in raw mode.
  tr -d '\r\n' <"$tmp/tty" | grep -Eq 'Continue\? \(y/n\) n?exit=1' || fail "answer No: $(cat "$tmp/tty")"
  grep -Eq "$offered" <(tr -d '\r' <"$tmp/tty") || fail "answer No: no offer: $(cat "$tmp/tty")"
  printf 'Yes\n)OFF\n' | limited script -qec "MAXWS=1G '$velmor' -b; echo exit=\$?" /dev/null >"$tmp/tty" 2>&1
  tr -d '\r\n' <"$tmp/tty" | grep -Eq 'Continue\? \(y/n\).*exit=0$' || fail "answer Yes: $(cat "$tmp/tty")"
else
  echo "no script(1): the terminal answers are not checked"
fi

[ "$failures" = 0 ]
