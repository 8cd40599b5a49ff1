#!/usr/bin/env bash
# `quorvel run` with a `split` provider: a `command` worker and a panel of
# judges (two `command` judges, a stand-in `glisk` linter beside one, or a
# stand-in `tavrin` beside one), whose answers are joined into the report.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal
. "$(dirname "$0")/lib/checks.sh"

# script NAME BODY: writes an executable shell script into the work
# directory. In a command provider the request line is in $req once
# `read_request` ran.
script() {
  {
    echo '#!/bin/sh'
    echo 'read_request() { IFS= read -r req; }'
    printf '%s\n' "$2"
  } >"$work/$1"
  chmod +x "$work/$1"
}

run_quorvel() {
  rc=0
  (cd "$work" && "$QUORVEL" "$@") >"$work/out" 2>"$work/err" </dev/null || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# The worker writes a file at every turn.
script agent.sh '
read_request
echo "{\"message\":\"wrote hello.txt\",\"events\":[{\"kind\":\"tool_call\",\"name\":\"write\"}],\"usage\":{\"input_tokens\":10}}"'

# Judge a is content at once. Judge b asks for tests at its first decision
# and is content at its second.
script judge_a.sh '
read_request
case $req in
  "{\"op\":\"supervisor\""*) echo "{\"completion\":true,\"reason\":\"a is content\",\"usage\":{\"input_tokens\":1}}" ;;
  "{\"op\":\"judge\""*) case $req in
       *"\"kind\":\"numeric\""*) echo "{\"value\":7,\"reason\":\"neat\"}" ;;
       *) echo "{\"value\":true,\"reason\":\"fine\"}" ;;
     esac ;;
  "{\"op\":\"assess\""*) echo "{\"text\":\"A says ok\",\"usage\":{\"output_tokens\":2}}" ;;
esac'
script judge_b.sh '
read_request
case $req in
  "{\"op\":\"supervisor\""*)
    if [ -e b_asked ]; then
      echo "{\"completion\":true,\"reason\":\"b is content\"}"
    else
      touch b_asked
      echo "{\"completion\":false,\"message\":\"add a test\",\"reason\":\"untested\",\"usage\":{\"input_tokens\":1}}"
    fi ;;
  "{\"op\":\"judge\""*) case $req in
       *"\"kind\":\"numeric\""*) echo "{\"value\":4.5,\"reason\":\"cramped\"}" ;;
       *) echo "{\"value\":false,\"reason\":\"missing tests  \"}" ;;
     esac ;;
  "{\"op\":\"assess\""*) echo "{\"text\":\"B wants tests\"}" ;;
esac'

cat >"$work/panel.yaml" <<'EOF'
provider:
  kind: split
  skill:
    kind: command
    command: ["./agent.sh"]
  judges:
    - kind: command
      label: a
      command: ["./judge_a.sh"]
    - kind: command
      label: b
      command: ["./judge_b.sh"]
task: create hello.txt
user:
  persona: a careful lead
evals:
  - criterion: it is tested
    kind: boolean
  - criterion: how tidy
    kind: numeric
    scale: [1, 10]
assessment: what is left?
EOF

run_quorvel run panel.yaml --format json
expect_eq "two command judges: exit code" "$rc" 1
expect_eq "two command judges: standard error" "$err" ""
if [[ -s $work/out ]]; then
  report=$work/out
  expect_eq "two command judges: the worker gets b's section" \
    "$(json_value "$report" '[m["content"] for m in doc["transcript"]["messages"] if m["role"] == "user"]')" \
    "['create hello.txt', '## Judge \`b\` (command)\\n\\nadd a test']"
  expect_eq "two command judges: completion" "$(json_value "$report" 'doc["completion_reason"]')" \
    "[a] a is content; [b] b is content"
  expect_eq "two command judges: verdicts" \
    "$(json_value "$report" '[(v["verdict"]["value"], v["verdict"]["reason"]) for v in doc["verdicts"]]')" \
    "[(False, '[a] fine; [b] missing tests'), (4.5, '[a] neat; [b] cramped')]"
  expect_eq "two command judges: assessment" "$(json_value "$report" 'doc["assessment"]')" \
    "$(printf '## Judge `a` (command)\n\nA says ok\n\n## Judge `b` (command)\n\nB wants tests')"
  expect_eq "two command judges: decisions per turn" \
    "$(json_value "$report" '[(t["turn"], [(d["judge"], d["kind"], d["decision"], d["reason"]) for d in t["decisions"]]) for t in doc["judge_decisions"]]')" \
    "[(1, [('a', 'command', 'done', 'a is content'), ('b', 'command', 'continue', 'untested')]), (2, [('a', 'command', 'done', 'a is content'), ('b', 'command', 'done', 'b is content')])]"
  expect_eq "two command judges: processes name their judge" \
    "$(json_value "$report" '[(p["op"], p.get("judge")) for p in doc["processes"]][:4]')" \
    "[('respond', None), ('respond', None), ('supervisor', 'a'), ('supervisor', 'a')]"
  expect_eq "two command judges: usage" "$(json_value "$report" '(doc["usage"]["input_tokens"], doc["usage"]["output_tokens"])')" \
    "(23, 2)"
