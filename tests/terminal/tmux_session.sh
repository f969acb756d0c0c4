# The session at a real terminal, driven through tmux: glyphs by the prefix
# key, an overstrike, history recall and the history file, the ∇-editor's
# prompts and listings, long and pasted lines, the line-end keys, a line
# wider than the terminal, and Ctrl-C during a long loop and a long display.
# Skipped (exit 77) when tmux is not installed.
set -u
velmor=$1
if ! command -v tmux >/dev/null 2>&1; then
  echo "SKIP: tmux is not installed"
  exit 77
fi
tmp=$(mktemp -d)
sessions=0
sock="velmor_test_$$_0"
cleanup() { tmux -L "$sock" kill-server 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

start() {  # start COLUMNS [ARG]: a new server and session each time, ARG for the interpreter
  tmux -L "$sock" kill-server 2>/dev/null
  sessions=$((sessions + 1))
  sock="velmor_test_$$_$sessions"
  tmux -L "$sock" -f /dev/null new-session -d -x "$1" -y 40 \
    "env -i PATH='$PATH' HOME='$tmp' XDG_STATE_HOME='$tmp/state' XDG_CONFIG_HOME='$tmp/xdg' TERM=xterm LANG=C.UTF-8 '$velmor' -b ${2:-}; sleep 30"
  tmux -L "$sock" set-option -g history-limit 2000 >/dev/null
}
screen() { tmux -L "$sock" capture-pane -p -J -S -200; }
keys() { tmux -L "$sock" send-keys "$@"; }
text() { tmux -L "$sock" send-keys -l "$1"; }
# wait_for LABEL PATTERN: waits up to 10 s for a screen line matching PATTERN.
wait_for() {
  for _ in $(seq 100); do
    screen | grep -qE -- "$2" && return 0
    sleep 0.1
  done
  fail "$1: no line matching '$2' in:"
  screen | grep -v '^$' | sed 's/^/    | /' | tail -20
  return 1
}

start 100
wait_for "prompt" '^      $'

# A glyph by the prefix key: `i gives ⍳.
text '+/`i10'; keys Enter
wait_for "prefix key" '^55$'
screen | grep -q '^      +/⍳10$' || fail "prefix key: the line shows as +/⍳10"

# An overstrike: ○, back one place, * gives ⍟.
text '2○'; keys Left; text '*8'; keys Enter
wait_for "overstrike" '^3$'
screen | grep -q '⍟' || fail "overstrike: ⍟ on the screen"

# History recall: the line before comes back with the up arrow.
text '÷4'; keys Enter
wait_for "plain line" '^0\.25$'
keys Up; keys End; text '0'; keys Enter
wait_for "recall" '^0\.025$'
text 'x5'; keys Home; text '1'; keys End; text '0'; keys Enter
wait_for "Home and End" '^150$'

# Ctrl-U clears what stands before the cursor, Ctrl-K what stands after.
text 'junk'; keys C-u; text '7×6 junk'; keys Left Left Left Left Left; keys C-k; keys Enter
wait_for "Ctrl-U and Ctrl-K" '^42$'

# Insert mode: the Insert key, then characters go in between.
text '1+3'; keys Left Left; keys IC; text '0'; keys Enter
wait_for "insert mode" '^13$'

# A typed line of more than 255 characters is kept whole.
long="⍴'$(printf 'a%.0s' $(seq 300))'"
text "$long"; keys Enter
wait_for "long line" '^300$'

# A bracketed paste of two lines: both are read, nothing composed.
tmux -L "$sock" set-buffer "a←'⎕'
⍴a,'.'"
tmux -L "$sock" paste-buffer -p
keys Enter
wait_for "paste" '^2$'

# The ∇-editor: the prompt is the bracketed label, the line typed after it.
text '∇R←SQ X'; keys Enter
wait_for "editor opens" '^\[1\]  $'
text 'R←X*2'; keys Enter
wait_for "editor advances" '^\[2\]  $'
text '[⎕]'; keys Enter
wait_for "editor lists" '^\[0\]  R←SQ X$'
wait_for "the prompt follows the listing" '^\[2\]  $'
text '∇'; keys Enter
wait_for "editor closes" '^\[2\]  ∇$'
text 'SQ 12'; keys Enter
wait_for "the function runs" '^144$'

# A line wider than the terminal is edited in place: typing and moving do
# not leave copies of it on other rows.
start 40
wait_for "narrow prompt" '^      $'
text "'$(printf 'b%.0s' $(seq 70))'"; keys Left Left Left Left Left Left Left Left Left Left
keys Home; keys End; text ',1'
wait_for "wide line typed" "b',1 *\$"
rows=$(screen | grep -c "^      'bbb")
[ "$rows" = 1 ] || { fail "wide line: $rows rows begin the line"; screen | tail -8; }
keys C-u; keys Enter

# Ctrl-C during a long loop returns to the prompt.
text ':While 1 ⋄ :EndWhile'
keys C-u
text '∇LOOP'; keys Enter
wait_for "loop editor" '^\[1\]  $'
text ':While 1'; keys Enter; text ':EndWhile'; keys Enter; text '∇'; keys Enter
text 'LOOP'; keys Enter
wait_for "loop runs" '^      LOOP$'
sleep 1
keys C-c
# The interrupt lands on either line of the loop.
wait_for "interrupt" '^LOOP\[[12]\] :(End)?While( 1)?$'
text '1+1'; keys Enter
wait_for "after the interrupt" '^2$'

# Ctrl-C while a large value is being laid out for display stops it at once,
# long before the layout would end.
start 100 MAXWS=256M
wait_for "big workspace" '^      $'
text 'x←⊂¨3e6⍴○1'; keys Enter
text 'x'; keys Enter
wait_for "display starts" '^      x$'
sleep 1
keys C-c
for _ in $(seq 30); do screen | grep -qE '^(\^C)?INTERRUPT$' && break; sleep 0.1; done
screen | grep -qE '^(\^C)?INTERRUPT$' || { fail "display interrupt: no INTERRUPT within 3 s"; screen | grep -v "^$" | cut -c1-80 | tail -8; }
text '1+1'; keys Enter
wait_for "after the display interrupt" '^2$'

# The lines typed are in the history file, for the next session.
text ')OFF'; keys Enter
for _ in $(seq 50); do [ -s "$tmp/state/velmor/history" ] && grep -q '^)OFF$' "$tmp/state/velmor/history" && break; sleep 0.1; done
grep -q '^SQ 12$' "$tmp/state/velmor/history" 2>/dev/null || fail "history file: $(cat "$tmp/state/velmor/history" 2>&1 | head -5)"
start 100
wait_for "new session" '^      $'
keys Up
wait_for "history from the file" '^      \)OFF$'

[ "$failures" = 0 ]
