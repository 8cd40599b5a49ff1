#!/usr/bin/env bash
# What `quorvel run` prints in each output mode, what it publishes for
# `quorvel watch`, and how a watch of the same run, started before it or
# after it, prints the same thing and exits with the same code. Runs the
# example `command` provider and small shell-script providers.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/lib/checks.sh"

same_file() {
  cmp -s "$2" "$3" || fail "$1" "$(diff "$2" "$3" | head -20)"
}

# untimed FILE: the text of a run with its durations as T. A duration is
# 850ms, 12s, 1m32s or 2h05m, whichever the time it took; the closing rule
# is as much shorter as its duration is longer, so it goes too.
untimed() {
  sed -E 's/done in [0-9]+(ms|s|m[0-9]{2}s|h[0-9]{2}m) /done in T /; s/^(── done: .*) \([^)]*\) ─+$/\1 (T)/' "$1"
}

# json_of FILE EXPRESSION [ARG]: a Python expression over `lines`, the JSON
# values of the file's lines (and sys.argv[3]).
json_of() {
  python3 -c 'import json, sys; lines = [json.loads(l) for l in open(sys.argv[1])]; print(eval(sys.argv[2]))' "$@"
}

# quorvel_in DIR WATCH-DIR NAME ARGS...: runs quorvel in DIR with its
# journal in WATCH-DIR; NAME.out, NAME.err and NAME.rc land in $work.
quorvel_in() {
  local dir=$1 watch_dir=$2 name=$3
  shift 3
  local rc=0
  (cd "$dir" && QUORVEL_WATCH_DIR=$watch_dir "$QUORVEL" "$@") >"$work/$name.out" 2>"$work/$name.err" </dev/null || rc=$?
  echo "$rc" >"$work/$name.rc"
}

# watch_before WATCH-DIR NAME ARGS...: starts a watch that waits for the
# run; wait_watch NAME collects it.
watch_before() {
  local watch_dir=$1 name=$2
  shift 2
  (QUORVEL_WATCH_DIR=$watch_dir timeout 300 "$QUORVEL" watch "$@" >"$work/$name.out" 2>"$work/$name.err" </dev/null
   echo $? >"$work/$name.rc") &
}
wait_watch() {
  for ((i = 0; i < 3000; i++)); do
    [[ -s $work/$1.rc ]] && return
    sleep 0.1
  done
  fail "$1: the watch never ended"
}

# --- The example provider in all three output modes --------------------------

example=$work/example
cp -R "$root/examples/command-provider/." "$example"

# Text: a watch started before the run and one started after it print the
# run's own text and exit with its code.
journal=$work/journal-text
watch_before "$journal" text-before
watch_before "$journal" json-before --format json
quorvel_in "$example" "$journal" text run quorvel.yaml
wait_watch text-before
wait_watch json-before
expect_eq "example, text: exit code" "$(cat "$work/text.rc")" 0
expect_eq "example, text: standard error" "$(cat "$work/text.err")" ""
expect_eq "example, text: the live text" "$(untimed "$work/text.out")" \
"── turn 1 · worker ─────────────────────────────────────────────
task: Create hello.txt holding the line \"Hello from quorvel\".
✎ hello.txt
  done in T · I wrote 'hello from quorvel' to hello.txt.
── turn 1 · judges ─────────────────────────────────────────────
feedback → worker: hello.txt holds 'hello from quorvel\\n'; please make it exactly \"Hello from quorvel\".
── turn 2 · worker ← feedback ──────────────────────────────────
✎ hello.txt
  done in T · I wrote 'Hello from quorvel' to hello.txt.
── turn 2 · judges ─────────────────────────────────────────────
── done: completed after 2 turns (T)
Status: completed
Completion: \"hello.txt holds exactly the line \"Hello from quorvel\".\" — satisfied
Usage: none reported
Eval: [PASS] hello.txt ends with a line break — hello.txt holds 'Hello from quorvel\\n'
Eval: [4] how few turns the agent needed — the agent needed 2 turn(s)
Assessment: Nothing is left: hello.txt is written, after 2 turn(s)."
quorvel_in "$work" "$journal" text-after watch
quorvel_in "$work" "$journal" json-after watch --format json
for name in text-before text-after json-before json-after; do
  expect_eq "example, $name: exit code" "$(cat "$work/$name.rc")" 0
  expect_eq "example, $name: standard error" "$(cat "$work/$name.err")" ""
