# Workspace size: the MAXWS and APL_WS_BASEADDR rules, from every source.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
. "$(dirname "$0")/common.bash"
input=')OFF
'
bad="Velmor APL could not initialise because of a bad startup value for MAXWS."

for v in 4G 5G 4194304K 1T 2P 3E 64X M -64M 1.5G 12345678901234567890123; do
  run MAXWS="$v" -- ; expect "env MAXWS=$v" 1 "$bad"
  run -- "maxws=$v" ; expect "maxws=$v" 1 "$bad"
done
# The dash and slash forms name the parameter too.
run -- -maxws=5G ; expect "-maxws=5G" 1 "$bad"
run -- /MaxWs=5G ws ; expect "/MaxWs=5G" 1 "$bad"
# The command line comes before the environment.
run MAXWS=5G -- maxws=64M ; expect "command line first" 0 ""
run MAXWS=64M -- maxws=5G ; expect "command line first (bad)" 1 "$bad"
# An empty variable is no value: the built-in 16Mb applies.
run MAXWS= -- ; expect "empty MAXWS" 0 ""

for v in 64M 64 64MB 64Mb 3G '64M # comment' ' 6 4 M' 0 1000k; do
  run MAXWS="$v" -- ; expect "MAXWS=$v" 0 ""
done
# -maxws=32M is an assignment, not the flags -m -a -x -w -s: the banner and
# the session run as usual.
run -- -maxws=32M ; expect "-maxws=32M" 0 ""
grep -qx 'Velmor APL/W 15.0 Unicode' "$tmp/out" || { echo "FAIL -maxws=32M: no banner"; failures=$((failures + 1)); }

run APL_WS_BASEADDR=1T -- ; expect "APL_WS_BASEADDR=1T" 1 \
  "Velmor APL could not initialise because of a bad startup value for APL_WS_BASEADDR."
# A base address inside the system area can never be had: every reduced
# request fails too.
run APL_WS_BASEADDR=4K -- ; expect "APL_WS_BASEADDR=4K" 1 \
  "There is insufficient free contiguous memory to obtain a 16MB workspace.
"
run APL_WS_BASEADDR=4K MAXWS=64M -- ; expect "APL_WS_BASEADDR=4K MAXWS=64M" 1 \
  "There is insufficient free contiguous memory to obtain a 64MB workspace.
"
# A free place well inside the arena is granted.
run APL_WS_BASEADDR=1G -- ; expect "APL_WS_BASEADDR=1G" 0 ""

[ "$failures" = 0 ]
