#!/usr/bin/env bash
# A watch waiting for the next run follows it even when quorvel's state
# folder, or the whole state folder, was removed meanwhile (as a clean-up's
# `rm -rf` does), with XDG_STATE_HOME plain, a link, relative, or on a tmpfs
# (root only: it mounts one in a mount namespace of its own). The watch
# makes nothing while the clean-up is at work.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work WATCH_REMOVED_STATE
. "$(dirname "$0")/lib/state_runs.sh"

# removed_while_waiting NAME XDG REMOVED [IN...]: a watch of the project
# with XDG_STATE_HOME=XDG waits for the next run; REMOVED goes, as a
# clean-up's `rm -rf` takes it; then a run completes, and the watch follows
# it. IN is put before every command (to enter a mount namespace).
removed_while_waiting() {
  local name=$1 xdg=$2 removed=$3 held watch_pid
  shift 3
  local in=("$@")
  held=$(cd "$work/project" && realpath -m "$xdg/$journal")
  (cd "$work/project" &&
    exec "${in[@]}" "${clean_env[@]}" LOCALAPPDATA="$work/gone-state" XDG_STATE_HOME="$xdg" "$QUORVEL" watch \
      --format json) >"$work/wout" 2>"$work/werr" </dev/null &
  watch_pid=$!
  wait_for "$name: the watch holds its folder" holds_open "$watch_pid" "$held"
  "${in[@]}" rm -rf "$removed"
  # The watch makes nothing where the clean-up is at work.
  sleep 0.6
  "${in[@]}" test -e "$removed" && fail "$name: the watch made $removed again"
  rm -rf "$work"/calls/*
  rc=0
  (cd "$work/project" && "${in[@]}" "${clean_env[@]}" LOCALAPPDATA="$work/gone-state" XDG_STATE_HOME="$xdg" \
    "$QUORVEL" run --format json) >"$work/out" 2>"$work/err" </dev/null || rc=$?
  expect_eq "$name: run exit code" "$rc" 0
  expect_eq "$name: run warnings" "$(cat "$work/err")" ""
  await_end "$name: the watch" "$watch_pid"
  expect_eq "$name: watch exit code" "$rc" 0
  expect_eq "$name: watch warnings" "$(cat "$work/werr")" ""
  expect_eq "$name: the watch shows the run" "$(last_content "$work/wout")" "All tests pass."
}

# Each row in folders of its own: a watch replays a run already there.
mkdir -p "$work/gone-link/real"
ln -s real "$work/gone-link/state"
while IFS='|' read -r name xdg removed; do
  removed_while_waiting "removed while a watch waits, $name" "$xdg" "$removed"
done <<ROWS
quorvel's folder|$work/gone-1/state|$work/gone-1/state/quorvel
the state folder itself|$work/gone-2/state|$work/gone-2/state
through a link|$work/gone-link/state|$work/gone-link/state/quorvel
relative|gone-relative|$work/project/gone-relative/quorvel
ROWS

if [[ $(id -u) != 0 ]]; then
  echo "skipped \"removed while a watch waits, on tmpfs\": only root can mount one"
else
  # A tmpfs of a mount namespace of its own, held by a process that waits.
  mkdir -p "$work/gone-tmpfs"
  env "$token" unshare -m --propagation private \
    sh -c 'mount -t tmpfs tmpfs "$1" && touch "$1/mounted" && exec sleep 600' sh "$work/gone-tmpfs" &
  holder=$!
  wait_for "on tmpfs: mounted" nsenter -t "$holder" -m -- test -e "$work/gone-tmpfs/mounted"
  removed_while_waiting "removed while a watch waits, on tmpfs" "$work/gone-tmpfs/state" \
    "$work/gone-tmpfs/state/quorvel" nsenter -t "$holder" -m --wd="$work/project" --
  kill "$holder"
  wait "$holder" 2>/dev/null
fi

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
