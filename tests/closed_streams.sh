#!/usr/bin/env bash
# `quorvel run` started with standard streams closed, as a cron line ending
# in `>&- 2>&-` starts it. A closed stream behaves as one open on /dev/null:
# the run completes, with its report in the --output file, its journal
# ending with its result, and no descriptor it opens (its signal pipe, its
# journal) mistaken for a standard stream. A task read from a closed
# standard input is an empty one, refused before the first request.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work CLOSED_STREAMS

# A worker that logs each request's operation to calls.log.
cat >"$work/worker.sh" <<'SH'
#!/bin/sh
IFS= read -r req
echo "${req%%,*}" >>calls.log
case $req in
  '{"op":"respond"'*) echo '{"message":"created hello.txt"}' ;;
  '{"op":"supervisor"'*) echo '{"completion":true,"reason":"hello.txt is there"}' ;;
esac
SH
chmod +x "$work/worker.sh"
provider='provider:
  kind: command
  command: ["./worker.sh"]
user:
  persona: a careful lead'
printf '%s\ntask: create hello.txt\n' "$provider" >"$work/quorvel.yaml"
printf '%s\n' "$provider" >"$work/no-task.yaml"

# closed NAME STATUS REDIRECTIONS ARGS...: runs `quorvel run ARGS` with the
# shell REDIRECTIONS (closing some of its standard streams) and expects the
# exit status STATUS. Whatever the run prints on the streams left open goes
# to out and err.
closed() {
  local name=$1 status=$2 redirections=$3 rc=0
  shift 3
  rm -rf "$work/journal" "$work/calls.log" "$work/report.txt" "$work/out" "$work/err"
  # The default outputs first, so that the closings come after them.
  (cd "$work" && eval "exec env \"\$token\" QUORVEL_WATCH_DIR=\"\$work/journal\" LOCALAPPDATA=\"\$work/state\" \
    APPDATA=\"\$work/user-config\" timeout 60 \"\$QUORVEL\" run \"\$@\" >out 2>err </dev/null $redirections") || rc=$?
  expect_eq "$name: exit status" "$rc" "$status"
}

# The run's journal ends with its result, not with a failure read back from
# its own output.
journal_ends_with_result() {
  local name=$1 log
  log=$(journal_log "$work/journal")
  if [[ -z $log ]] || ! tail -n 1 "$log" | grep -q '^{"type":"result","exit_code":0,'; then
    fail "$name: the journal does not end with the run's result" "$(tail -c 600 "${log:-/dev/null}")"
  fi
}

# Standard output and error closed, the report in a file: before the mend
# the signal pipe took descriptors 1 and 2, the run read its own progress
# text back as signal numbers and ended with exit code 98.
closed "cron line" 0 '>&- 2>&-' -o report.txt
grep -q '^── done: completed after 1 turn' "$work/report.txt" 2>/dev/null ||
  fail "cron line: report.txt does not hold the run's text" "$(head -c 1000 "$work/report.txt" 2>&1)"
journal_ends_with_result "cron line"
no_leftovers "cron line"

# Only standard output closed: as with >/dev/null, nothing is reported
# missing (before, the whole run was made and then "Bad file descriptor").
closed "json, stdout closed" 0 '>&-' --format json
expect_eq "json, stdout closed: standard error" "$(cat "$work/err")" ""
journal_ends_with_result "json, stdout closed"
closed "stream, stdout closed" 0 '>&-' --format json --stream
expect_eq "stream, stdout closed: standard error" "$(cat "$work/err")" ""
closed "text, stdout and stderr closed" 0 '>&- 2>&-'
journal_ends_with_result "text, stdout and stderr closed"
closed "text, stderr closed" 0 '2>&-' -o report.txt
grep -q '^── done: completed after 1 turn' "$work/out" "$work/report.txt" 2>/dev/null ||
  fail "text, stderr closed: the run's text is missing" "$(cat "$work/out")"

# Standard input closed: a task read from it is empty and refused at once,
# with the words an empty standard input gets (before, the run read its
# signal pipe as its task and waited for ever); a task from the
# configuration does not need it.
closed "task from closed stdin" 2 '<&-' --task - no-task.yaml
grep -qF 'no task given: set `task:` in the config or pass `--task` (`-` for stdin)' "$work/err" ||
  fail "task from closed stdin: no 'no task given'" "stderr: $(head -c 1000 "$work/err")"
[[ -e $work/calls.log ]] && fail "task from closed stdin: a request was made" "$(cat "$work/calls.log")"
closed "every stream closed" 0 '<&- >&- 2>&-' -o report.txt
grep -q '^── done: completed after 1 turn' "$work/report.txt" 2>/dev/null ||
  fail "every stream closed: report.txt does not hold the run's text" "$(head -c 1000 "$work/report.txt" 2>&1)"
journal_ends_with_result "every stream closed"

if ((failures)); then
  echo "$failures closed-stream check(s) failed"
  exit 1
fi
echo "closed streams: all checks passed"