done
same_file "example: watch before the run shows the run's text" "$work/text.out" "$work/text-before.out"
same_file "example: watch after the run shows the run's text" "$work/text.out" "$work/text-after.out"
same_file "example: both JSON watches show the same records" "$work/json-before.out" "$work/json-after.out"
expect_eq "example: the journal's record kinds" \
  "$(json_of "$work/json-after.out" '[l["type"] for l in lines]')" \
  "['turn_opened', 'tool', 'action', 'tool', 'action', 'message', 'turn_closed', 'turn_opened', 'message', 'turn_closed', 'turn_opened', 'tool', 'action', 'tool', 'action', 'message', 'turn_closed', 'turn_opened', 'turn_closed', 'result']"
expect_eq "example: the result record" \
  "$(json_of "$work/json-after.out" '[(l["exit_code"], l["completed"], l["report"]["schema_version"]) for l in lines[-1:]]')" \
  "[(0, True, 14)]"

# JSON: the pretty report, and the same report in the journal's result.
rm -f "$example/hello.txt"
journal=$work/journal-json
quorvel_in "$example" "$journal" json run quorvel.yaml --format json
quorvel_in "$work" "$journal" json-watch watch --format json
expect_eq "example, json: exit code" "$(cat "$work/json.rc")" 0
expect_eq "example, json: standard error" "$(cat "$work/json.err")" ""
expect_eq "example, json: the report is the journal's" \
  "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])) == [json.loads(l) for l in open(sys.argv[2])][-1]["report"])' "$work/json.out" "$work/json-watch.out")" \
  True
expect_eq "example, json: watch exit code" "$(cat "$work/json-watch.rc")" 0

# Stream: one line per tool call, then the result line holding the report.
rm -f "$example/hello.txt"
journal=$work/journal-stream
quorvel_in "$example" "$journal" stream run quorvel.yaml --format json --stream
quorvel_in "$work" "$journal" stream-watch watch --format json
expect_eq "example, stream: exit code" "$(cat "$work/stream.rc")" 0
expect_eq "example, stream: standard error" "$(cat "$work/stream.err")" ""
expect_eq "example, stream: line kinds" "$(json_of "$work/stream.out" '[(l["type"], l.get("turn")) for l in lines]')" \
  "[('event', 1), ('event', 1), ('event', 2), ('event', 2), ('result', None)]"
expect_eq "example, stream: events are the journal's tool records" \
  "$(python3 -c '
import json, sys
stream = [json.loads(l) for l in open(sys.argv[1])]
journal = [json.loads(l) for l in open(sys.argv[2])]
tools = [dict(r, type="event") for r in journal if r["type"] == "tool"]
print(stream[:-1] == tools, stream[-1]["report"] == journal[-1]["report"], list(stream[-1]))' "$work/stream.out" "$work/stream-watch.out")" \
  "True True ['type', 'report']"

# --- Shell-script providers -------------------------------------------------

# provider NAME BODY: an executable provider script in the work directory;
# `read_request` puts the request line in $req.
provider() {
  {
    echo '#!/bin/sh'
    echo 'read_request() { IFS= read -r req; }'
    printf '%s\n' "$2"
  } >"$work/$1"
  chmod +x "$work/$1"
}

# config NAME PROVIDER [EXTRA YAML]
config() {
  {
    echo 'provider:'
    echo '  kind: command'
    echo "  command: [\"./$2\"]"
    echo 'task: create hello.txt'
    printf '%s\n' "${3:-}"
  } >"$work/$1"
}

# A failed run: the failure text, the failure record, exit code 2.
provider broken.sh '
read_request
echo "the model is unavailable" >&2
exit 3'
config broken.yaml broken.sh
journal=$work/journal-broken
quorvel_in "$work" "$journal" broken run broken.yaml
expect_eq "failed run: exit code" "$(cat "$work/broken.rc")" 2
error_line=$(cat "$work/broken.err")
[[ $error_line == "quorvel: run failed: provider error ("*"the model is unavailable"* ]] ||
  fail "failed run: error line" "$error_line"
[[ $(tail -1 "$work/broken.out") == "── failed: ${error_line#quorvel: } ──"* ]] ||
  fail "failed run: the failure rule" "$(cat "$work/broken.out")"
