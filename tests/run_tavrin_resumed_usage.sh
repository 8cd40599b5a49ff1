#!/usr/bin/env bash
# `quorvel run` with an in-process `tavrin` worker whose harness session is
# resumed turn after turn: fake `codex` and `claude` programs on PATH print
# their real output of one session over three turns, where codex counts the
# thread's tokens so far and claude the session's cost so far. A `command`
# judge sends the worker back twice. The report, its text summary and a
# watch of the run show what each turn itself used.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib/checks.sh"

fixtures=$(cd "$(dirname "$0")/../harness_core/tests/fixtures/output/resumed" && pwd)
mkdir -p "$work/bin" "$work/calls" "$work/user-config/tavrin"

# fake NAME FOLDER: on its Nth run, NAME logs its arguments to calls/NAME.N
# and prints turn N of the session in FOLDER.
fake() {
  local name=$1 folder=$2
  cat >"$work/bin/$name" <<FAKE
#!/bin/sh
n=\$(ls "$work/calls" | grep -c "^$name\\.") ; n=\$((n + 1))
printf '%s\n' "\$@" > "$work/calls/$name.\$n"
cat "$fixtures/$folder/turn-\$n.stdout"
FAKE
  chmod +x "$work/bin/$name"
}
fake codex codex
fake claude claude

# The judge sends the worker back after its first two turns.
cat >"$work/judge.sh" <<JUDGE
#!/bin/sh
IFS= read -r req
echo . >> "$work/judged"
if [ \$(wc -l < "$work/judged") -lt 3 ]; then
  echo '{"completion":false,"message":"Add another line to hello.txt."}'
else
  echo '{"completion":true,"reason":"hello.txt is done"}'
fi
JUDGE
chmod +x "$work/judge.sh"

cat >"$work/quorvel.yaml" <<'YAML'
task: create hello.txt
user:
  persona: a careful lead
  max_turns: 5
provider:
  kind: split
  skill:
    kind: tavrin
  judges:
    - kind: command
      command: ["./judge.sh"]
YAML

# run_with HARNESS: a fresh run of the worker on HARNESS; the report in
# $work/out, then a watch of the run's journal in $work/watched.
run_with() {
  printf 'harnesses = ["%s"]\n' "$1" >"$work/user-config/tavrin/config.toml"
  rm -rf "$work"/calls/* "$work/state" "$work/judged" "$work/journal"
  rc=0
  (cd "$work" && env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG -u TAVRIN_HARNESSES \
    -u TAVRIN_ALL -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX -u TAVRIN_BIN_CLAUDE_CODE -u XDG_STATE_HOME \
    PATH="$work/bin:$PATH" LOCALAPPDATA="$work/state" APPDATA="$work/user-config" QUORVEL_WATCH_DIR="$work/journal" \
    "$QUORVEL" run --format json) >"$work/out" 2>"$work/err" </dev/null || rc=$?
  QUORVEL_WATCH_DIR="$work/journal" "$QUORVEL" watch >"$work/watched" 2>&1 </dev/null
}

# The worker's turns: what each used, as the report's telemetry has it.
turn_usage() {
  json_value "$work/out" '[(a["turn_index"], [tuple(c["usage"].get(k) for k in ("input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "cost_usd")) for c in a["candidates"]]) for a in doc["telemetry"]["attribution"] if a["role"] == "agent"]'
}

total_usage() {
  json_value "$work/out" 'tuple(doc["usage"].get(k) for k in ("input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "cost_usd"))'
}

usage_line() {
  grep '^Usage: ' "$work/watched"
}

# codex prints the thread's tokens so far: 4068, 6102 and 10170 input
# tokens over turns of two, one and two model calls.
run_with codex
expect_eq "codex: exit code" "$rc" 0
expect_eq "codex: standard error" "$(cat "$work/err")" ""
expect_eq "codex: the later turns resume the thread" \
  "$(for n in 1 2 3; do grep -c '^01a27555-1029-73e2-b6c2-21b40a24eeb3$' "$work/calls/codex.$n"; done | paste -sd ' ')" "0 1 1"
if [[ $rc == 0 ]]; then
  expect_eq "codex: each turn's usage" "$(turn_usage)" \
    "[(1, [(4068, 112, 1600, 0, None)]), (2, [(2034, 56, 800, 0, None)]), (3, [(4068, 112, 1600, 0, None)])]"
  expect_eq "codex: the run's usage" "$(total_usage)" "(10170, 280, 4000, 0, None)"
fi
expect_eq "codex: the summary's usage" "$(usage_line)" "Usage: input=10170 output=280 cache_read=4000 cache_write=0"

# claude prints each turn's own tokens but the session's cost so far.
run_with claude-code
expect_eq "claude-code: exit code" "$rc" 0
expect_eq "claude-code: standard error" "$(cat "$work/err")" ""
if [[ $rc == 0 ]]; then
  expect_eq "claude-code: each turn's tokens" \
    "$(json_value "$work/out" '[c["usage"]["input_tokens"] for a in doc["telemetry"]["attribution"] if a["role"] == "agent" for c in a["candidates"]]')" \
    "[2468, 1234, 2468]"
  expect_eq "claude-code: each turn's cost" \
    "$(json_value "$work/out" '[round(c["usage"]["cost_usd"], 9) for a in doc["telemetry"]["attribution"] if a["role"] == "agent" for c in a["candidates"]]')" \
    "[0.013632, 0.006816, 0.013632]"
  expect_eq "claude-code: the run's cost" "$(json_value "$work/out" 'round(doc["usage"]["cost_usd"], 9)')" "0.03408"
fi
expect_eq "claude-code: the summary's usage" "$(usage_line)" \
  "Usage: input=6170 output=280 cache_read=4000 cache_write=600 cost=\$0.0341"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
