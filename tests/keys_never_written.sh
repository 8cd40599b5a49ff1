#!/usr/bin/env bash
# Nothing quorvel writes outside its state folder carries a key the run
# handed over, wherever the text came from: a `command` program's standard
# error, a harness's words wrapped over two lines, a tool's output, an
# answer, a configuration error's excerpt. Each row runs as a user would
# look at it: the console, `quorvel watch`, the JSON report in an `-o`
# file, `--stream`, and the journal; the key, and each half of a key that
# was split, must be in none of them. A program's words stay bounded, and
# the paths in quorvel's own messages stay readable.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
. "$(dirname "$0")/lib/checks.sh"

# Every process of a run carries the token, so none outlives the script.
start_work KEYS
export QUORVEL_WATCH_DIR=$work/journal

mkdir -p "$work/bin" "$work/user-config/tavrin"
printf 'harnesses = ["codex"]\n' >"$work/user-config/tavrin/config.toml"

quorvel_env() {
  env -u TAVRIN_CONFIG -u TAVRIN_MODE -u TAVRIN_BYPASS -u TAVRIN_NO_CONFIG -u TAVRIN_HARNESSES -u TAVRIN_ALL \
    -u TAVRIN_RUN_MODE -u TAVRIN_BIN_CODEX -u TAVRIN_TIMEOUT -u XDG_STATE_HOME -u NO_COLOR \
    "$token" PATH="$work/bin:$PATH" LOCALAPPDATA="$work/state" APPDATA="$work/user-config" "$@"
}

# run_everywhere CONFIG: runs CONFIG in $work as the console shows it
# (console, err), follows it with `quorvel watch` (watched), runs it again
# for the JSON report (report.json) and once more for `--stream` (stream),
# every run publishing to the same journal. Sets rc to the console run's
# exit code.
run_everywhere() {
  rm -rf "$work/journal" "$work"/{console,err,watched,report.json,stream}
  rc=0
  (cd "$work" && quorvel_env "$QUORVEL" run "$1") >"$work/console" 2>"$work/err" </dev/null || rc=$?
  (cd "$work" && quorvel_env timeout 60 "$QUORVEL" watch) >"$work/watched" 2>&1 </dev/null
  (cd "$work" && quorvel_env "$QUORVEL" run "$1" --format json -o report.json) >/dev/null 2>>"$work/err" </dev/null
  (cd "$work" && quorvel_env "$QUORVEL" run "$1" --format json --stream) >"$work/stream" 2>>"$work/err" </dev/null
}

outputs=(console err watched report.json stream journal)

# no_secret NAME VALUE...: none of the outputs holds any VALUE.
no_secret() {
  local name=$1 value leaked
  shift
  for value in "$@"; do
    leaked=$(cd "$work" && grep -rlF -- "$value" "${outputs[@]}" 2>/dev/null)
    [[ -z $leaked ]] || fail "$name: \`$value\` came back out" $leaked
  done
}

# shows NAME FILE TEXT: FILE holds TEXT.
shows() {
  grep -qF -- "$3" "$work/$2" || fail "$1: $2 does not show \`$3\`" "$(head -c 3000 "$work/$2")"
}

# bounded NAME: every output under 64 KiB, however much was said.
bounded() {
  local file size
  for file in "${outputs[@]}"; do
    size=$(du -sb "$work/$file" 2>/dev/null | cut -f1)
    ((${size:-0} < 65536)) || fail "$1: $file holds $size bytes" "$(head -c 2000 "$work/$file")"
  done
}

key=sk-proj-Xq7Lw2Zt9Rm4Kp8Vn3Bd6Hs1Jf5Gc0Ay
halves=(sk-proj-Xq7Lw2Zt9Rm4 Kp8Vn3Bd6Hs1Jf5Gc0Ay)

# Providers of a few lines: a worker that did its work, a supervisor that
# is done at once, and one that hands every turn back.
cat >"$work/ok.sh" <<'WORKER'
#!/bin/sh
cat >/dev/null
echo '{"message":"I wrote hello.txt."}'
WORKER
cat >"$work/done.sh" <<'JUDGE'
#!/bin/sh
IFS= read -r req
case $req in
  '{"op":"supervisor"'*) echo '{"completion":true,"reason":"done"}' ;;
  *) echo '{"text":"Nothing is left."}' ;;
