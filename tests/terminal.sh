#!/usr/bin/env bash
# `quorvel run` as the foreground job of a terminal with `stty tostop` set,
# whose worker reaches for the terminal as a password prompt does (sudo,
# ssh, git, pinentry): it reads /dev/tty, or writes to it. The worker has no
# terminal: the prompt fails at once with ENXIO, the worker says so in its
# own words and the run goes on, where the terminal would have stopped the
# worker for ever. Writing to standard error is no terminal's business. And
# the terminal's own ways to end a run still work: Ctrl-C, and closing it.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work TERMINAL

# The worker's prompt, and whether it held on a terminal it reached.
hold='{ : >held; sleep 300 & wait; }'
no_terminal='No such device or address'

# row NAME PRELUDE ACTION ENDING SEEN: a run whose worker runs PRELUDE (its
# standard error goes to the file `seen`) at each request, at a terminal
# where ACTION is done once the file `held` exists (at_terminal.py), ends
# as ENDING; every line of `seen` ends with SEEN, and nothing of the run is
# left.
row() {
  local name=$1 prelude=$2 action=$3 ending=$4 seen=$5
  dir=$work/${name// /-}
  mkdir -p "$dir/tmp"
  two_requests "$dir" "exec 3>&2 2>>seen; $prelude; exec 2>&3"
  local got
  got=$(cd "$dir" && python3 "$checks_dir/at_terminal.py" "$dir/screen" "$dir/held" "$action" \
    env "$token" HOME="$dir" TMPDIR="$dir/tmp" LOCALAPPDATA="$dir/state" APPDATA="$dir/config" \
    QUORVEL_WATCH_DIR="$dir/journal" "$QUORVEL" run)
  expect_eq "$name: how the run ended" "$got" "$ending"
  [[ $got == "$ending" ]] || echo "  the terminal showed: $(head -c 2000 "$dir/screen")"
  local line
  while IFS= read -r line; do
    [[ $line == *"$seen" ]] || fail "$name: what the worker saw" "$line" "wanted a line ending with: $seen"
  done <"$dir/seen"
  [[ -z $seen || -s $dir/seen ]] || fail "$name: the worker saw nothing"
  no_leftovers "$name"
}

# name                          prelude                               action   ending        seen
row "reads the terminal"        'IFS= read -r answer </dev/tty'       none     "exit 0"      "$no_terminal"
row "writes to the terminal"    'echo Password: >/dev/tty'            none     "exit 0"      "$no_terminal"
row "writes to standard error"  'echo Password: >&2'                  none     "exit 0"      "Password:"
row "Ctrl-C"                    "$hold"                               ctrl-c   "signal INT"  ""
row "closed"                    "$hold"                               hang-up  "signal HUP"  ""

if ((failures)); then
  echo "$failures terminal check(s) failed"
  exit 1
fi
echo "terminal: all checks passed"
