# Shared by the start-up cases (sourced, not a case of its own: only *.sh files
# are registered). The caller sets velmor, tmp, failures and input.
run() {  # run ENV... -- ARGS...: runs velmor in a clean environment, input from $input
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  printf '%s' "$input" | env -i PATH="$PATH" HOME="$tmp" XDG_CONFIG_HOME="$tmp/xdg" "${envs[@]}" \
    "$velmor" "$@" >"$tmp/out" 2>"$tmp/err"
  code=$?
}
expect() {  # expect LABEL CODE STDERR: standard error must be STDERR and a newline, or empty
  if [ -n "$3" ]; then printf '%s\n' "$3" >"$tmp/want"; else : >"$tmp/want"; fi
  if [ "$code" != "$2" ] || ! cmp -s "$tmp/err" "$tmp/want"; then
    echo "FAIL $1: exit $code (want $2), stderr: $(cat "$tmp/err")"
    failures=$((failures + 1))
  fi
}