esac
JUDGE
cat >"$work/again.sh" <<'JUDGE'
#!/bin/sh
IFS= read -r req
echo '{"completion":false,"message":"please try again"}'
JUDGE
# A program that says too much and then a key: one line of 200,000
# characters, then a debug dump of its request, on standard error.
cat >"$work/runaway.sh" <<'PROGRAM'
#!/bin/sh
cat >/dev/null
head -c 200000 /dev/zero | tr '\0' x >&2
echo >&2
printf '> Authorization: Bearer %s key=%s\n' "$OPENAI_API_KEY" "$OPENAI_API_KEY" >&2
exit 1
PROGRAM
chmod +x "$work"/*.sh

split() {  # split WORKER SUPERVISOR: a split of two `command` providers
  printf 'task: create hello.txt\nuser:\n  persona: a lead\n  max_turns: 2\nprovider:\n  kind: split\n'
  printf '  skill:\n    kind: command\n    command: ["%s"]\n' "$1"
  printf '  judges:\n    - kind: command\n      command: ["%s"]\n' "$2"
}
harness_worker() {  # a harness as the worker, judged by done.sh
  printf 'task: create hello.txt\nuser:\n  persona: a lead\nprovider:\n  kind: split\n  skill:\n    kind: tavrin\n'
  printf '  judges:\n    - kind: command\n      command: ["./done.sh"]\n'
}
# The harness as every party: a failed turn ends the run.
printf 'task: create hello.txt\nprovider:\n  kind: tavrin\n' >"$work/worker.yaml"
split ./runaway.sh ./again.sh >"$work/runaway-worker.yaml"
split ./ok.sh ./runaway.sh >"$work/runaway-supervisor.yaml"
harness_worker >"$work/harness.yaml"

# A `command` program's standard error, as worker and as supervisor: its
# last words, cut, cleaned and masked, the key from quorvel's environment.
export OPENAI_API_KEY=$key
for config in runaway-worker runaway-supervisor; do
  run_everywhere "$config.yaml"
  expect_eq "$config: exit code" "$rc" 2
  shows "$config" err "provider exited with exit code: 1: …> Authorization: Bearer [masked] key=[masked]"
  shows "$config" report.json "Authorization: Bearer [masked] key=[masked]"
  no_secret "$config" "$key"
  bounded "$config"
done
unset OPENAI_API_KEY

# A harness that echoes the key it was handed, wrapped at 80 columns as a
# CLI prints it: neither half is left.
cat >"$work/bin/codex" <<'FAKE'
#!/bin/sh
cat >/dev/null
printf 'Error: 401 Incorrect API key provided: %.20s\n%s\n' "$OPENAI_API_KEY" "${OPENAI_API_KEY#????????????????????}" >&2
exit 1
FAKE
chmod +x "$work/bin/codex"
printf '[harness.codex.env]\nOPENAI_API_KEY = "%s"\n' "$key" >"$work/tavrin.toml"
run_everywhere worker.yaml
expect_eq "a wrapped key: exit code" "$rc" 2
shows "a wrapped key" console "codex said: Error: 401 Incorrect API key provided: [masked] [masked]"
no_secret "a wrapped key" "$key" "${halves[@]}"

# A key in what the harness did: the output of `env` it ran, and its answer.
cat >"$work/bin/codex" <<'FAKE'
#!/bin/sh
cat >/dev/null
printf '%s\n' '{"type":"thread.started","thread_id":"t-1"}' '{"type":"turn.started"}'
printf '{"type":"item.completed","item":{"id":"item_1","type":"command_execution","command":"/bin/bash -lc env","aggregated_output":"HOME=/root\\nOPENAI_API_KEY=%s\\nPATH=/usr/bin\\n","exit_code":0,"status":"completed"}}\n' "$OPENAI_API_KEY"
printf '{"type":"item.completed","item":{"id":"item_2","type":"agent_message","text":"Your key is %s."}}\n' "$OPENAI_API_KEY"
printf '%s\n' '{"type":"turn.completed","usage":{"input_tokens":10,"output_tokens":5}}'
FAKE
run_everywhere harness.yaml
expect_eq "a key in what the harness did: exit code" "$rc" 0
shows "a key in what the harness did" console "Your key is [masked]."
shows "a key in what the harness did" stream 'OPENAI_API_KEY=[masked]'
no_secret "a key in what the harness did" "$key"
rm "$work/tavrin.toml"

# Names users give their secrets, and a proxy's password, echoed in an
# answer of a `command` worker.
secrets=(GH_PAT=ghp_0123456789abcdefghij DB_PASS=db-pass-0123456789 MYSQL_PWD=mysql-pwd-0123456789
  GPG_PASSPHRASE=gpg-phrase-0123456789 OPENAI_API_KEY_2=sk-second-0123456789
  HTTPS_PROXY=http://bob:pr0xyPa55@proxy:3128)
cat >"$work/echo.sh" <<'WORKER'
#!/bin/sh
cat >/dev/null
printf '{"message":"pat %s pass %s pwd %s phrase %s second %s proxy %s"}\n' \
  "$GH_PAT" "$DB_PASS" "$MYSQL_PWD" "$GPG_PASSPHRASE" "$OPENAI_API_KEY_2" "$HTTPS_PROXY"
WORKER
chmod +x "$work/echo.sh"
split ./echo.sh ./done.sh >"$work/echo.yaml"
export "${secrets[@]}"
run_everywhere echo.yaml
expect_eq "secret names: exit code" "$rc" 0
shows "secret names" console "pat [masked] pass [masked] pwd [masked] phrase [masked] second [masked] proxy http://bob:[masked]@proxy:3128"
no_secret "secret names" "${secrets[@]#*=}" pr0xyPa55
unset GH_PAT DB_PASS MYSQL_PWD GPG_PASSPHRASE OPENAI_API_KEY_2 HTTPS_PROXY

# The commonest slip on a key's line, its quotes forgotten: the error's
# excerpt of the line shows the value masked, whether or not quorvel knew
# the key from anywhere else.
cat >"$work/bin/codex" <<'FAKE'
#!/bin/sh
exit 0
FAKE
printf 'timeout = 600\n\n[harness.codex.env]\nCODEX_API_KEY = %s\n' "$key" >"$work/tavrin.toml"
for known in "nowhere else" "in quorvel's environment"; do
  [[ $known == nowhere* ]] || export CODEX_API_KEY=$key
  run_everywhere worker.yaml
  expect_eq "a key without quotes, known $known: exit code" "$rc" 2
  shows "a key without quotes, known $known" err "CODEX_API_KEY = [masked]"
  no_secret "a key without quotes, known $known" "$key" "${halves[@]}"
done
unset CODEX_API_KEY
rm "$work/tavrin.toml"

# The shell's working folders are no secret: the paths in quorvel's own
# messages stay whole with PWD and OLDPWD exported, as a shell exports them.
mkdir -p "$work/a-long-project-folder"
rc=0
(cd "$work/a-long-project-folder" && PWD=$work/a-long-project-folder OLDPWD=$work quorvel_env "$QUORVEL" run \
  "$work/a-long-project-folder/absent.yaml") >/dev/null 2>"$work/err" </dev/null || rc=$?
expect_eq "working folders: exit code" "$rc" 2
shows "working folders" err "$work/a-long-project-folder/absent.yaml"

# A harness stopped at its deadline after it said why on standard error:
# its words reach the console under the turn and the run's error, as they
# reach its candidate.
cat >"$work/bin/codex" <<'FAKE'
#!/bin/sh
cat >/dev/null
echo 'Error: connect ECONNREFUSED 10.0.0.9:443' >&2
exec sleep 30
FAKE
printf 'timeout = 1\n' >"$work/tavrin.toml"
said="codex said: Error: connect ECONNREFUSED 10.0.0.9:443"
rc=0
(cd "$work" && quorvel_env "$QUORVEL" run worker.yaml) >"$work/console" 2>"$work/err" </dev/null || rc=$?
expect_eq "a time-out: exit code" "$rc" 2
expect_eq "a time-out: under the turn" "$(sed -n '/turn 1 · worker/,$p' "$work/console" | grep -m1 -F 'said:')" "  $said"
(cd "$work" && quorvel_env "$QUORVEL" run worker.yaml --format json -o report.json) >/dev/null 2>&1 </dev/null
[[ -s $work/report.json ]] && expect_eq "a time-out: the run's error" \
  "$(json_value "$work/report.json" 'doc["error"]["message"].splitlines()[-1]')" "$said"
rm "$work/tavrin.toml"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
