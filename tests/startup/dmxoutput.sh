# DMXOUTPUTONERROR: bit 0 adds the Message line of ⎕DMX to the error display
# on the session (with the operating-system text in brackets); bit 1 selects
# an output channel this system does not have, and the default (2) shows the
# bare three-line report. The value comes from the command line, the
# environment or the configuration like any parameter.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
clean() { env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$@"; }

input="⎕SIGNAL ('EN' 19)('Message' 'Unable to read')('OSError' (1 5 'Input/output error'))
⎕SIGNAL 'EN' 500
1÷0"
bare="FILE ACCESS ERROR
      ⎕SIGNAL('EN' 19)('Message' 'Unable to read')('OSError'(1 5 'Input/output error'))
      ∧
ERROR 500
      ⎕SIGNAL 'EN' 500
      ∧
DOMAIN ERROR
      1÷0
       ∧"
with_message="FILE ACCESS ERROR
Unable to read (\"Input/output error\")
      ⎕SIGNAL('EN' 19)('Message' 'Unable to read')('OSError'(1 5 'Input/output error'))
      ∧
ERROR 500
      ⎕SIGNAL 'EN' 500
      ∧
DOMAIN ERROR
Divide by zero
      1÷0
       ∧"

check() {  # check LABEL WANT ARGS...
  local label=$1 want=$2
  shift 2
  out=$(printf '%s\n' "$input" | clean "$@" 2>&1)
  if [ "$out" != "$want" ]; then
    echo "FAIL $label:"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$out")
    failures=$((failures + 1))
  fi
}

check "default" "$bare" "$velmor" -script
check "0 on the command line" "$bare" "$velmor" DMXOUTPUTONERROR=0 -script
check "2 on the command line" "$bare" "$velmor" DMXOUTPUTONERROR=2 -script
check "1 on the command line" "$with_message" "$velmor" DMXOUTPUTONERROR=1 -script
check "3 on the command line" "$with_message" "$velmor" DMXOUTPUTONERROR=3 -script
check "1 in the environment" "$with_message" env DMXOUTPUTONERROR=1 "$velmor" -script

[ "$failures" = 0 ] && echo "dmxoutput: all cases pass"
exit $((failures > 0))
