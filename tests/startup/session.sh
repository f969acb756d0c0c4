# The session: banner, prompt, script mode, and the end at )OFF or at the end
# of input.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
. "$(dirname "$0")/common.bash"
banner='Velmor APL/W 15.0 Unicode'
prompt='      '   # six blanks, ended once the line has been read
check_out() {  # check_out LABEL EXPECTED-STDOUT
  if [ "$(cat "$tmp/out")" != "$2" ]; then
    echo "FAIL $1: stdout: $(cat "$tmp/out")"
    failures=$((failures + 1))
  fi
}
input=')OFF
'
run -- ; expect "plain" 0 ""; check_out "plain" "$banner
$prompt"
run -- -b ; expect "-b" 0 ""; check_out "-b" "$prompt"
run -- -script ; expect "-script" 0 ""; check_out "-script" ""
run -- ws -Cqx +q -DSM ; expect "flags" 0 ""; check_out "flags" "$banner
$prompt"
input='1+2
   )OFF   
'
run -- -b ; expect "indented )OFF" 0 ""
input='ignored
still ignored'
run -- -b ; expect "end of input" 0 ""
input=''
run -- -b ; expect "empty input" 0 ""

# )OFF ends the session although the input stays open.
mkfifo "$tmp/in"
env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "$velmor" -b <"$tmp/in" >/dev/null 2>&1 &
pid=$!
exec 3>"$tmp/in"
printf ')OFF\n' >&3
for _ in $(seq 80); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  echo "FAIL )OFF did not end the session"
  failures=$((failures + 1))
  kill "$pid"
fi
exec 3>&-
wait "$pid"

[ "$failures" = 0 ]