else
  fail "two command judges: no report" "stderr: $err"
fi

# A judge that fails fails the run, naming it; every judge's decision was
# still recorded.
rm -f "$work/b_asked"
script judge_b.sh '
read_request
echo "the model is down" >&2
exit 3'
run_quorvel run panel.yaml --format json
expect_eq "a failing judge: exit code" "$rc" 2
expect_eq "a failing judge: error line" "$err" \
  "quorvel: run failed: provider error (supervise[b]): [a] done: a is content; [b] failed: provider error (supervisor): provider exited with exit code: 3: the model is down"

# The linter judge: a stand-in `glisk` whose version is $GLISK_VERSION and
# whose lint results come from lint.<n> files (exit code, then the report),
# with lint_err on its standard error when that file exists.
script glisk.sh '
if [ "$1" = --version ]; then
  echo "glisk ${GLISK_VERSION:-0.4.3}"
  exit "${GLISK_VERSION_EXIT:-0}"
fi
printf "%s\n" "$@" >> lint_args.log
n=$(($(cat lint_count 2>/dev/null || echo 0) + 1))
echo $n > lint_count
{ read -r code; cat; } < "lint.$n"
if [ -e lint_err ]; then cat lint_err >&2; fi
if [ "$code" -le 1 ]; then echo "See full results with \`glisk history RUN$n\`" >&2; fi
exit "$code"'
script content.sh '
read_request
echo "{\"completion\":true,\"reason\":\"looks fine\"}"'

cat >"$work/linted.yaml" <<'EOF'
provider:
  kind: split
  skill:
    kind: command
    command: ["./agent.sh"]
  judges:
    - kind: glisk
      bin: ./glisk.sh
      args: ["--strict"]
    - kind: command
      command: ["./content.sh"]
task: create hello.txt
user:
  persona: a careful lead
EOF

# lint_results CODE REPORT [CODE REPORT...]: the linter's answers in order.
lint_results() {
  rm -f "$work"/lint.* "$work/lint_count" "$work/lint_args.log" "$work/lint_err"
  local n=1
  while (($#)); do
    printf '%s\n%s' "$1" "$2" >"$work/lint.$n"
    shift 2
    n=$((n + 1))
  done
}

lint_results 1 $'x.py:3 rule a fails\n1 of 12 rules fail\n' 0 $'all 12 rules pass\n\n'
run_quorvel run linted.yaml --format json
expect_eq "linter judge: exit code" "$rc" 0
if [[ -s $work/out ]]; then
  report=$work/out
  expect_eq "linter judge: the worker gets the linter's report" \
    "$(json_value "$report" '[m["content"] for m in doc["transcript"]["messages"] if m["role"] == "user"][1]')" \
    "$(printf '## Judge `glisk` (glisk)\n\nx.py:3 rule a fails\n1 of 12 rules fail')"
  expect_eq "linter judge: completion" "$(json_value "$report" 'doc["completion_reason"]')" \
    "[glisk] all 12 rules pass; [command] looks fine"
  expect_eq "linter judge: decision records" \
    "$(json_value "$report" '[(d["judge"], d["decision"], d["reason"], d.get("run_id"), d["labels"]) for t in doc["judge_decisions"] for d in t["decisions"] if d["kind"] == "glisk"]')" \
    "[('glisk', 'continue', '1 of 12 rules fail', 'RUN1', {'judge': 'glisk', 'session': 'quorvel', 'turn': '1'}), ('glisk', 'done', 'all 12 rules pass', 'RUN2', {'judge': 'glisk', 'session': 'quorvel', 'turn': '2'})]"
else
  fail "linter judge: no report" "stderr: $err"
fi
expect_eq "linter judge: command line" "$(sed -n '1p;10,16p' "$work/lint_args.log")" \
  "$(printf '%s\n' lint --label session=quorvel --label judge=glisk --label turn=1 --strict)"

lint_results 3 $'partial\n'
printf 'boom\n' >"$work/lint_err"
run_quorvel run linted.yaml --format json
expect_eq "linter exit 3: exit code" "$rc" 2
expect_eq "linter exit 3: error line" "$err" \
  "quorvel: run failed: provider error (supervise[glisk]): [glisk] failed: provider error (supervise): glisk could not complete (exit 3): boom
partial; [command] done: looks fine"

lint_results 1 $'\n  \n'
run_quorvel run linted.yaml --format json
expect_eq "linter exit 1 without a report: error line" "$err" \
  "quorvel: run failed: provider error (supervise[glisk]): [glisk] failed: provider error (supervise): glisk exited 1 (at least one rule fails) but wrote no report: there is nothing to hand the worker; [command] done: looks fine"

# The version probe runs when the provider is built: an old or broken
# linter stops the run before anything else starts.
for case in "0.4.2|0|reports version \`glisk 0.4.2\`, but quorvel needs glisk 0.4.3 or newer (the first release whose \`lint\` takes \`--label\`). Upgrade it: \`uv tool install --upgrade 'glisk-cli>=0.4.3'\`" \
            "0.10.0|0|" \
            "0.4.3|2|could not answer \`--version\` (exit 2): glisk 0.4.3"; do
  IFS='|' read -r version code message <<<"$case"
  lint_results 0 $'all pass\n'
  rc=0
  (cd "$work" && GLISK_VERSION=$version GLISK_VERSION_EXIT=$code "$QUORVEL" run linted.yaml --format json) \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  err=$(cat "$work/err")
  if [[ -z $message ]]; then
    expect_eq "version $version: exit code" "$rc" 0
  else
    expect_eq "version $version exit $code: exit code" "$rc" 2
    expect_eq "version $version exit $code: error line" "$err" \
      "quorvel: config error: provider error (probe): glisk \`./glisk.sh\` (the provider's \`bin\`) $message"
    [[ ! -e $work/lint_count ]] || fail "version $version exit $code: the linter ran"
  fi
done

# A `tavrin` judge beside a `command` judge: a stand-in tavrin named by `bin`
# logs each call's arguments and prompt. As supervisor it first asks for the
# tree's status and decides once it has been shown it; its judgement and
# assessment answer at once.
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
  printf '"session_id":"s-%s","text":%s}]}' "$n" "$1"
}
case " $* " in
  *" role=supervisor "*)
    if grep -q '^Evidence tool result (read-only):$' "calls/$n.stdin"; then
      report '"{\"completion\": true, \"reason\": \"the tree was seen\"}"' 2
    else
      report '"let me look\n{\"tool\":\"git_status\"}"' 1
    fi ;;
  *" --history-name quorvel-assess"*) report '"T finds nothing left"' 1 ;;
  *" role=judge "*) report '"checked\n{\"value\": true, \"reason\": \"t agrees\"}"' 1 ;;