quorvel_in "$work" "$journal" broken-watch watch
quorvel_in "$work" "$journal" broken-watch-json watch --format json
expect_eq "failed run, watch: exit code" "$(cat "$work/broken-watch.rc")" 2
same_file "failed run, watch: the run's text" "$work/broken.out" "$work/broken-watch.out"
expect_eq "failed run, watch: the failure record" \
  "$(json_of "$work/broken-watch-json.out" '[(l["type"], l["error"]["message"] == sys.argv[3]) for l in lines[-1:]]' "${error_line#quorvel: }")" \
  "[('failure', True)]"

# The same failure streamed: nothing more on standard output, the compact
# failure report on standard error before the error line.
journal=$work/journal-broken-stream
quorvel_in "$work" "$journal" broken-stream run broken.yaml --format json --stream
expect_eq "failed stream: exit code" "$(cat "$work/broken-stream.rc")" 2
expect_eq "failed stream: standard output" "$(cat "$work/broken-stream.out")" ""
expect_eq "failed stream: standard error" \
  "$(python3 -c '
import json, sys
lines = open(sys.argv[1]).read().split("\n")
report = json.loads(lines[0])
print(list(report), report["error"]["message"] == lines[1][len("quorvel: "):], lines[2:])' "$work/broken-stream.err")" \
  "['schema_version', 'error', 'processes'] True ['']"

# Two worker turns, each with one tool call; the second answer waits for
# the file `released`, so a test can act between the turns.
provider two_turns.sh '
read_request
case $req in
  "{\"op\":\"respond\""*)
    if [ -e responded ]; then
      : >waiting
      i=0
      while [ ! -e released ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
      echo "{\"message\":\"SECOND-ANSWER\",\"events\":[{\"kind\":\"tool_call\",\"name\":\"write\",\"index\":1}]}"
    else
      : >responded
      echo "{\"message\":\"first\",\"events\":[{\"kind\":\"tool_call\",\"name\":\"write\",\"index\":0}]}"
    fi ;;
  "{\"op\":\"supervisor\""*)
    case $req in
      *SECOND-ANSWER*) echo "{\"completion\":true,\"reason\":\"done\"}" ;;
      *) echo "{\"completion\":false,\"message\":\"again\"}" ;;
    esac ;;
esac'
config two_turns.yaml two_turns.sh '
user:
  persona: a careful lead
  max_turns: 4'

# `--format json --stream | head -1`: the first line arrives, the rest
# cannot be written; the run ends with the write error and still publishes
# a failure record, so a watch of it ends.
journal=$work/journal-head
rm -f "$work/responded" "$work/released"
rc=0
(cd "$work" && QUORVEL_WATCH_DIR=$journal "$QUORVEL" run two_turns.yaml --format json --stream 2>"$work/head.err" </dev/null) |
  { head -1 >"$work/head.out"; exec 0<&-; : >"$work/released"; }
rc=${PIPESTATUS[0]}
expect_eq "stream into head: exit code" "$rc" 2
expect_eq "stream into head: error line" "$(cat "$work/head.err")" "quorvel: Broken pipe (os error 32)"
expect_eq "stream into head: the first line" "$(json_of "$work/head.out" '[(l["type"], l["event"]["index"]) for l in lines]')" \
  "[('event', 0)]"
quorvel_in "$work" "$journal" head-watch watch --format json
expect_eq "stream into head: watch exit code" "$(cat "$work/head-watch.rc")" 2
expect_eq "stream into head: the failure record" \
  "$(json_of "$work/head-watch.out" '[(l["type"], l["error"]["message"]) for l in lines[-1:]]')" \
  "[('failure', 'Broken pipe (os error 32)')]"

