#!/usr/bin/env bash
# Harnesses that exit with a failing code before they do anything, run by
# `tavrin` parties in this process: the turn fails in the harness's own
# words, wherever the user looks (the console under the turn, the run's
# error, each candidate's error in the report's attribution), a worker's
# turn is lost to the supervisor as any failed turn is, and a judge's
# failure names it. A harness that did work before it failed still answers
# its turn. Also claude-code's read-only mode, which the judges run in: its
# tools and its environment, as root too.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUORVEL_WATCH_DIR=$work/journal
. "$(dirname "$0")/lib/checks.sh"

mkdir -p "$work/bin" "$work/calls" "$work/user-config/tavrin"
fixtures=$(cd "$(dirname "$0")/../harness_core/tests/fixtures/output" && pwd)

# Each fake logs its arguments (one a line) and its IS_SANDBOX to
# calls/NAME.N, then prints NAME.stdout and NAME.stderr of the work
# directory and exits with the code in NAME.exit (0 without one). claude, as
# root, refuses its bypassPermissions mode unless IS_SANDBOX is 1, as the
# real one does.
fake() {
  local name=$1
  cat >"$work/bin/$name" <<FAKE
#!/bin/sh
n=\$(ls "$work/calls" | grep -c "^$name\\.") ; n=\$((n + 1))
{ printf '%s\n' "\$@"; echo "IS_SANDBOX=\${IS_SANDBOX-unset}"; } > "$work/calls/$name.\$n"
cat >/dev/null
if [ "$name" = claude ] && [ "\$(id -u)" = 0 ] && [ "\${IS_SANDBOX-}" != 1 ]; then
  case " \$* " in *" bypassPermissions "*)
    echo '--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons' >&2
    exit 1 ;;
  esac
fi
[ -f "$work/$name.stdout" ] && cat "$work/$name.stdout"
[ -f "$work/$name.stderr" ] && cat "$work/$name.stderr" >&2
exit \$(cat "$work/$name.exit" 2>/dev/null || echo 0)
FAKE
  chmod +x "$work/bin/$name"
}
fake codex
fake claude
fake qwen
fake crush

quorvel_env() {
  env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG -u TAVRIN_HARNESSES -u TAVRIN_ALL \
    -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX -u TAVRIN_BIN_CLAUDE_CODE -u TAVRIN_TIMEOUT -u XDG_STATE_HOME \
    -u IS_SANDBOX -u NO_COLOR PATH="$work/bin:$PATH" LOCALAPPDATA="$work/state" APPDATA="$work/user-config" "$@"
}

