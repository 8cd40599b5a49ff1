#!/usr/bin/env bash
# What an interrupted `quorvel run` still prints: nothing. One signal
# (Ctrl-C, Ctrl-\, SIGTERM, SIGHUP), or two back to back, comes while a
# `command` worker is still working. The run ends its providers, and the
# process ends by the signal, without a core dump; the journal's failure
# record naming the signal is the only account of the end, and a watch of
# the run ends with it. The run's own thread sees its providers die under
# the wind-down's SIGKILL: that is no provider failure, and no report,
# failure line or --output file may tell it as one, in any format.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work SILENT_END
send_signals=$(cd "$(dirname "$0")/lib" && pwd)/send_signals.py
# The interpreter itself, not a version manager's shim in front of it: it
# starts a few times per run.
python=$(python3 -c 'import sys; print(sys.executable)')
# Ctrl-\ is SIGQUIT, whose default action dumps core: none may land in the
# work folder, whatever the machine allows.
ulimit -c 0

# The worker works for 300 s on its turn, in a child of its own, once it has
# said so in working.PID; the supervisor finds the task done at once.
cat >"$work/worker.sh" <<'SH'
#!/bin/sh
IFS= read -r req
case $req in
  '{"op":"respond"'*)
    sleep 300 &
    : >"working.$$"
    wait
    echo '{"message":"created hello.txt"}' ;;
  '{"op":"supervisor"'*) echo '{"completion":true,"reason":"hello.txt is there"}' ;;
esac
SH
chmod +x "$work/worker.sh"
cat >"$work/quorvel.yaml" <<'YAML'
provider:
  kind: command
  command: ["./worker.sh"]
task: create hello.txt
user:
  persona: a careful lead
YAML

# The outputs of one run, by format: the arguments, and the --output file
# that must not be written.
format_args() {
  case $1 in
    text) ;;
    json) echo --format json ;;
    stream) echo --format json --stream ;;
    text-o) echo --output report.txt ;;
    json-o) echo --format json --output report.json ;;
  esac
}

# silent_end NAME FORMAT SIGNALS: a run in FORMAT gets SIGNALS (a
# comma-separated list, sent back to back) while its worker works.
silent_end() {
  local name=$1 format=$2 signals=$3 ending rc
  rm -rf "$work/journal" "$work"/working.* "$work"/report.*
  # shellcheck disable=SC2046
  ending=$(cd "$work" && env "$token" QUORVEL_WATCH_DIR="$work/journal" LOCALAPPDATA="$work/state" \
    APPDATA="$work/user-config" "$python" "$send_signals" out err 'working.*' "$signals" \
    "$QUORVEL" run $(format_args "$format"))
  case ",$signals," in
    *",${ending#signal },"*) ;;
    *) fail "$name: the process did not end by the signal" "it ended by: $ending" \
      "stderr: $(head -c 2000 "$work/err")" ;;
  esac
  # What the run printed before the signal is its progress (text) or
  # nothing (JSON); what the wind-down did to it must not follow.
  local stream
  for stream in out err; do
    if grep -nE 'exit code: 137|provider error|run failed|failed:|"error"|interrupted by|^quorvel: [^w]' \
      "$work/$stream" >"$work/found"; then
      fail "$name: the run reported its end on std$stream" "$(head -c 1000 "$work/found")"
    fi
  done
  if [[ $format == json* && -s $work/out ]]; then
    fail "$name: the JSON run printed on standard output" "$(head -c 1000 "$work/out")"
  fi
  if [[ -e $work/report.txt || -e $work/report.json ]]; then
    fail "$name: the run wrote its --output file" "$(cat "$work"/report.* | head -c 1000)"
  fi
  # Of two signals back to back, either may be taken first.
  if [[ $ending == "signal "* ]]; then
    journal_ends_with_failure "$name" "$work/journal" "${ending#signal }"
  else
    journal_ends_with_failure "$name" "$work/journal" ${signals//,/ }
  fi
  if compgen -G "$work/core*" >/dev/null; then
    fail "$name: a core dump was left" "$(ls "$work")"
    rm -f "$work"/core*
  fi

  # The other signals' watches are tried in interrupt.sh; Ctrl-\ is new here.
  [[ $signals == *QUIT* ]] || return
  rc=0
  (cd "$work" && QUORVEL_WATCH_DIR="$work/journal" LOCALAPPDATA="$work/state" APPDATA="$work/user-config" \
    timeout 60 "$QUORVEL" watch) >"$work/watch.out" 2>"$work/watch.err" </dev/null || rc=$?
  expect_eq "$name: watch exit code" "$rc" 2
  grep -qE "the run was interrupted by SIG(${signals//,/|})" "$work/watch.out" ||
    fail "$name: the watch does not name the signal" "stdout: $(cat "$work/watch.out")" \
      "stderr: $(cat "$work/watch.err")"
}

# Each signal in each format, and in each --output form: before the run
# stopped reporting once its wind-down had begun, about half of these runs
# reported their providers' deaths as a provider error.
for signal in INT QUIT TERM HUP; do
  for format in text json stream; do
    silent_end "$format, $signal" "$format" "$signal"
  done
done
for signal in INT QUIT; do
  for format in text-o json-o; do
    silent_end "$format, $signal" "$format" "$signal"
  done
done

# Two signals within a millisecond, the same or different ones.
# name                    format signals
silent_end "text, INT,INT"     text   INT,INT
silent_end "json, INT,TERM"    json   INT,TERM
silent_end "stream, QUIT,INT"  stream QUIT,INT
silent_end "json-o, TERM,HUP"  json-o TERM,HUP

# Every process of every run was ended with it: a worker left behind would
# still be working.
no_leftovers "every run"

if ((failures)); then
  echo "$failures interrupted-output check(s) failed"
  exit 1
fi
echo "interrupted output: all checks passed"
