#!/usr/bin/env bash
# `quorvel run` with `command` providers written as small shell scripts: a
# whole run to its JSON report, the failures a provider can cause, and an
# interrupted run that must leave no provider process behind.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal
. "$(dirname "$0")/lib/checks.sh"

# provider NAME BODY: writes an executable provider script into the work
# directory. The request line is in $req once `read_request` ran.
provider() {
  {
    echo '#!/bin/sh'
    echo 'read_request() { IFS= read -r req; echo "$req" >> requests.log; }'
    printf '%s\n' "$2"
  } >"$work/$1"
  chmod +x "$work/$1"
}

# config NAME PROVIDER [EXTRA YAML]: a configuration running ./PROVIDER.
config() {
  {
    echo 'provider:'
    echo '  kind: command'
    echo "  command: [\"./$2\"]"
    echo 'task: create hello.txt'
    printf '%s\n' "${3:-}"
  } >"$work/$1"
}

# run_quorvel ARGS...: runs in the work directory; sets rc, out and err.
run_quorvel() {
  rm -f "$work/requests.log"
  rc=0
  (cd "$work" && "$QUORVEL" "$@") >"$work/out" 2>"$work/err" </dev/null || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# json_value FILE EXPRESSION: prints a value of the JSON document, given as
# a Python expression over `doc`.

# A whole run: the worker answers, the supervisor declares completion, the
# completion criterion and one eval pass, the assessment is written.
provider agent.sh '
read_request
case $req in
  "{\"op\":\"respond\""*) echo "{\"message\":\"created hello.txt\",\"usage\":{\"input_tokens\":10},\"events\":[{\"kind\":\"tool_call\",\"name\":\"write\"}]}" ;;
  "{\"op\":\"supervisor\""*) echo "{\"completion\":true,\"reason\":\"hello.txt is right\",\"usage\":{\"input_tokens\":1}}" ;;
  "{\"op\":\"judge\""*) case $req in
       *"\"criterion\":\"it fails\""*) echo "{\"value\":false,\"reason\":\"as asked\"}" ;;
       *"\"kind\":\"numeric\""*) echo "{\"value\":4,\"reason\":\"mostly\"}" ;;
       *) echo "{\"value\":true,\"reason\":\"looked at it\"}" ;;
     esac ;;
  "{\"op\":\"assess\""*) echo "{\"text\":\"nothing left\"}" ;;
esac'
config complete.yaml agent.sh '
user:
  persona: a careful lead
  done_when: hello.txt exists
evals:
  - criterion: it is tidy
    kind: boolean
  - criterion: how tidy
    kind: numeric
    scale: [1, 5]
assessment: what is left?'

run_quorvel run complete.yaml --format json
expect_eq "completed run: exit code" "$rc" 0
expect_eq "completed run: standard error" "$err" ""
if [[ $rc == 0 ]]; then
  report=$work/out
  expect_eq "completed run: transcript" \
    "$(json_value "$report" '[(m["role"], m["content"]) for m in doc["transcript"]["messages"]]')" \
    "[('user', 'create hello.txt'), ('assistant', 'created hello.txt')]"
  expect_eq "completed run: verdicts" \
    "$(json_value "$report" '[(v["criterion"], v["verdict"]["value"]) for v in doc["verdicts"]]')" \
    "[('hello.txt exists', True), ('it is tidy', True), ('how tidy', 4.0)]"
  expect_eq "completed run: completion and assessment" \
    "$(json_value "$report" '(doc["completion_reason"], doc["assessment"], doc["usage"]["input_tokens"])')" \
    "('hello.txt is right', 'nothing left', 11)"
  expect_eq "completed run: spawned processes" \
    "$(json_value "$report" '[(p["role"], p["op"], p["program"], p["pid"] > 0) for p in doc["processes"]]')" \
    "[('agent', 'respond', './agent.sh', True), ('judge', 'supervisor', './agent.sh', True), ('judge', 'judge', './agent.sh', True), ('judge', 'judge', './agent.sh', True), ('judge', 'judge', './agent.sh', True), ('judge', 'assess', './agent.sh', True)]"
  expect_eq "completed run: pretty report ending in one line break" "$(tail -c 3 "$report" | od -An -c | tr -s ' ')" " \n } \n"
