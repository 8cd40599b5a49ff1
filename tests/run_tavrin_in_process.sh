#!/usr/bin/env bash
# `quorvel run` with a `tavrin` worker that names no program: its turns run
# in this process through the harness runner, against fake `codex` and
# `claude` programs on PATH that log their arguments and print output
# shaped like the real programs'. The judge is a `command` provider.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal
. "$(dirname "$0")/lib/checks.sh"

mkdir -p "$work/bin" "$work/calls" "$work/user-config/tavrin"

fixtures=$(cd "$(dirname "$0")/../harness_core/tests/fixtures/output" && pwd)

# Each fake logs its arguments (one a line) to calls/NAME.N and prints its
# fixture, unless a file of the work directory asks otherwise: NAME.fail
# makes it fail as a rate-limited account does, NAME.badkey holds what it
# prints before it fails as with a rejected key, NAME.hang makes it start a
# long-lived child of its own and wait for it.
fake() {
  local name=$1 fixture=$2
  cat >"$work/bin/$name" <<FAKE
#!/bin/sh
n=\$(ls "$work/calls" | grep -c "^$name\\.") ; n=\$((n + 1))
printf '%s\n' "\$@" > "$work/calls/$name.\$n"
if [ -f "$work/$name.hang" ]; then
  echo \$\$ > "$work/$name.pid"
  sleep 300 &
  echo \$! > "$work/$name.child"
  wait
fi
if [ -f "$work/$name.fail" ]; then
  echo 'stream error: 429 Too Many Requests: rate limit reached' >&2
  exit 1
fi
if [ -f "$work/$name.badkey" ]; then
  cat "$work/$name.badkey"
  exit 1
fi
cat "$fixtures/$fixture"
FAKE
  chmod +x "$work/bin/$name"
}

fake codex codex.jsonl
fake claude claude_code.jsonl

# The harness runner's own configuration: codex first, claude-code after
# it in the fallback chain.
printf 'harnesses = ["codex", "claude-code"]\n' >"$work/user-config/tavrin/config.toml"

split_with_done_judge "$work"

quorvel_env() {
  env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG -u TAVRIN_HARNESSES -u TAVRIN_ALL \
    -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX -u TAVRIN_BIN_CLAUDE_CODE -u TAVRIN_TIMEOUT -u XDG_STATE_HOME \
    PATH="$work/bin:$PATH" LOCALAPPDATA="$work/state" APPDATA="$work/user-config" "$@"
}

# run_quorvel ARGS...: a fresh run (no history, sessions or calls left from
# an earlier one); sets rc and err, the report in $work/out.
run_quorvel() {
  rm -rf "$work"/calls/* "$work/state"
  rc=0
  (cd "$work" && quorvel_env "$QUORVEL" "$@") >"$work/out" 2>"$work/err" </dev/null || rc=$?
  err=$(cat "$work/err")
}

args_of() {
  paste -sd '|' "$work/calls/$1"
}

# The run lines of the harness runner's history, by harness.
history_runs() {
  cat "$work"/state/tavrin/history/*/*.jsonl 2>/dev/null |
    python3 -c 'import json, sys; print([l["harness"] for l in map(json.loads, sys.stdin) if l.get("type") == "run"])'
}

reply() {
  json_value "$work/out" '[(m["content"], [e.get("name") for e in m.get("events", [])]) for m in doc["transcript"]["messages"][1:]]'
}

attribution() {
  json_value "$work/out" '[(c["harness_id"], c["ran"], c.get("failure_kind")) for a in doc["telemetry"]["attribution"] for c in a["candidates"]]'
}

# A user's own hooks file in the project: no in-process turn may leave it
# changed.
mkdir -p "$work/.codex"
printf '{ "hooks": {"Stop": []},\n  "mine": 1 }\n' >"$work/.codex/hooks.json"
hooks_before=$(cat "$work/.codex/hooks.json")

