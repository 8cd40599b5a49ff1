#!/usr/bin/env bash
# `quorvel watch` against journals written by this script: the announcement
# document and the queue lines a run would publish. Checks what is printed
# in each format and the exit code.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
failures=0
export QUORVEL_WATCH_DIR=$work/journal
mkdir -p "$QUORVEL_WATCH_DIR"

fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}

# The stream name of a session: "s", the 64-bit FNV-1a hash of its bytes,
# and the session itself as the tail (the sessions used here need no
# replacement and are short).
stream_of() {
  local text=$1 hash=-3750763034362895579 i byte # 0xcbf29ce484222325
  local LC_ALL=C
  for ((i = 0; i < ${#text}; i++)); do
    printf -v byte '%d' "'${text:i:1}"
    hash=$(((hash ^ byte) * 1099511628211))
  done
  printf 's%016x-%s' "$hash" "$text"
}

# announce SESSION QUEUE-SUFFIX: writes the announcement and prints the
# queue's log path.
announce() {
  local session=$1 stream
  stream=$(stream_of "$session")
  local queue="$stream-r1-1-$2"
  printf '{"session":"%s","queue":"%s"}' "$session" "$queue" >"$QUORVEL_WATCH_DIR/$stream.json"
  echo "$QUORVEL_WATCH_DIR/$queue.jsonl"
}

report='{"schema_version":14,"transcript":{"messages":[{"role":"assistant","content":"done"}]}}'
opened='{"type":"turn_opened","turn":1,"role":"assistant","instruction":"fix the build"}'
message='{"type":"message","turn":1,"role":"assistant","text":"fixed it"}'
closed='{"type":"turn_closed","turn":1,"role":"assistant","started_at":"2025-01-01T00:00:00.000Z","finished_at":"2025-01-01T00:00:02.000Z"}'
unknown='{"type":"tool","turn":1}'
result_1='{"type":"result","exit_code":1,"elapsed_ms":2000,"completed":false,"hit_max_turns":true,"max_turns":1,"evals":[{"kind":"boolean","criterion":"builds","passed":false,"reason":"no"}],"report":'$report'}'
result_300='{"type":"result","exit_code":300,"elapsed_ms":1,"completed":true,"hit_max_turns":false,"max_turns":1,"report":'$report'}'
failure='{"type":"failure","schema_version":14,"error":{"message":"the provider fell over"}}'
no_report='{"type":"result","exit_code":0,"elapsed_ms":1,"completed":true,"hit_max_turns":false,"max_turns":1}'

# watch NAME CODE STDOUT-FILE STDERR-TEXT -- ARGS...: runs a watch that
# must end by itself; STDOUT-FILE holds the exact expected output.
watch() {
  local name=$1 code=$2 want_out=$3 want_err=$4
  shift 5
  local rc=0
  timeout 120 "$QUORVEL" watch "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
  [[ $rc == "$code" ]] || fail "$name: exit code $rc, expected $code"
  cmp -s "$work/out" "$want_out" || fail "$name: stdout differs: $(head -c 600 "$work/out")"
  if [[ -z $want_err ]]; then
    [[ ! -s $work/err ]] || fail "$name: stderr not empty: $(head -c 400 "$work/err")"
  else
    grep -qF -- "$want_err" "$work/err" || fail "$name: stderr lacks [$want_err]: $(head -c 400 "$work/err")"
  fi
}

# A finished run replayed in both formats; records after the result are
# never shown.
log=$(announce quorvel 0)
printf '%s\n' "$opened" "$message" "$unknown" "$closed" "$result_1" "$opened" >"$log"
turn_1='── turn 1 · worker ─────────────────────────────────────────────'
printf '%s\n' "$turn_1" "task: fix the build" "  done in 2s · fixed it" \
  '── done: incomplete after 1 turn (2s) ──────────────────────────' \
  "Status: incomplete — hit the turn cap (1)" "Usage: none reported" "Eval: [FAIL] builds — no" >"$work/text.want"
printf '%s\n' "$opened" "$message" "$unknown" "$closed" "$result_1" >"$work/json.want"
watch "result, text" 1 "$work/text.want" "" --
watch "result, json" 1 "$work/json.want" "" -- --format json
watch "named session" 1 "$work/json.want" "" -- quorvel --format json

# A failure record ends the watch with 2; an exit code beyond a status
# gives 1.
log=$(announce failing 0)
printf '%s\n' "$opened" "$failure" >"$log"
printf '%s\n' "$turn_1" "task: fix the build" '── failed: the provider fell over ──────────────────────────────' \
  >"$work/failure.want"
watch "failure, text" 2 "$work/failure.want" "" -- failing
printf '%s\n' "$opened" "$failure" >"$work/failure-json.want"
watch "failure, json" 2 "$work/failure-json.want" "" -- failing --format json

log=$(announce big 0)
printf '%s\n' "$result_300" >"$log"
printf '%s\n' "$result_300" >"$work/big.want"
watch "exit code beyond a status" 1 "$work/big.want" "" -- big --format json

# Records that cannot be read end the watch with an error, in both formats.
log=$(announce broken 0)
printf '%s\n' "$no_report" >"$log"
: >"$work/empty.want"
watch "result without report" 2 "$work/empty.want" \
  "quorvel: config error: the watch stream's result is unreadable: missing field \`report\`" -- broken --format json
log=$(announce garbled 0)
printf '%s\n' '{"type":"message"} tail' >"$log"
watch "line that is not JSON" 2 "$work/empty.want" \
  "quorvel: config error: the watch stream is unreadable: trailing characters at line 1 column 20" -- garbled
announce misnamed 0 >/dev/null
printf '{"session":"misnamed","queue":"../x"}' >"$QUORVEL_WATCH_DIR/$(stream_of misnamed).json"
watch "announcement of no queue" 2 "$work/empty.want" \
  "quorvel: config error: the watch stream names no queue: \"../x\" is not a queue name" -- misnamed
watch "session that cannot be named" 2 "$work/empty.want" \
  "quorvel: config error: cannot name the watch stream: " -- "my cursor"

# A session that never appears: the watch waits until it is interrupted.
rc=0
timeout 2 "$QUORVEL" watch nobody >"$work/out" 2>"$work/err" </dev/null || rc=$?
[[ $rc == 124 ]] || fail "never announced: exit code $rc, expected the time-out's 124"
[[ ! -s $work/out && ! -s $work/err ]] || fail "never announced: printed something"

# A watch started before the run: it waits for the announcement, then
# follows the queue as the run appends to it.
"$QUORVEL" watch early --format json >"$work/early.out" 2>"$work/early.err" </dev/null &
early=$!
sleep 0.5
log=$(announce early 0)
printf '%s\n' "$opened" >>"$log"
printf '%s\n' "$message" >>"$log"
printf '%s\n' "$result_1" >>"$log"
rc=0
wait "$early" || rc=$?
[[ $rc == 1 ]] || fail "watch before the run: exit code $rc, expected 1"
printf '%s\n' "$opened" "$message" "$result_1" >"$work/early.want"
cmp -s "$work/early.out" "$work/early.want" || fail "watch before the run: stdout $(head -c 600 "$work/early.out")"

# A newer run of the session ends the watch of the older one.
log=$(announce twice 0)
printf '%s\n' "$opened" >"$log"
"$QUORVEL" watch twice --format json >"$work/twice.out" 2>"$work/twice.err" </dev/null &
older=$!
for ((i = 0; i < 600; i++)); do
  [[ -s $work/twice.out ]] && break
  sleep 0.1
done
announce twice 1 >/dev/null
rm -f "$log"
rc=0
wait "$older" || rc=$?
[[ $rc == 2 ]] || fail "newer run: exit code $rc, expected 2"
grep -qF 'a newer run of session `twice` started before the one being watched finished; run `quorvel watch twice` again to follow it' \
  "$work/twice.err" || fail "newer run: stderr $(head -c 400 "$work/twice.err")"

if ((failures)); then
  echo "$failures watch check(s) failed"
  exit 1
fi
echo "watch: all checks passed"