fi

# A failing boolean eval makes the exit code 1; the report goes to --output.
config failing_eval.yaml agent.sh '
evals:
  - criterion: it fails
    kind: boolean'
run_quorvel run failing_eval.yaml --format json --output report.json
expect_eq "failing eval: exit code" "$rc" 1
expect_eq "failing eval: standard output" "$out" ""
expect_eq "failing eval: report in the output file" \
  "$(json_value "$work/report.json" '[v["verdict"]["value"] for v in doc["verdicts"]]')" "[False]"

# The text output: the live text and the closing summary, exit code 1.
run_quorvel run failing_eval.yaml
expect_eq "text output: exit code" "$rc" 1
expect_eq "text output: standard error" "$err" ""
[[ $out == "── turn 1 · worker ─"* && $out == *$'\nEval: [FAIL] it fails — as asked' ]] ||
  fail "text output: the text" "stdout: ${out:0:600}"

# The event stream: the worker's tool call, then the result line.
run_quorvel run failing_eval.yaml --format json --stream
expect_eq "stream: exit code" "$rc" 1
expect_eq "stream: standard error" "$err" ""
expect_eq "stream: lines" \
  "$(python3 -c 'import json, sys; print([(l["type"], l.get("event", {}).get("name")) for l in map(json.loads, open(sys.argv[1]))])' "$work/out")" \
  "[('event', 'write'), ('result', None)]"

# A provider that exits with 2 fails the run with its standard error.
provider exits_2.sh '
read_request
echo "{\"message\":\"ignored\"}"
printf "  the model is unavailable  \n\n" >&2
exit 2'
config exits_2.yaml exits_2.sh
run_quorvel run exits_2.yaml --format json
expect_eq "exit code 2: exit code" "$rc" 2
expect_eq "exit code 2: error line" "$err" \
  "quorvel: run failed: provider error (respond): provider exited with exit code: 2: the model is unavailable"
if [[ -s $work/out ]]; then
  expect_eq "exit code 2: failure report" \
    "$(json_value "$work/out" '(doc["error"]["message"], doc["error"]["kind"], [p["op"] for p in doc["processes"]])')" \
    "('run failed: provider error (respond): provider exited with exit code: 2: the model is unavailable', 'protocol', ['respond'])"
else
  fail "exit code 2: no failure report on standard output"
fi

# A provider that prints nothing.
provider silent.sh 'read_request'
config silent.yaml silent.sh
run_quorvel run silent.yaml --format json
expect_eq "empty output: exit code" "$rc" 2
expect_eq "empty output: error line" "$err" \
  "quorvel: run failed: provider error (respond): provider produced no output (expected one JSON response object)"

# A provider program that cannot be started: the error says why in terms of
# what the user named. A folder has its execute bit, so it must be called a
# folder, not sent to `chmod +x`, whether named as a path or found on PATH.
# Each row: case name, the `command`, expected error line.
mkdir -p "$work/adir" "$work/pathdir/adir"
provider plain.sh 'read_request'
chmod -x "$work/plain.sh"
start_rows=(
  "folder as a path|[\"./adir\"]|could not run provider \`./adir\`: Is a directory (os error 21). That is a folder, not a program"
  "folder on PATH|[\"adir\"]|could not run provider \`adir\`: Is a directory (os error 21). That is a folder, not a program"
  "not executable|[\"./plain.sh\"]|could not run provider \`./plain.sh\`: Permission denied (os error 13). Is it executable? \`chmod +x\` makes it so, or put its interpreter first in \`command\`"
)
for row in "${start_rows[@]}"; do
  IFS='|' read -r name command want <<<"$row"
  printf 'provider:\n  kind: command\n  command: %s\ntask: create hello.txt\n' "$command" >"$work/unstartable.yaml"
  rc=0
  (cd "$work" && PATH="$work/pathdir:$PATH" "$QUORVEL" run unstartable.yaml --format json) >"$work/out" 2>"$work/err" </dev/null || rc=$?
  expect_eq "$name: exit code" "$rc" 2
  expect_eq "$name: error line" "$(cat "$work/err")" "quorvel: run failed: provider error (respond): $want"