# codex, first in the chain, answers the worker's turn.
run_quorvel run --format json
expect_eq "codex run: exit code" "$rc" 0
expect_eq "codex run: standard error" "$err" ""
expect_eq "codex run: codex arguments" "$(args_of codex.1)" "exec|--json|create hello.txt"
[[ ! -e $work/calls/claude.1 ]] || fail "codex run: claude ran too" "$(args_of claude.1)"
if [[ $rc == 0 ]]; then
  expect_eq "codex run: reply and events" "$(reply)" "[('All tests pass.', ['command_execution'])]"
  expect_eq "codex run: usage" "$(json_value "$work/out" '(doc["usage"]["input_tokens"], doc["usage"]["output_tokens"])')" "(2400, 90)"
  expect_eq "codex run: attribution" "$(attribution)" "[('codex', True, None)]"
fi
expect_eq "codex run: history" "$(history_runs)" "['codex']"

# A rate-limited codex falls through to claude-code, the next in the chain.
touch "$work/codex.fail"
run_quorvel run --format json
rm "$work/codex.fail"
expect_eq "fallback: exit code" "$rc" 0
expect_eq "fallback: claude arguments" "$(args_of claude.1)" \
  "-p|create hello.txt|--permission-mode|dontAsk|--append-system-prompt||--output-format|stream-json|--verbose"
expect_eq "fallback: the session moves to the harness that ran" "$err" \
  "tavrin: warning: session \`quorvel-skill\` was bound to \`codex\`, but \`claude-code\` ran this turn, so the handle now continues on \`claude-code\` (a native session token is not portable between identities)"
if [[ $rc == 0 ]]; then
  expect_eq "fallback: reply and events" "$(reply)" "[('The build fails in the test target.', ['Read', None, 'Bash', None])]"
  expect_eq "fallback: attribution" "$(attribution)" "[('codex', False, 'rate_limit'), ('claude-code', True, None)]"
fi
expect_eq "fallback: history" "$(history_runs)" "['codex', 'claude-code']"

# Rejected keys: each harness shows a session id, then fails with `auth`,
# so the whole chain falls through. A supervisor that always answers
# "continue" gets the lost turns up to the turn cap and no further, and
# the warnings of the turns do not deny the ids that the report lists.
cp "$fixtures/captured/codex/badkey.stdout" "$work/codex.badkey"
cp "$fixtures/captured/claude/badkey-stream.stdout" "$work/claude.badkey"
cat >"$work/again.sh" <<'JUDGE'
#!/bin/sh
IFS= read -r req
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
run_quorvel run lost.yaml --format json
rm "$work/codex.badkey" "$work/claude.badkey"
expect_eq "lost turns: exit code" "$rc" 2
expect_eq "lost turns: harness runs" "$(ls "$work/calls" | sort | paste -sd ' ')" "claude.1 claude.2 codex.1 codex.2"
no_run="tavrin: warning: every harness fell through, so session \`quorvel-skill\` has no new turn to continue from (nothing was stored)"
expect_eq "lost turns: one warning a turn" "$(grep '^tavrin: ' "$work/err")" "$no_run"$'\n'"$no_run"
expect_eq "lost turns: the ids the harnesses showed" \
  "$(json_value "$work/out" '[(c["harness_id"], c["ran"], c.get("session_id")) for a in doc["telemetry"]["attribution"] for c in a["candidates"]]')" \
  "$(printf "[('codex', False, '%s'), ('claude-code', False, '%s'), ('codex', False, '%s'), ('claude-code', False, '%s')]" \
    01a27555-17ef-7cb1-8916-edb58d4b613b dabf5a05-e407-48ef-8a54-6fb2657be485 \
    01a27555-17ef-7cb1-8916-edb58d4b613b dabf5a05-e407-48ef-8a54-6fb2657be485)"
expect_eq "lost turns: the run's error" "$(json_value "$work/out" 'doc["error"]["kind"]')" "auth"

