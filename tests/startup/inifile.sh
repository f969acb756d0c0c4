# The configuration store: its default place, INIFILE from the command line
# or the environment, its place in the order of sources, and broken files.
set -u
velmor=$1
tmp=$(mktemp -d) && trap 'rm -rf "$tmp"' EXIT
failures=0
. "$(dirname "$0")/common.bash"
input=')OFF
'
bad="Velmor APL could not initialise because of a bad startup value for MAXWS."
section='[Velmor APL/W 15.0 Unicode]'
printf '%s\nMAXWS = 5G ; refused\n' "$section" >"$tmp/bad.ini"
printf '%s\nMAXWS = 64M\n' "$section" >"$tmp/good.ini"

# The default place under XDG_CONFIG_HOME.
mkdir -p "$tmp/xdg/velmor"
printf '[velmor apl/w 15.0 unicode]\nmaxws = 5G\n' >"$tmp/xdg/velmor/velmor.ini"
run -- ; expect "default store" 1 "$bad"
# ... and under HOME when XDG_CONFIG_HOME is empty.
mkdir -p "$tmp/.config/velmor" && cp "$tmp/bad.ini" "$tmp/.config/velmor/velmor.ini"
rm "$tmp/xdg/velmor/velmor.ini"
run XDG_CONFIG_HOME= -- ; expect "store under HOME" 1 "$bad"
rm "$tmp/.config/velmor/velmor.ini"

run -- "INIFILE=$tmp/bad.ini" ; expect "INIFILE on the command line" 1 "$bad"
run INIFILE="$tmp/bad.ini" -- ; expect "INIFILE in the environment" 1 "$bad"
run INIFILE="$tmp/bad.ini" -- "-inifile=$tmp/good.ini" ; expect "command line INIFILE wins" 0 ""
# The environment and the command line come before the store.
run INIFILE="$tmp/bad.ini" MAXWS=64M -- ; expect "environment before store" 0 ""
run INIFILE="$tmp/good.ini" -- maxws=5G ; expect "command line before store" 1 "$bad"
# A value in another section is not the product's.
printf '[Other]\nMAXWS=5G\n' >"$tmp/other.ini"
run INIFILE="$tmp/other.ini" -- ; expect "other section" 0 ""

# Broken stores are ignored: missing, a directory, unreadable, binary junk,
# a broken section header (its keys do not fall into the section above it).
chmod 000 "$tmp/good.ini"
head -c 20000 /dev/urandom >"$tmp/junk.ini"
printf '%s\nx=1\n[oops\nMAXWS=5G\n=\n==\n[\n' "$section" >"$tmp/broken.ini"
for f in "$tmp/missing.ini" "$tmp" "$tmp/good.ini" "$tmp/junk.ini" "$tmp/broken.ini" /dev/null; do
  run INIFILE="$f" -- ; expect "store $f" 0 ""
done

[ "$failures" = 0 ]