esac
FAKE
chmod +x "$work/fake-tavrin"
rm -rf "$work/calls"
git -C "$work" init -q
echo note >"$work/notes.txt"

cat >"$work/tavrin_panel.yaml" <<'EOF'
provider:
  kind: split
  skill:
    kind: command
    command: ["./agent.sh"]
  judges:
    - kind: tavrin
      label: t
      bin: ./fake-tavrin
    - kind: command
      label: c
      command: ["./judge_a.sh"]
task: create hello.txt
user:
  persona: a careful lead
evals:
  - criterion: it is tested
    kind: boolean
assessment: what is left?
EOF

rc=0
(cd "$work" && env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG \
  LOCALAPPDATA="$work/state" APPDATA="$work/user-config" "$QUORVEL" run tavrin_panel.yaml --format json) \
  >"$work/out" 2>"$work/err" </dev/null || rc=$?
err=$(cat "$work/err")
expect_eq "tavrin judge: exit code" "$rc" 0
expect_eq "tavrin judge: standard error" "$err" ""
if [[ -s $work/out ]]; then
  report=$work/out
  expect_eq "tavrin judge: completion" "$(json_value "$report" 'doc["completion_reason"]')" \
    "[t] the tree was seen; [c] a is content"
  expect_eq "tavrin judge: verdict" \
    "$(json_value "$report" '[(v["verdict"]["value"], v["verdict"]["reason"]) for v in doc["verdicts"]]')" \
    "[(True, '[t] t agrees; [c] fine')]"
  expect_eq "tavrin judge: assessment" "$(json_value "$report" 'doc["assessment"]')" \
    "$(printf '## Judge `t` (tavrin)\n\nT finds nothing left\n\n## Judge `c` (command)\n\nA says ok')"
  expect_eq "tavrin judge: decision records" \
    "$(json_value "$report" '[(d["judge"], d["kind"], d["decision"], d.get("posture", {}).get("mode")) for t in doc["judge_decisions"] for d in t["decisions"]]')" \
    "[('t', 'tavrin', 'done', 'read-only'), ('c', 'command', 'done', None)]"
fi
# The supervisor's second invocation saw the tree through the fixed git
# status, and only its result, not its own request.
supervisor_calls=$(grep -lx 'role=supervisor' "$work"/calls/*.args | sort -V)
second=$(echo "$supervisor_calls" | sed -n 2p)
if [[ -n $second ]]; then
  grep -qx -- 'judge=t' "$second" || fail "tavrin judge: its runs carry its label" "$(paste -sd '|' "$second")"
  stdin=${second%.args}.stdin
  grep -qx '?? notes.txt' "$stdin" || fail "tavrin judge: git status reached the supervisor" "$(cat "$stdin")"
  grep -q 'let me look' "$stdin" && fail "tavrin judge: the request itself was sent back"
else
  fail "tavrin judge: the supervisor was asked once" "$supervisor_calls"
fi

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