done

# Both mends that the refusal of a program without its execute bit offers
# work: its interpreter first in `command`, and `chmod +x` on it. The
# program is the whole-run agent, without its execute bit.
cp "$work/agent.sh" "$work/plain-agent.sh"
chmod -x "$work/plain-agent.sh"
for mend in interpreter chmod; do
  command='["./plain-agent.sh"]'
  case $mend in
    interpreter) command='["sh", "./plain-agent.sh"]' ;;
    chmod) chmod +x "$work/plain-agent.sh" ;;
  esac
  printf 'provider:\n  kind: command\n  command: %s\ntask: create hello.txt\n' "$command" >"$work/mended.yaml"
  run_quorvel run mended.yaml --format json
  expect_eq "not executable, mended by $mend: exit code" "$rc" 0
  expect_eq "not executable, mended by $mend: the worker answered" \
    "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]' 2>&1)" "created hello.txt"
done

# A supervisor that never gives an instruction is asked three times after a
# taken turn; the run then settles, not completed, with the usage summed.
provider no_instruction.sh '
read_request
case $req in
  "{\"op\":\"respond\""*) echo "{\"message\":\"working on it\",\"events\":[{\"kind\":\"tool_call\"}],\"usage\":{\"input_tokens\":100}}" ;;
  "{\"op\":\"supervisor\""*) echo "{\"completion\":false,\"reason\":\"no idea\",\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}" ;;
esac'
config no_instruction.yaml no_instruction.sh '
user:
  persona: a quiet lead'
run_quorvel run no_instruction.yaml --format json
expect_eq "no instruction: exit code" "$rc" 1
if [[ -s $work/out ]]; then
  expect_eq "no instruction: processes, usage, settled" \
    "$(json_value "$work/out" '([p["op"] for p in doc["processes"]], doc["usage"]["input_tokens"], doc["usage"]["output_tokens"], "completion_reason" in doc, "no idea" in doc["settled_reason"])')" \
    "(['respond', 'supervisor', 'supervisor', 'supervisor'], 103, 6, False, True)"
else
  fail "no instruction: no report" "stderr: $err"
fi

# A provider that fills both output pipes before it reads a large request.
provider chatty.sh '
head -c 1000000 /dev/zero | tr "\0" " "
head -c 1000000 /dev/zero | tr "\0" . >&2
cat >/dev/null
echo "{\"message\":\"read it all\"}"'
config chatty.yaml chatty.sh
rc=0
head -c 1000000 /dev/zero | tr '\0' x >"$work/task"
(cd "$work" && "$QUORVEL" run chatty.yaml --format json --task - <task) >"$work/out" 2>"$work/err" || rc=$?
expect_eq "chatty provider: exit code" "$rc" 0
expect_eq "chatty provider: reply" "$(json_value "$work/out" 'doc["transcript"]["messages"][1]["content"]')" \
  "read it all"

# Interrupting the run while a provider (and a child of its own) runs ends
# them all. Job control gives the background run its own process group and
# leaves SIGINT at its default, as at a terminal.
provider slow.sh '
sleep 300 &
echo $! > grandchild.pid
echo $$ > child.pid
wait'
config slow.yaml slow.sh
rm -f "$work"/*.pid
set -m
(cd "$work" && exec "$QUORVEL" run slow.yaml --format json) >"$work/out" 2>"$work/err" </dev/null &
run_pid=$!
set +m
for _ in $(seq 600); do
  [[ -s $work/grandchild.pid && -s $work/child.pid ]] && break
  sleep 0.1
done
if [[ ! -s $work/grandchild.pid ]]; then
  fail "interrupt: the provider never started"
  kill -KILL "$run_pid" 2>/dev/null
fi
kill -INT "$run_pid"
rc=0
wait "$run_pid" || rc=$?
expect_eq "interrupt: ended by SIGINT" "$rc" 130
for name in child grandchild; do
  pid=$(cat "$work/$name.pid" 2>/dev/null) || continue
  for _ in $(seq 100); do running "$pid" || break; sleep 0.1; done
  if running "$pid"; then
    fail "interrupt: the provider's $name $pid still runs"
    kill -KILL "$pid" 2>/dev/null
  fi
done

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