# run_quorvel HARNESS ARGS...: a fresh run with HARNESS the only one
# selected; sets rc and err, its standard output in $work/out.
run_quorvel() {
  printf 'harnesses = ["%s"]\n' "$1" >"$work/user-config/tavrin/config.toml"
  shift
  rm -rf "$work"/calls/* "$work/state"
  rc=0
  (cd "$work" && quorvel_env "$QUORVEL" "$@") >"$work/out" 2>"$work/err" </dev/null || rc=$?
  err=$(cat "$work/err")
}

# set_harness NAME STDOUT STDERR EXIT: what fake NAME prints and exits with;
# STDOUT names a file, or is empty.
set_harness() {
  rm -f "$work/$1".{stdout,stderr,exit}
  [[ -n $2 ]] && cp "$2" "$work/$1.stdout"
  [[ -n $3 ]] && printf '%s\n' "$3" >"$work/$1.stderr"
  printf '%s\n' "$4" >"$work/$1.exit"
}

candidate_errors() {
  json_value "$work/out" '[(c["harness_id"], c["ran"], c["status"], c.get("error")) for a in doc["telemetry"]["attribution"] for c in a["candidates"]]'
}

cat >"$work/worker.yaml" <<'YAML'
task: create hello.txt
provider:
  kind: tavrin
YAML

# codex as its users met it: a configuration file that does not parse, a
# provider whose key variable is not set (said on its JSON stream, under
# warnings on standard error), and a provider that never answered.
cat >"$work/unset-key.jsonl" <<'OUT'
{"type":"thread.started","thread_id":"01a27555-17ef-7cb1-8916-edb58d4b613b"}
{"type":"turn.started"}
{"type":"error","message":"Missing environment variable: `FAKE_API_KEY`."}
{"type":"turn.failed","error":{"message":"Missing environment variable: `FAKE_API_KEY`."}}
OUT
nothing="harness \`codex\` exited with code 1 having done nothing"
# name|standard output|standard error|the harness's error
failed_rows=(
  "a configuration that does not parse||Error loading config.toml: /root/.codex/config.toml:3:1: unclosed array|$nothing: Error loading config.toml: /root/.codex/config.toml:3:1: unclosed array"
  "an unset key variable|$work/unset-key.jsonl|Reading additional input from stdin...|$nothing: Missing environment variable: \`FAKE_API_KEY\`."
  "a harness that said nothing|||$nothing"
)
for row in "${failed_rows[@]}"; do
  IFS='|' read -r name stdout stderr said <<<"$row"
  set_harness codex "$stdout" "$stderr" 1

  run_quorvel codex run worker.yaml --format json
  expect_eq "$name: exit code" "$rc" 2
  if [[ -s $work/out ]]; then
    expect_eq "$name: the run's error" "$(json_value "$work/out" '(doc["error"]["kind"], doc["error"]["message"])')" \
      "('other', 'run failed: provider error (respond): $said')"
    expect_eq "$name: the candidate's error" "$(candidate_errors)" "[('codex', True, 'nonzero', '$said')]"
  else
    fail "$name: no failure report" "$err"
  fi

  # The console shows the failure under the worker's turn, not a done turn.
  run_quorvel codex run worker.yaml
  expect_eq "$name, console: exit code" "$rc" 2
  expect_eq "$name, console: under the turn" "$(sed -n '/turn 1 · worker/,$p' "$work/out" | sed -n 3,4p)" \
    "$(printf '  failed in %s · codex\n  provider error (respond): %s' "$(grep -o 'failed in [0-9a-z]*' "$work/out" | cut -d' ' -f3)" "$said")"
  grep -q '  done' "$work/out" && fail "$name, console: a done turn" "$(cat "$work/out")"
done

# A harness that did its work and then exited 1 still answered the turn.
set_harness codex "$fixtures/codex.jsonl" "" 1
run_quorvel codex run worker.yaml --format json
expect_eq "work, then a failing exit: exit code" "$rc" 0
if [[ $rc == 0 ]]; then
  expect_eq "work, then a failing exit: the reply" \
    "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]')" "All tests pass."
  expect_eq "work, then a failing exit: the candidate" "$(candidate_errors)" "[('codex', True, 'nonzero', None)]"
fi

# An answer is never taken for nothing: codex that answered beside an error
# event (a retry notice before it, a failed turn after it) and exited 1
# answers its turn, and the event stays on its candidate's error.
paris='{"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Paris is the capital of France."}}'
printf '%s\n' '{"type":"thread.started","thread_id":"t-1"}' '{"type":"turn.started"}' \
  '{"type":"error","message":"Reconnecting... 1/5 (stream disconnected before completion)"}' "$paris" \
  >"$work/retried.jsonl"
printf '%s\n' '{"type":"turn.started"}' "$paris" \
  '{"type":"turn.failed","error":{"message":"stream disconnected before completion"}}' >"$work/then-failed.jsonl"
# name|standard output|the candidate's error
answered_rows=(
  "a retry notice, then an answer|$work/retried.jsonl|Reconnecting... 1/5 (stream disconnected before completion)"
  "an answer, then a failed turn|$work/then-failed.jsonl|stream disconnected before completion"
)
for row in "${answered_rows[@]}"; do
  IFS='|' read -r name stdout said <<<"$row"
  set_harness codex "$stdout" "" 1
  run_quorvel codex run worker.yaml --format json
  expect_eq "$name: exit code" "$rc" 0
  if [[ $rc == 0 ]]; then
    expect_eq "$name: the reply" "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]')" \
      "Paris is the capital of France."
    expect_eq "$name: the candidate" "$(candidate_errors)" "[('codex', True, 'nonzero', '$said')]"
  fi
done

# What an agent says never decides a failure. A codex first in a chain
# with claude-code (its `--json` events as the real one prints them) that
# answered and exited 1 answers its turn, whatever status code its answer
# names or the retry notice it got past, and claude-code is never started.
# The failures its events report still fall through, and every candidate
# that failed carries its harness's words.
run_chain() {
  printf 'harnesses = ["codex", "claude-code"]\n' >"$work/user-config/tavrin/config.toml"
  rm -rf "$work"/calls/* "$work/state"
  rc=0
  (cd "$work" && quorvel_env "$QUORVEL" "$@") >"$work/out" 2>"$work/err" </dev/null || rc=$?
  err=$(cat "$work/err")
}
codex_answer() {
  printf '{"type":"item.completed","item":{"id":"item_3","type":"agent_message","text":"%s"}}\n' "$1"
}
codex_start='{"type":"thread.started","thread_id":"01a27555-1029-73e2-b6c2-21b40a24eeb3"}
{"type":"item.completed","item":{"id":"item_0","type":"error","message":"Model metadata for `gpt-5.5` not found. Defaulting to fallback metadata; this can degrade performance and cause issues."}}
{"type":"turn.started"}'
forbidden="The endpoint now returns 403 Forbidden for anonymous users, as asked."
rate_limited="I added a 429 rate limit to the API and wrote hello.txt."
{ echo "$codex_start"; codex_answer "$forbidden"; } >"$work/answer-403.jsonl"
{ echo "$codex_start"; codex_answer "$rate_limited"; } >"$work/answer-429.jsonl"
{ echo "$codex_start"
  echo '{"type":"error","message":"Reconnecting... 1/5 (unexpected status 401 Unauthorized)"}'
  codex_answer "Done."
  echo '{"type":"turn.completed","usage":{"input_tokens":4068,"cached_input_tokens":1600,"cache_write_input_tokens":0,"output_tokens":112,"reasoning_output_tokens":0}}'
} >"$work/recovered.jsonl"
# name|standard output|the reply|the candidate's error (the notice, as on any codex that answered after one)
answer_rows=(
  "an answer naming 403 Forbidden|$work/answer-403.jsonl|$forbidden|None"
  "an answer naming a 429 rate limit|$work/answer-429.jsonl|$rate_limited|None"
  "a 401 retry notice, the answer, a completed turn|$work/recovered.jsonl|Done.|'Reconnecting... 1/5 (unexpected status 401 Unauthorized)'"
)
printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-c"}' \
  '{"type":"result","subtype":"success","is_error":false,"result":"claude-code did it.","session_id":"s-c","usage":{"input_tokens":5,"output_tokens":3}}' \
  >"$work/claude-answer.jsonl"
set_harness claude "$work/claude-answer.jsonl" "" 0
for row in "${answer_rows[@]}"; do
  IFS='|' read -r name stdout reply said <<<"$row"
  set_harness codex "$stdout" "" 1
  run_chain run worker.yaml --format json
  expect_eq "$name: exit code" "$rc" 0
  expect_eq "$name: claude-code started" "$(ls "$work/calls" | grep -c '^claude\.')" 0
  if [[ $rc == 0 ]]; then
    expect_eq "$name: the reply" "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]')" "$reply"
    expect_eq "$name: the candidate" "$(candidate_errors)" "[('codex', True, 'nonzero', $said)]"
  else
    fail "$name: the run failed" "$err" "$(head -c 2000 "$work/out")"
  fi
done

# codex rate-limited, as the real one reports it after its retries.
too_many="unexpected status 429 Too Many Requests: Rate limit reached for requests, url: http://127.0.0.1:45803/v1/responses"
{ echo "$codex_start"
  echo "{\"type\":\"error\",\"message\":\"Reconnecting... 1/1 ($too_many)\"}"
  echo "{\"type\":\"error\",\"message\":\"$too_many\"}"
  echo "{\"type\":\"turn.failed\",\"error\":{\"message\":\"$too_many\"}}"
} >"$work/too-many.jsonl"
set_harness codex "$work/too-many.jsonl" "" 1
run_chain run worker.yaml --format json
expect_eq "codex rate-limited: exit code" "$rc" 0
expect_eq "codex rate-limited: claude-code started" "$(ls "$work/calls" | grep -c '^claude\.')" 1
if [[ $rc == 0 ]]; then
  expect_eq "codex rate-limited: the reply" "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]')" \
    "claude-code did it."
  expect_eq "codex rate-limited: the candidates" "$(candidate_errors)" \
    "[('codex', False, 'nonzero', '$too_many'), ('claude-code', True, 'ok', None)]"
fi

printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-c"}' \
  '{"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login","session_id":"s-c","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0}}' \
  >"$work/claude-no-login.jsonl"
set_harness claude "$work/claude-no-login.jsonl" "" 1
run_chain run worker.yaml --format json
expect_eq "both failed: exit code" "$rc" 2
if [[ -s $work/out ]]; then
  expect_eq "both failed: the run's error" "$(json_value "$work/out" 'doc["error"]["message"].splitlines()[0]')" \
    "run failed: provider error (respond): no tavrin fallback candidate could run the turn; all 2 candidate(s) failed to start (codex [rate-limit], claude-code [auth])"
  expect_eq "both failed: the candidates" "$(candidate_errors)" \
    "[('codex', False, 'nonzero', '$too_many'), ('claude-code', False, 'nonzero', 'Not logged in · Please run /login')]"
else
  fail "both failed: no failure report" "$err"
fi
rm -f "$work"/codex.{stdout,stderr,exit} "$work"/claude.{stdout,stderr,exit}

# A harness that failed for a known cause says why in its own words: under
# the failed turn, which names it, one line a candidate; in `quorvel watch`;
# and in the report's error and candidates. The summary of a chain that ran
# nothing stays as it is, the words after it.
printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-q"}' \
  '{"type":"result","subtype":"error_during_execution","is_error":true,"duration_ms":5,"num_turns":1,"usage":{"input_tokens":0,"output_tokens":0},"error":{"message":"Missing API key for OpenAI-compatible auth. Set settings.security.auth.apiKey, or set the '"'"'OPENAI_API_KEY'"'"' environment variable."}}' \
  >"$work/qwen-no-key.jsonl"
printf '%s\n' '{"type":"system","subtype":"init","session_id":"s-c"}' \
  '{"type":"result","subtype":"success","is_error":true,"duration_ms":5,"num_turns":1,"result":"Not logged in · Please run /login","session_id":"s-c","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0}}' \
  >"$work/claude-logged-out.jsonl"
# harness id|fake|standard output|standard error|the harness's words
auth_rows=(
  "qwen|qwen|$work/qwen-no-key.jsonl|Ripgrep not available. Falling back to built-in grep.|Missing API key for OpenAI-compatible auth. Set settings.security.auth.apiKey, or set the 'OPENAI_API_KEY' environment variable."
  "claude-code|claude|$work/claude-logged-out.jsonl||Not logged in · Please run /login"
  "crush|crush||Error: 401 Unauthorized: missing API key|Error: 401 Unauthorized: missing API key"
)
for row in "${auth_rows[@]}"; do
  IFS='|' read -r id name stdout stderr said <<<"$row"
  summary="no tavrin fallback candidate could run the turn; all 1 candidate(s) failed to start ($id [auth])"
  set_harness "$name" "$stdout" "$stderr" 1

  run_quorvel "$id" run worker.yaml
  expect_eq "$id without its key: exit code" "$rc" 2
  expect_eq "$id without its key: started once" "$(ls "$work/calls" | grep -c "^$name\.")" 1
  expect_eq "$id without its key: under the turn" "$(sed -n '/turn 1 · worker/,$p' "$work/out" | sed -n 3,5p)" \
    "$(printf '  failed in %s · %s\n  provider error (respond): %s\n  %s said: %s' \
      "$(grep -o 'failed in [0-9a-z]*' "$work/out" | cut -d' ' -f3)" "$id" "$summary" "$id" "$said")"
  rc=0
  (cd "$work" && quorvel_env timeout 60 "$QUORVEL" watch) >"$work/watched" 2>&1 </dev/null || rc=$?
  expect_eq "$id without its key: the watch's exit code" "$rc" 2
  grep -qxF "  $id said: $said" "$work/watched" || fail "$id without its key: the watch" "$(cat "$work/watched")"

  run_quorvel "$id" run worker.yaml --format json
  if [[ -s $work/out ]]; then
    expect_eq "$id without its key: the run's error" \
      "$(json_value "$work/out" '(doc["error"]["kind"], doc["error"]["message"])')" \
      "$(python3 -c 'import sys; print((sys.argv[1], sys.argv[2]))' auth \
        "run failed: provider error (respond): $summary"$'\n'"$id said: $said")"
    expect_eq "$id without its key: the candidate" "$(candidate_errors)" \
      "$(python3 -c 'import sys; print([(sys.argv[1], False, "nonzero", sys.argv[2])])' "$id" "$said")"
  else
    fail "$id without its key: no failure report" "$err"
  fi
  rm -f "$work/$name".{stdout,stderr,exit}
done

# What a harness says may be hostile, and quorvel repeats it everywhere: a
# key the run handed over, echoed back as the real claude-code and codex
# echo a server's "Incorrect API key provided: …", and a debug dump's bearer
# token, are masked on the console, in the watch, the journal, the report
# and an `-o` file, whether the key came from tavrin.toml or the
# environment; a model name stays readable.
key=sk-proj-handed0123456789abcdef
cat >"$work/bin/codex" <<'FAKE'
#!/bin/sh
cat >/dev/null
printf '{"type":"error","message":"unexpected status 401 Unauthorized: Incorrect API key provided: %s (model %s)"}\n' \
  "$OPENAI_API_KEY" "$OPENAI_MODEL"
printf '> Authorization: Bearer %s\n' "$OPENAI_API_KEY" >&2
exit 1
FAKE
chmod +x "$work/bin/codex"
said="codex said: unexpected status 401 Unauthorized: Incorrect API key provided: [masked] (model gpt-5-codex-mini)"
# name|tavrin.toml
key_rows=(
  "a key from tavrin.toml's env table|[harness.codex.env]\nOPENAI_API_KEY = \"$key\"\nOPENAI_MODEL = \"gpt-5-codex-mini\""
  "a key from the environment|"
)
for row in "${key_rows[@]}"; do
  IFS='|' read -r name toml <<<"$row"
  rm -rf "$work/journal" "$work/report.json" "$work/watched"
  if [[ -n $toml ]]; then
    printf "$toml\n" >"$work/tavrin.toml"
  else
    export OPENAI_API_KEY=$key OPENAI_MODEL=gpt-5-codex-mini
  fi
  run_quorvel codex run worker.yaml
  expect_eq "$name: exit code" "$rc" 2
  grep -qxF "  $said" "$work/out" || fail "$name: the words under the turn" "$(cat "$work/out")"
  (cd "$work" && quorvel_env timeout 60 "$QUORVEL" watch) >"$work/watched" 2>&1 </dev/null
  grep -qxF "  $said" "$work/watched" || fail "$name: the words in the watch" "$(cat "$work/watched")"
  run_quorvel codex run worker.yaml --format json -o report.json
  [[ -s $work/report.json ]] && expect_eq "$name: the candidate" \
    "$(json_value "$work/report.json" '[c.get("error") for a in doc["telemetry"]["attribution"] for c in a["candidates"]]')" \
    "['unexpected status 401 Unauthorized: Incorrect API key provided: [masked] (model gpt-5-codex-mini)']"
  leaked=$(grep -rlF -- "$key" "$work/out" "$work/err" "$work/watched" "$work/journal" "$work/report.json" 2>/dev/null)
  [[ -z $leaked ]] || fail "$name: the key came back out" "$leaked"
  rm -f "$work/tavrin.toml"
  unset OPENAI_API_KEY OPENAI_MODEL
done
fake codex

# A harness killed by a signal is said to be, not given as an exit code.
cat >"$work/codex.stdout" <<'OUT'
{"type":"thread.started","thread_id":"t-1"}
OUT
printf '#!/bin/sh\ncat "%s/codex.stdout"; kill -KILL $$\n' "$work" >"$work/bin/codex"
run_quorvel codex run worker.yaml
expect_eq "killed by SIGKILL: exit code" "$rc" 2
grep -qxF "  provider error (respond): harness \`codex\` was killed by signal 9 (SIGKILL) having done nothing" "$work/out" \
  || fail "killed by SIGKILL: under the turn" "$(cat "$work/out")"
fake codex
rm -f "$work"/codex.{stdout,stderr,exit}

# With a `command` supervisor, the worker's turn is lost to it, cause and
# harness named; one that answers "try again" each time gets the lost turns
# up to the turn cap, and the run ends with the harness's words.
cat >"$work/again.sh" <<'JUDGE'
#!/bin/sh
IFS= read -r req
n=$(( $(ls calls | grep -c '^supervisor\.') + 1 ))
printf '%s\n' "$req" >"calls/supervisor.$n"
echo '{"completion":false,"message":"please try again"}'
JUDGE
chmod +x "$work/again.sh"
cat >"$work/lost.yaml" <<'YAML'
task: create hello.txt
user:
  persona: a lead
  max_turns: 2
provider:
  kind: split
  skill:
    kind: tavrin
  judges:
    - kind: command
      command: ["./again.sh"]
YAML
set_harness codex "" "Error loading config.toml: unclosed array" 1
run_quorvel codex run lost.yaml --format json
expect_eq "lost turn: exit code" "$rc" 2
expect_eq "lost turn: the supervisor was told" \
  "$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["turn"])' "$work/calls/supervisor.1" 2>&1)" \
  "{'outcome': 'lost', 'cause': 'nonzero', 'harness': 'codex'}"
expect_eq "lost turn: the supervisor was asked once" "$(ls "$work/calls" | grep -c '^supervisor\.')" 1
if [[ -s $work/out ]]; then
  expect_eq "lost turn: the run's error" "$(json_value "$work/out" 'doc["error"]["message"]')" \
    "run failed: provider error (respond): $nothing: Error loading config.toml: unclosed array"
  expect_eq "lost turn: each candidate's error" "$(candidate_errors)" \
    "[('codex', True, 'nonzero', '$nothing: Error loading config.toml: unclosed array'), ('codex', True, 'nonzero', '$nothing: Error loading config.toml: unclosed array')]"
fi
rm -f "$work"/codex.{stdout,stderr,exit}

# One line of a megabyte on standard error, under a supervisor that hands
# each failed turn back as lost: every turn adds a few hundred bytes to the
# console, the report and the journal, not the megabyte.
head -c 1000000 /dev/zero | tr '\0' E | sed 's/^/Error: /' >"$work/codex.stderr"
echo 1 >"$work/codex.exit"
sed 's/max_turns: 2/max_turns: 4/' "$work/lost.yaml" >"$work/lost4.yaml"
rm -rf "$work/journal" "$work/report.json"
run_quorvel codex run lost4.yaml
expect_eq "a megabyte line: exit code" "$rc" 2
expect_eq "a megabyte line: lost turns" "$(ls "$work/calls" | grep -c '^codex\.')" 4
mv "$work/out" "$work/console"
run_quorvel codex run lost4.yaml --format json -o report.json
for file in console err report.json journal; do
  size=$(du -sb "$work/$file" | cut -f1)
  ((size < 65536)) || fail "a megabyte line: $file holds $size bytes" "$(head -c 2000 "$work/$file" 2>/dev/null)"
done
rm -f "$work"/codex.{stdout,stderr,exit} "$work/lost4.yaml"

# A `tavrin` judge whose claude-code exits at once with an error: the judge
# fails naming it, without being asked again for an answer that parses.
cat >"$work/agent.sh" <<'AGENT'
#!/bin/sh
IFS= read -r req
echo '{"message":"created hello.txt"}'
AGENT
chmod +x "$work/agent.sh"
cat >"$work/judged.yaml" <<'YAML'
task: create hello.txt
user:
  persona: a lead
provider:
  kind: split
  skill:
    kind: command
    command: ["./agent.sh"]
  judges:
    - kind: tavrin
YAML
set_harness claude "" "Error: invalid option '--tools'" 1
run_quorvel claude-code run judged.yaml --format json
claude_nothing="harness \`claude-code\` exited with code 1 having done nothing"
expect_eq "judge: exit code" "$rc" 2
expect_eq "judge: claude was asked once" "$(ls "$work/calls" | grep -c '^claude\.')" 1
expect_eq "judge: no re-asking" "$(grep -c 'did not parse' <<<"$err")" 0
if [[ -s $work/out ]]; then
  expect_eq "judge: the run's error" "$(json_value "$work/out" '(doc["error"]["kind"], doc["error"]["message"])')" \
    "('other', \"run failed: provider error (supervisor): $claude_nothing: Error: invalid option '--tools'\")"
  expect_eq "judge: the candidate's error" "$(candidate_errors)" \
    "[('claude-code', True, 'nonzero', \"$claude_nothing: Error: invalid option '--tools'\")]"
fi

# The judges' read-only claude-code: bypassPermissions with read-only tools
# alone, told it runs in a sandbox, so that it runs as root too; a user's
# own IS_SANDBOX in its harness table wins, and then, as root, its refusal
# is the judge's failure.
printf '%s\n' '{"type":"result","subtype":"success","is_error":false,"result":"{\"completion\": true, \"reason\": \"hello.txt is there\"}","session_id":"s-1","usage":{"input_tokens":5,"output_tokens":3}}' \
  >"$work/judge-answer.json"
set_harness claude "$work/judge-answer.json" "" 0
run_quorvel claude-code run judged.yaml --format json
expect_eq "read-only claude: exit code" "$rc" 0
expect_eq "read-only claude: its mode and tools" \
  "$(grep -A7 -x -- --permission-mode "$work/calls/claude.1" | head -8 | paste -sd ' ')" \
  "--permission-mode bypassPermissions --tools Read Grep Glob WebFetch WebSearch"
expect_eq "read-only claude: its environment" "$(grep '^IS_SANDBOX=' "$work/calls/claude.1")" "IS_SANDBOX=1"

printf '[harness.claude-code.env]\nIS_SANDBOX = "0"\n' >"$work/tavrin.toml"
run_quorvel claude-code run judged.yaml --format json
rm "$work/tavrin.toml"
expect_eq "the user's IS_SANDBOX: its environment" "$(grep '^IS_SANDBOX=' "$work/calls/claude.1")" "IS_SANDBOX=0"
if [[ $(id -u) == 0 ]]; then
  expect_eq "the user's IS_SANDBOX, as root: exit code" "$rc" 2
  [[ -s $work/out ]] && expect_eq "the user's IS_SANDBOX, as root: the run's error" \
    "$(json_value "$work/out" 'doc["error"]["message"]')" \
    "run failed: provider error (supervisor): $claude_nothing: --dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons"
else
  echo "NOTE: not root, so claude-code's refusal to root was not tried"
  expect_eq "the user's IS_SANDBOX: exit code" "$rc" 0
fi

# `bypass` opens every tool: whether root may run it is the user's call.
printf 'mode = "bypass"\n' >"$work/tavrin.toml"
set_harness claude "$fixtures/claude_code.jsonl" "" 0
run_quorvel claude-code run worker.yaml --format json
rm "$work/tavrin.toml"
expect_eq "bypass: no IS_SANDBOX of ours" "$(grep '^IS_SANDBOX=' "$work/calls/claude.1")" "IS_SANDBOX=unset"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
