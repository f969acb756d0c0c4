# The system-error procedure from outside: a fatal signal writes a dump
# (mode 0600, never through a link) and ends with exit code 3; names copy out
# of the dump; numbered dumps rotate without touching files the numbering
# could not have made; MAXAPLCORES 0 writes none.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
clean() { env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@"; }
cd "$tmp" || exit 1

# Runs a session that waits, and sends it a segmentation fault.
crash() {
  printf "keep←'kept' (⍳5)\n⍞←'ready'\n⎕DL 30\n" >"$tmp/in"
  env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@" "$velmor" -script <"$tmp/in" >"$tmp/out" 2>"$tmp/err" &
  local pid=$! i
  # The signal goes once the session runs (a loaded machine starts slowly).
  for i in $(seq 300); do grep -q ready "$tmp/out" 2>/dev/null && break; sleep 0.1; done
  sleep 0.2
  kill -SEGV $pid
  wait $pid
}

crash; code=$?
[ "$code" = 3 ] || fail "fatal signal: exit $code"
[ "$(sed -E 's/code: [0-9]+/code: N/' "$tmp/err")" = 'Syserror: 998 code: N
An aplcore file "aplcore" has been created.' ] || fail "fatal signal: $(cat "$tmp/err")"
[ "$(stat -c %a aplcore)" = 600 ] || fail "dump mode $(stat -c %a aplcore)"
[ "$(od -An -tx1 -N2 aplcore | tr -d ' ')" = aa00 ] || fail "dump header"
grep -aq '^!APLStack: END.$' aplcore || fail "dump trailer"
printf ')COPY aplcore keep\nkeep\n' | clean "$velmor" -script >"$tmp/out" 2>&1
[ "$(sed -E 's/ saved .*/ saved/' "$tmp/out")" = "aplcore saved
 kept  1 2 3 4 5 " ] || fail "copy from a dump: $(cat "$tmp/out")"
printf ')LOAD aplcore\n' | clean "$velmor" -script >"$tmp/out" 2>&1
[ "$(cat "$tmp/out")" = "aplcore is not a ws." ] || fail "loading a dump: $(cat "$tmp/out")"

# A link where the dump would go is not followed.
rm -f aplcore && echo secret >target && ln -s target aplcore
crash
grep -q 'NOT saved' "$tmp/err" || fail "link followed: $(cat "$tmp/err")"
[ "$(cat target)" = secret ] || fail "the link's target was written"
rm -f aplcore

# Numbering: core1, core2 and core7 (newest) with MAXAPLCORES 3: the oldest
# goes and core8 comes. Other names and a link are left alone.
mkdir d && touch -d '2020-01-01' d/core1 && touch -d '2021-01-01' d/core2 && touch d/core7
touch -d '2019-01-01' d/corex d/core d/core9.old && ln -s ../target d/core99
crash APLCORENAME="$tmp/d/core*" MAXAPLCORES=3
[ "$(cd d && ls | tr '\n' ' ')" = "core core2 core7 core8 core9.old core99 corex " ] ||
  fail "numbering: $(cd d && ls | tr '\n' ' ')"

# MAXAPLCORES 0: no dump.
mkdir e && cd e
crash MAXAPLCORES=0
[ "$(sed -E 's/code: [0-9]+/code: N/' "$tmp/err")" = "Syserror: 998 code: N
  Aplcore was not created." ] || fail "no dump: $(cat "$tmp/err")"
[ -z "$(ls)" ] || fail "no dump: files $(ls)"

exit $((failures > 0))