# A claude-code run against a model server that refused the connection
# exits 1 with the error and seven random UUIDs in its output, having done
# nothing: the turn fails with that error. A 401, 403 or 429 glued to a hex
# letter of an id (`0b429e1f`, `b401`, `a403`) is no status code, so the
# harness is not taken for one that refused the key or was rate-limited.
cp "$fixtures/claude_refused_hex_ids.jsonl" "$work/claude.badkey"
rm -rf "$work"/calls/* "$work/state"
rc=0
(cd "$work" && quorvel_env TAVRIN_HARNESSES=claude-code "$QUORVEL" run --format json) \
  >"$work/out" 2>"$work/err" </dev/null || rc=$?
rm "$work/claude.badkey"
expect_eq "refused, ids holding status codes: exit code" "$rc" 2
expect_eq "refused, ids holding status codes: attribution" "$(attribution)" "[('claude-code', True, None)]"
expect_eq "refused, ids holding status codes: the run's error" "$(json_value "$work/out" '(doc["error"]["kind"], doc["error"]["message"])')" \
  "('other', 'run failed: provider error (respond): harness \`claude-code\` exited with code 1 having done nothing: API Error: Connection error.')"
expect_eq "refused, ids holding status codes: no kind in the messages" \
  "$(grep -E 'auth|rate_limit' "$work/err")" ""

# A code is judged by its neighbours as the text reads once its JSON escapes
# are resolved, and a combining mark or a ZERO WIDTH NON-JOINER belongs to
# the word it stands in: after the Devanagari "की", the Thai "ที่" or the
# Persian "خ" with a ZWNJ it is glued to a word, after a full-width colon
# written as an escape it stands alone.
# name|the error line claude-code prints before it exits 1|attribution
zwnj=$(printf '\342\200\214')
code_rows=(
  "Devanagari|{\"type\":\"error\",\"message\":\"की403\"}|[('claude-code', True, None)]"
  "Thai|{\"type\":\"error\",\"message\":\"ที่403\"}|[('claude-code', True, None)]"
  "a Persian letter and a ZWNJ|{\"type\":\"error\",\"message\":\"word خ${zwnj}403\"}|[('claude-code', True, None)]"
  "an escaped full-width colon|{\"type\":\"error\",\"message\":\"\\u72b6\\u6001\\u7801\\uff1a403\"}|[('claude-code', False, 'auth')]"
)
for row in "${code_rows[@]}"; do
  IFS='|' read -r name line want <<<"$row"
  printf '%s\n' "$line" >"$work/claude.badkey"
  rm -rf "$work"/calls/* "$work/state"
  (cd "$work" && quorvel_env TAVRIN_HARNESSES=claude-code "$QUORVEL" run --format json) \
    >"$work/out" 2>"$work/err" </dev/null
  expect_eq "a code after $name: attribution" "$(attribution)" "$want"
done
rm "$work/claude.badkey"

# A streamed worker gets the same answer, its events read live.
sed -i 's/^    kind: tavrin$/&\n    stream: true/' "$work/quorvel.yaml"
run_quorvel run --format json
sed -i '/^    stream: true$/d' "$work/quorvel.yaml"
expect_eq "streamed: exit code" "$rc" 0
if [[ $rc == 0 ]]; then
  expect_eq "streamed: reply and events" "$(reply)" "[('All tests pass.', ['command_execution'])]"
fi

# cursor may stop on an approval prompt in tavrin's `default` mode, so the
# turn warns and gets a deadline. quorvel has none of the `tavrin` command's
# --mode, --timeout or --permit-prompts flags: the warning names the `mode`
# and `timeout` settings, whatever set them or left them unset, and leaves
# out the flag no setting stands for.
fake cursor-agent cursor.jsonl
approval_warning() {
  printf '%s' "tavrin: warning: \`mode = \"default\"\` may block on an interactive approval prompt for harness \`cursor\` headlessly; $1. Sync allow-rules, or set \`mode = \"bypass\"\` or \`\"read-only\"\` in tavrin.toml (or TAVRIN_MODE)."
}
# name|TAVRIN_TIMEOUT|the project's tavrin.toml|what the warning says of the deadline
deadline_rows=(
  "no timeout set|||applying a 120s approval-wait safety deadline (set \`timeout = 0\` in tavrin.toml or TAVRIN_TIMEOUT=0 to opt out)"
  "timeout 0|0||\`timeout = 0\` disables the deadline, so this approval wait is unbounded"
  "a timeout|30||relying on the \`timeout\` setting as the deadline backstop"
  "mode and timeout in tavrin.toml||mode = \"default\"\\ntimeout = 30|relying on the \`timeout\` setting as the deadline backstop"
)
for row in "${deadline_rows[@]}"; do
  IFS='|' read -r name timeout toml want <<<"$row"
  rm -rf "$work"/calls/* "$work/state" "$work/tavrin.toml"
  [[ -n $toml ]] && printf "$toml\n" >"$work/tavrin.toml"
  rc=0
  (cd "$work" && quorvel_env TAVRIN_HARNESSES=cursor ${timeout:+TAVRIN_TIMEOUT=$timeout} "$QUORVEL" run --format json) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  rm -f "$work/tavrin.toml"
  expect_eq "cursor, $name: exit code" "$rc" 0
  expect_eq "cursor, $name: the warning" "$(grep 'approval prompt' "$work/err")" "$(approval_warning "$want")"
  expect_eq "cursor, $name: no flag named" "$(grep -E -e '--(timeout|mode|permit-prompts)' "$work/err")" ""
done
# A streamed worker's turn runs live, with the same words.
sed -i 's/^    kind: tavrin$/&\n    stream: true/' "$work/quorvel.yaml"
rm -rf "$work"/calls/* "$work/state"
rc=0
(cd "$work" && quorvel_env TAVRIN_HARNESSES=cursor "$QUORVEL" run --format json) \
  >"$work/out" 2>"$work/err" </dev/null || rc=$?
sed -i '/^    stream: true$/d' "$work/quorvel.yaml"
expect_eq "cursor, streamed: exit code" "$rc" 0
expect_eq "cursor, streamed: the warning" "$(grep 'approval prompt' "$work/err")" \
  "$(approval_warning "applying a 120s approval-wait safety deadline (set \`timeout = 0\` in tavrin.toml or TAVRIN_TIMEOUT=0 to opt out)")"
rm "$work/bin/cursor-agent"

# Nor has quorvel the command's flags that choose harnesses, a session's
# store or the history folder, nor its --mode: what the runner refuses or
# warns of names the tavrin.toml settings (the user configuration selects
# codex and claude-code, in a chain). quorvel names every worker turn's
# session itself, so the texts speak of a named session, not of a flag.
failed="quorvel: run failed: provider error (respond): tavrin run failed: "
# name|environment|the project's tavrin.toml|quorvel's --session|the runner's lines of standard error
text_rows=(
  "no harness|TAVRIN_NO_CONFIG=1|||${failed}no harness selected: set \`harnesses = [\"<id>\"]\` or \`all = true\` in tavrin.toml (or TAVRIN_HARNESSES or TAVRIN_ALL; see \`tavrin list\`)"
  "a mode codex lacks|TAVRIN_MODE=edit|||${failed}harness \`codex\` does not support \`mode = \"edit\"\`. supported modes: read-only, plan, default, auto, bypass"
  "a session over two harnesses in parallel||run_mode = \"parallel\"||${failed}a named session needs exactly one harness in the parallel run mode (it belongs to one harness), but 2 were selected: codex, claude-code. Set \`run_mode = \"fallback\"\` in tavrin.toml (or TAVRIN_RUN_MODE) to bind a named session to a priority chain (it anchors to the first session-capable harness)."
  "a session over two models||models = [\"m1\", \"m2\"]||${failed}a multi-model run (more than one model in \`models\`) is incompatible with a named session (a named session is tied to one model, so it cannot fan out over several)"
  "no state folder, a session|LOCALAPPDATA= HOME=|||${failed}cannot resolve a session store directory (no platform state dir)"
  "no state folder, no session|LOCALAPPDATA= HOME=||a b|tavrin: warning: history is enabled but no history directory could be resolved (set \`history_dir\` in tavrin.toml, or TAVRIN_HISTORY_DIR); skipping history for this run"
)
# words_row ROW: runs the row and checks what the runner said.
words_row() {
  IFS='|' read -r name vars toml session want <<<"$1"
  rm -rf "$work"/calls/* "$work/state"
  [[ -n $toml ]] && printf '%s\n' "$toml" >"$work/tavrin.toml"
  read -ra vars <<<"$vars"
  rc=0
  (cd "$work" && quorvel_env "${vars[@]}" "$QUORVEL" run --format json ${session:+--session "$session"}) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  rm -f "$work/tavrin.toml"
  runner=$(grep -E '^tavrin: |tavrin run failed: ' "$work/err")
  expect_eq "$name: the runner's words" "$runner" "$want"
  expect_eq "$name: no flag of the command named" \
    "$(grep -oE -e '--(all|harness|session|session-dir|mode|run-mode|model|output-format|history-dir|stream)\b' <<<"$runner")" ""
}
for row in "${text_rows[@]}"; do
  words_row "$row"
done
# A streamed worker's turn, whose session name cannot be passed on (so the
# runner is given none), over two harnesses or two models at once.
stream_rows=(
  "a streamed turn over two harnesses in parallel||run_mode = \"parallel\"|a b|${failed}a streamed turn runs a single harness; select exactly one with \`harnesses\` in tavrin.toml (or TAVRIN_HARNESSES), or set \`run_mode = \"fallback\"\` (or TAVRIN_RUN_MODE) to stream the first candidate that runs (a multi-harness parallel stream would interleave unrelated event streams)"
  "a streamed turn over two models|TAVRIN_RUN_MODE=parallel|models = [\"m1\", \"m2\"]|a b|${failed}a multi-model run (more than one model in \`models\`) is incompatible with a streamed turn (streaming emits one incremental output; a parallel model fan-out produces several results at once. Set \`run_mode = \"fallback\"\` in tavrin.toml (or TAVRIN_RUN_MODE) to stream the first (harness, model) pair that runs)"
)
sed -i 's/^    kind: tavrin$/&\n    stream: true/' "$work/quorvel.yaml"
for row in "${stream_rows[@]}"; do
  words_row "$row"
done
sed -i '/^    stream: true$/d' "$work/quorvel.yaml"

# An interrupted run leaves no harness process behind, the harness's own
# children included.
touch "$work/codex.hang"
rm -rf "$work"/calls/* "$work/state" "$work/codex.child" "$work/codex.pid"
(cd "$work" && exec env -u TAVRIN_CONFIG PATH="$work/bin:$PATH" LOCALAPPDATA="$work/state" \
  APPDATA="$work/user-config" "$QUORVEL" run --format json >"$work/out" 2>"$work/err" </dev/null) &
quorvel_pid=$!
for _ in $(seq 600); do
  [[ -s $work/codex.child ]] && break
  sleep 0.05
done
if [[ ! -s $work/codex.child ]]; then
  fail "interrupt: codex never started" "$(cat "$work/err")"
  kill -KILL "$quorvel_pid" 2>/dev/null
fi
kill -INT "$quorvel_pid"
wait "$quorvel_pid"
rc=$?
rm "$work/codex.hang"
expect_eq "interrupt: exit status" "$rc" 130
# Both the harness and its own child are gone (or zombies nobody waits for).
for what in pid child; do
  pid=$(cat "$work/codex.$what" 2>/dev/null) || continue
  for _ in $(seq 100); do
    running "$pid" || break
    sleep 0.05
  done
  if running "$pid"; then
    fail "interrupt: the harness's $what outlived the run"
    kill -KILL "$pid"
  fi
done

expect_eq "project hooks file untouched" "$(cat "$work/.codex/hooks.json")" "$hooks_before"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