# Text output into a pipe that is already closed: the first live line
# fails, the run stops with the write error, and its end is still
# published.
journal=$work/journal-closed
rm -f "$work/responded" "$work/released"
: >"$work/released"
rc=0
(cd "$work" && QUORVEL_WATCH_DIR=$journal python3 -c '
import os, subprocess, sys
read_end, write_end = os.pipe()
os.close(read_end)
sys.exit(subprocess.run(sys.argv[1:], stdout=write_end, stdin=subprocess.DEVNULL).returncode)' \
  "$QUORVEL" run two_turns.yaml 2>"$work/closed.err") || rc=$?
expect_eq "text into a closed pipe: exit code" "$rc" 2
expect_eq "text into a closed pipe: error line" "$(cat "$work/closed.err")" "quorvel: Broken pipe (os error 32)"
quorvel_in "$work" "$journal" closed-watch watch --format json
expect_eq "text into a closed pipe: stopped early, result published" \
  "$(json_of "$work/closed-watch.out" '[(l["type"], l["report"]["stopped_early"]) for l in lines[-1:]]')" \
  "[('result', True)]"

# `--output` with text: standard output stays empty, the lines go to
# standard error as they come and the file gets them all.
journal=$work/journal-output
rm -f "$work/responded"
quorvel_in "$work" "$journal" to-file run two_turns.yaml --output run.txt
expect_eq "text to a file: exit code" "$(cat "$work/to-file.rc")" 0
expect_eq "text to a file: standard output" "$(cat "$work/to-file.out")" ""
same_file "text to a file: the file holds what standard error showed" "$work/to-file.err" "$work/run.txt"
[[ $(grep -c '^── turn' "$work/run.txt") == 4 ]] || fail "text to a file: the turns" "$(cat "$work/run.txt")"

# --stream means nothing to the text output: the same run with it writes
# the same file.
rm -f "$work/responded"
quorvel_in "$work" "$journal" to-file-stream run two_turns.yaml --stream --output run-stream.txt
expect_eq "text to a file with --stream: exit code" "$(cat "$work/to-file-stream.rc")" 0
expect_eq "text to a file with --stream: standard output" "$(cat "$work/to-file-stream.out")" ""
expect_eq "text to a file with --stream: the same text" "$(untimed "$work/run-stream.txt")" "$(untimed "$work/run.txt")"

# A watch that joins a run between its turns first shows what the run
# already published, then follows it to its end, in both formats.
journal=$work/journal-live
rm -f "$work/responded" "$work/released" "$work/waiting"
(cd "$work" && QUORVEL_WATCH_DIR=$journal "$QUORVEL" run two_turns.yaml >"$work/live.out" 2>"$work/live.err" </dev/null
 echo $? >"$work/live.rc") &
# However slow the machine, the second turn starts or the run ends first.
until [[ -e $work/waiting || -s $work/live.rc ]]; do
  sleep 0.1
done
[[ -e $work/waiting ]] || fail "live run: the second turn never started" "$(cat "$work/live.err")"
watch_before "$journal" live-text
watch_before "$journal" live-json --format json
# Both watches have printed the first turn before the run goes on, unless
# one of them has ended.
until [[ $(grep -c '^── turn' "$work/live-text.out" 2>/dev/null) -ge 2 && -s $work/live-json.out ]] ||
  [[ -s $work/live-text.rc || -s $work/live-json.rc ]]; do
  sleep 0.1
done
: >"$work/released"
wait_watch live
wait_watch live-text
wait_watch live-json
expect_eq "live run: exit code" "$(cat "$work/live.rc")" 0
for name in live-text live-json; do
  expect_eq "live run, $name: exit code" "$(cat "$work/$name.rc")" 0
  expect_eq "live run, $name: standard error" "$(cat "$work/$name.err")" ""
done
same_file "live run: the watch shows the run's text" "$work/live.out" "$work/live-text.out"
quorvel_in "$work" "$journal" live-after watch --format json
same_file "live run: the watch shows every record" "$work/live-after.out" "$work/live-json.out"
expect_eq "live run: the records" "$(json_of "$work/live-json.out" '[l["type"] for l in lines if l["type"] in ("turn_opened", "result")]')" \
  "['turn_opened', 'turn_opened', 'turn_opened', 'turn_opened', 'result']"

# An output file that cannot be written fails the run, before it starts.
rm -f "$work/responded"
quorvel_in "$work" "$work/journal-output" no-file run two_turns.yaml --output missing/run.txt
expect_eq "unwritable output file: exit code" "$(cat "$work/no-file.rc")" 2
[[ $(tail -1 "$work/no-file.err") == "quorvel: "*"(os error 2)" ]] ||
  fail "unwritable output file: error line" "$(tail -1 "$work/no-file.err")"

# A watch directory that cannot be made: one warning, then the run as ever.
: >"$work/not-a-directory"
rm -f "$work/responded"
quorvel_in "$work" "$work/not-a-directory/watch" unannounced run two_turns.yaml --format json --stream
expect_eq "unwritable watch directory: exit code" "$(cat "$work/unannounced.rc")" 0
warning=$(cat "$work/unannounced.err")
[[ $warning == "quorvel: warning — config error: cannot open the watch stream: "*"; \`quorvel watch\` will not see this run" ]] ||
  fail "unwritable watch directory: the warning" "$warning"
expect_eq "unwritable watch directory: one warning" "$(wc -l <"$work/unannounced.err")" 1
expect_eq "unwritable watch directory: the stream" "$(json_of "$work/unannounced.out" '[l["type"] for l in lines]')" \
  "['event', 'event', 'result']"

if ((failures)); then
  echo "$failures run output check(s) failed"
  exit 1
fi
echo "run output: all checks passed"
