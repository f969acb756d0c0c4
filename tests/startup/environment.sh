# Environment validation: each bad value is named, the names are joined, and the
# exit code tells which kind of failure stopped start-up.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
. "$(dirname "$0")/common.bash"
input=')OFF
'
frame="Velmor APL could not initialise because"
c="the environment variable APL_FCREATE_PROPS_C contains an illegal value"
j="the environment variable APL_FCREATE_PROPS_J contains an illegal value"
cj="the value in the environment variable APL_FCREATE_PROPS_J requires that APL_FCREATE_PROPS_C be set to 1"
f="the value in the environment variable APL_FAST_FCHK contains an illegal value"
l="the values in the environment variable APL_FLOCK_YIELD and/or APL_FLOCK_PAUSE contain an illegal value"

run APL_FCREATE_PROPS_C=2 -- ; expect "C=2" 1 "$frame $c."
run APL_FCREATE_PROPS_C=2 APL_FLOCK_PAUSE=-1 -- ; expect "C=2 PAUSE=-1" 1 "$frame $c and $l."
run APL_FLOCK_YIELD=9 APL_FCREATE_PROPS_J=x APL_FAST_FCHK=2 -- ; expect "three" 1 "$frame $j, $f and $l."
run APL_FCREATE_PROPS_C=0 APL_FCREATE_PROPS_J=2 -- ; expect "J=2 needs C=1" 1 "$frame $cj."
# The command line is asked first, like for any parameter.
run -- APL_FCREATE_PROPS_J=4 ; expect "J=4 on the command line" 1 "$frame $j."
# Good values, and an empty variable (no value at all), let start-up go on.
run APL_FCREATE_PROPS_C=0 APL_FCREATE_PROPS_J=1 APL_FAST_FCHK=1 APL_FLOCK_YIELD=2 \
    APL_FLOCK_PAUSE=2147483647 VELMOR_5977=0 -- ; expect "good values" 0 ""
run APL_FCREATE_PROPS_C= APL_FLOCK_PAUSE= -- ; expect "empty values" 0 ""
# The internal switches never stop start-up.
run VELMOR_5977=7 VELMOR_12021=x -- ; expect "internal switches" 0 ""

[ "$failures" = 0 ]
