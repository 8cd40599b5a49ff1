#!/usr/bin/env bash
# `quorvel run` with the `tavrin` provider against a fake `tavrin` named by
# `bin`: the fake logs each call's arguments and standard input, then prints
# a run report (or run stream) chosen by the party the call is for.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal
. "$(dirname "$0")/lib/checks.sh"

# json_value FILE EXPRESSION: a value of the JSON document, as a Python
# expression over `doc`.

# The fake. Call N writes calls/N.args (one argument a line) and
# calls/N.stdin. Its answer depends on the `role=` label and on the files
# worker.reply (printed for worker runs instead of the default report) and
# worker.exit (its exit code).
cat >"$work/fake-tavrin" <<'FAKE'
#!/bin/sh
mkdir -p calls
n=$(( $(ls calls | grep -c args) + 1 ))
printf '%s\n' "$@" > "calls/$n.args"
cat > "calls/$n.stdin"
report() {
  printf '{"schema_version":"0.11","tavrin_version":"0.24.0","prompt":"p","fork":false,'
  printf '"permission_mode":"read-only","bypass_permissions":false,"dry_run":false,"config_files":[],'
  printf '"results":[{"harness":"claude","harness_id":"claude","bin":"claude","available":true,"status":"ok",'
  printf '"command":[],"output_format":"json","usage":{"input_tokens":%s},"stdout":"","stderr":"",' "$2"
  printf '"session_id":"s-%s","text":%s%s}]}' "$n" "$1" "${3:-}"
}
case " $* " in
  *" role=worker "*)
    if [ -f worker.reply ]; then
      . ./worker.reply
    else
      report '"created hello.txt"' 10 ',"events":[{"kind":"tool_call","name":"write","index":0}]'
    fi
    exit "$(cat worker.exit 2>/dev/null || echo 0)" ;;
  *" role=supervisor "*) report '"{\"completion\": true, \"reason\": \"hello.txt is there\"}"' 1 ;;
  *" --history-name quorvel-assess "*) report '"nothing is left"' 1 ;;
  *" role=judge "*) report '"checked\n{\"value\": true, \"reason\": \"it exists\"}"' 1 ;;
esac
FAKE
chmod +x "$work/fake-tavrin"

cat >"$work/quorvel.yaml" <<'YAML'
provider:
  kind: tavrin
  bin: ./fake-tavrin
system_prompt: be brief
task: create hello.txt
user:
  persona: a careful lead
evals:
  - criterion: hello.txt exists
    kind: boolean
assessment: what is left?
YAML

# run_quorvel ARGS...: a fresh run in the work directory, its state and the
# harness runner's configuration kept inside it; sets rc, out and err.
run_quorvel() {
  rm -rf "$work/calls"
  rc=0
  (cd "$work" && env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG \
    LOCALAPPDATA="$work/state" APPDATA="$work/user-config" "$QUORVEL" "$@") \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# args_of N: the arguments of call N on one line, `|` between them.
args_of() {
  paste -sd '|' "$work/calls/$1.args"
}

defaults=$work/state/quorvel/judge-defaults-v1.toml

# A whole run: every party turn is one call with its own arguments.
run_quorvel run --format json
expect_eq "whole run: exit code" "$rc" 0
expect_eq "whole run: standard error" "$err" ""
expect_eq "whole run: worker arguments" "$(args_of 1)" \
  "run|--format|json|--compact|--events|--history|--system|be brief|--cwd|.|--prompt-file|-|--history-name|quorvel-skill|--history-label|role=worker|--history-label|session=quorvel|--history-label|turn=1|--session|quorvel-skill"
expect_eq "whole run: worker prompt" "$(cat "$work/calls/1.stdin")" "create hello.txt"
expect_eq "whole run: supervisor arguments" "$(args_of 2)" \
  "run|--format|json|--compact|--history|--config|$defaults|--cwd|.|--prompt-file|-|--history-name|quorvel-user|--history-label|judge=tavrin|--history-label|role=supervisor|--history-label|session=quorvel|--history-label|turn=1|--session|quorvel-user"
expect_eq "whole run: judge arguments" "$(args_of 3)" \
  "run|--format|json|--compact|--history|--config|$defaults|--cwd|.|--prompt-file|-|--history-name|quorvel-judge|--history-label|judge=tavrin|--history-label|role=judge|--history-label|session=quorvel|--history-label|turn=1"
expect_eq "whole run: assessment arguments" "$(args_of 4)" \
  "run|--format|json|--compact|--history|--config|$defaults|--cwd|.|--prompt-file|-|--history-name|quorvel-assess|--history-label|judge=tavrin|--history-label|role=judge|--history-label|session=quorvel|--history-label|turn=1"
expect_eq "whole run: judge-side defaults" "$(cat "$defaults")" 'mode = "read-only"'
if [[ $rc == 0 ]]; then
  report=$work/out
  expect_eq "whole run: transcript" \
    "$(json_value "$report" '[(m["role"], m["content"], [e["name"] for e in m.get("events", [])]) for m in doc["transcript"]["messages"]]')" \
    "[('user', 'create hello.txt', []), ('assistant', 'created hello.txt', ['write'])]"
  expect_eq "whole run: verdicts and assessment" \
    "$(json_value "$report" '([v["verdict"]["value"] for v in doc["verdicts"]], doc["assessment"])')" \
    "([True], 'nothing is left')"
  expect_eq "whole run: processes" \
    "$(json_value "$report" '[(p["role"], p["op"], p["program"]) for p in doc["processes"]]')" \
    "[('agent', 'respond', './fake-tavrin'), ('judge', 'supervisor', './fake-tavrin'), ('judge', 'judge', './fake-tavrin'), ('judge', 'assess', './fake-tavrin')]"
  expect_eq "whole run: agent sessions in telemetry" \
    "$(json_value "$report" 'doc["telemetry"]["agent"]["session_ids"]')" "['s-1']"
fi

# A streamed worker: events come line by line, the report last.
sed -i 's/^  bin: .*/&\n  stream: true/' "$work/quorvel.yaml"
cat >"$work/worker.reply" <<'REPLY'
printf '{"type":"event","event":{"kind":"reasoning","index":0}}\n'
printf '{"type":"event","event":{"kind":"tool_call","name":"write","index":1}}\n'
printf '{"type":"result","report":'
report '"streamed hello.txt"' 5 ',"events":[{"kind":"tool_call","name":"write","index":1}]'
printf '}\n'
REPLY
run_quorvel run --format json
expect_eq "streamed run: exit code" "$rc" 0
grep -qx -- "--stream" "$work/calls/1.args" || fail "streamed run: no --stream argument" "$(args_of 1)"
if [[ $rc == 0 ]]; then
  expect_eq "streamed run: the reply and its events" \
    "$(json_value "$work/out" '[(m["content"], [e["name"] for e in m.get("events", [])]) for m in doc["transcript"]["messages"][1:]]')" \
    "[('streamed hello.txt', ['write'])]"
fi
sed -i '/^  stream: true$/d' "$work/quorvel.yaml"

# A report of the wrong shape fails the run with a protocol error.
echo "echo '[]'" >"$work/worker.reply"
run_quorvel run --format json
message="provider error (respond): tavrin report had an unreadable shape: invalid length 0, expected struct RunReport with 21 elements; got: []"
expect_eq "[] report: exit code" "$rc" 2
expect_eq "[] report: error line" "$err" "quorvel: run failed: $message"
if [[ -s $work/out ]]; then
  expect_eq "[] report: failure report" "$(json_value "$work/out" '(doc["error"]["message"], doc["error"]["kind"])')" \
    "('run failed: $message', 'protocol')"
fi

# A harness that cannot continue sessions: one warning, then the whole
# transcript again without --session.
cat >"$work/worker.reply" <<'REPLY'
if grep -qx -- --session "calls/$n.args"; then
  report 'null' 0 ',"failure_kind":"session_not_found","error":"harness `codex` does not support --session"'
else
  report '"inlined"' 4
fi
REPLY
run_quorvel run --format json
expect_eq "session retry: exit code" "$rc" 0
expect_eq "session retry: warning" "$err" \
  "quorvel: warning — the agent harness does not support --session; retrying without it (re-inlining the transcript)"
expect_eq "session retry: second worker call" "$(args_of 2)" \
  "run|--format|json|--compact|--events|--history|--system|be brief|--cwd|.|--prompt-file|-|--history-name|quorvel-skill|--history-label|role=worker|--history-label|session=quorvel|--history-label|turn=1"
expect_eq "session retry: transcript prompt" "$(head -2 "$work/calls/2.stdin")" \
  $'Conversation so far (most recent last):\nUser: create hello.txt'

# A tavrin that fails with a failure report and a non-zero exit: the
# report's failure is the run's error.
cat >"$work/worker.reply" <<'REPLY'
report 'null' 0 ',"failure_kind":"auth","error":"not logged in; run `claude login`"'
echo "tavrin: the run failed" >&2
REPLY
echo 1 >"$work/worker.exit"
run_quorvel run --format json
message='provider error (respond): not logged in; run `claude login`'
expect_eq "failure report: exit code" "$rc" 2
expect_eq "failure report: error line" "$err" "quorvel: run failed: $message"
if [[ -s $work/out ]]; then
  expect_eq "failure report: kind and attribution" \
    "$(json_value "$work/out" '(doc["error"]["kind"], [c["failure_kind"] for a in doc["telemetry"]["attribution"] for c in a["candidates"]])')" \
    "('auth', ['auth'])"
fi

# Without a readable report, a non-zero exit reports tavrin's own error.
printf 'echo "  no harness selected  " >&2\n' >"$work/worker.reply"
echo 3 >"$work/worker.exit"
run_quorvel run --format json
expect_eq "no report: error line" "$err" \
  "quorvel: run failed: provider error (respond): tavrin exited with exit code: 3: no harness selected"
rm -f "$work/worker.reply" "$work/worker.exit"

# The writable-judge check reads each judge's posture as its runs will:
# a judge whose own file sets a writable mode is refused in a panel; one
# whose file cannot be read passes with one warning giving the reason.
printf 'mode = "edit"\n' >"$work/writable.toml"
cat >"$work/panel.yaml" <<'YAML'
task: create hello.txt
provider:
  kind: split
  skill: {kind: command, command: [./worker]}
  judges:
    - {kind: tavrin, bin: ./fake-tavrin, judge_config: writable.toml}
    - {kind: tavrin, bin: ./fake-tavrin, label: second}
YAML
run_quorvel run panel.yaml --format json
expect_eq "writable judge: exit code" "$rc" 2
expect_eq "writable judge: error line" "$err" \
  "quorvel: config error: judge \`tavrin\` runs in the writable \`edit\` mode (set by \`writable.toml\`) in a panel of 2 judges: panel judges run at the same time against one worktree, so a judge that can change it races the others and changes the tree the worker continues from. Give it a read-only mode, run it as the only judge, or set \`allow_writable_judges: true\` on the split to accept that"

sed -i 's/judge_config: writable.toml/judge_config: missing.toml/' "$work/panel.yaml"
run_quorvel run panel.yaml --format json
expect_eq "unreadable posture: warning" "$(head -1 "$work/err")" \
  "quorvel: warning — judge \`tavrin\`: its permission posture could not be read, so the writable-judge check let it pass: provider error (judge-config): the judge's tavrin configuration could not be read: could not read config file \`missing.toml\`: No such file or directory (os error 2)"
[[ ! -d $work/calls ]] || fail "unreadable posture: a judge ran before the provider was built"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
