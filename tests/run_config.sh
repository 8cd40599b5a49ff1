#!/usr/bin/env bash
# `quorvel run` up to its plan: configuration errors print one line after
# "quorvel: config error: " on standard error and exit with 2.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
: "${FIXTURES:?FIXTURES must name the fixtures directory}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal
fixtures=$FIXTURES/run_config
failures=0

# expect NAME CODE STDERR [VAR=VALUE...] -- ARGS...
# STDERR is the whole expected standard error; standard output must be empty.
expect() {
  local name=$1 code=$2 want_err=$3
  shift 3
  local vars=()
  while [[ $1 != -- ]]; do vars+=("$1"); shift; done
  shift
  local rc=0
  (cd "$work" && env -u QUORVEL_MAX_TURNS -u QUORVEL_PROVIDER -u QUORVEL_SKILL -u QUORVEL_TASK \
    "${vars[@]}" "$QUORVEL" "$@") >"$work/out" 2>"$work/err" <"$work/stdin" || rc=$?
  local problems=()
  [[ $rc == "$code" ]] || problems+=("exit code $rc, expected $code")
  [[ ! -s $work/out ]] || problems+=("stdout is not empty")
  [[ $(cat "$work/err") == "$want_err" ]] || problems+=("stderr differs")
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    echo "FAIL: $name"
    printf '  %s\n' "${problems[@]}"
    echo "  stderr: $(head -c 600 "$work/err")"
    echo "  wanted: $want_err"
  fi
}

: >"$work/stdin"
prefix="quorvel: config error: "
config_keys='one of `provider`, `skill`, `system_prompt`, `task`, `user`, `session`, `evals`, `assessment`'

expect "unknown key" 2 \
  "${prefix}could not parse config: unknown field \`tasks\`, expected $config_keys at line 2 column 1" \
  -- run "$fixtures/unknown_key.yaml"

expect "numeric eval without a capable judge" 2 \
  "${prefix}the config names a numeric eval, but no judge in \`provider.judges\` can score a number or write prose (that needs a \`tavrin\` or \`command\` judge)" \
  -- run "$fixtures/numeric_without_capable_judge.yaml"

expect "invalid QUORVEL_MAX_TURNS" 2 \
  "${prefix}QUORVEL_MAX_TURNS must be a non-negative integer, got \`-3\`" \
  QUORVEL_MAX_TURNS=-3 -- run "$fixtures/valid.yaml"

expect "file error before variable error" 2 \
  "${prefix}could not parse config: unknown field \`tasks\`, expected $config_keys at line 2 column 1" \
  QUORVEL_MAX_TURNS=x -- run "$fixtures/unknown_key.yaml"

expect "missing file" 2 \
  "${prefix}could not read config \`absent.yaml\`: No such file or directory (os error 2)" \
  -- run absent.yaml

expect "glisk from the environment" 2 \
  "${prefix}provider kind \`glisk\` is a judge and cannot run the agent's turns: it is not valid as the top-level \`provider\` (or the \`--provider\` / \`QUORVEL_PROVIDER\` override); put it under \`provider.judges:\` (or \`provider.judge:\`) of a \`kind: split\` provider" \
  QUORVEL_PROVIDER=Glisk -- run "$fixtures/valid.yaml"

expect "no file and no task" 2 \
  "${prefix}no task given: set \`task:\` in the config or pass \`--task\` (\`-\` for stdin)" \
  -- run

expect "empty standard input as task" 2 \
  "${prefix}no task given: set \`task:\` in the config or pass \`--task\` (\`-\` for stdin)" \
  -- run "$fixtures/valid.yaml" --task -

expect "a file's skill is found beside the file" 2 \
  "${prefix}could not load skill \`$fixtures/nested/skills/review\`: invalid input: could not read \`$fixtures/nested/skills/review/SKILL.md\`: No such file or directory (os error 2)" \
  -- run "$fixtures/nested/quorvel.yaml"

expect "an overriding skill stays relative to the working directory" 2 \
  "${prefix}could not load skill \`here/skill\`: invalid input: could not read \`here/skill/SKILL.md\`: No such file or directory (os error 2)" \
  QUORVEL_SKILL=here/skill -- run "$fixtures/nested/quorvel.yaml"

expect "stream with output" 2 \
  "${prefix}--stream writes the event stream to stdout; drop --output" \
  -- run "$fixtures/unknown_key.yaml" --format json --stream --output out.json

cp "$fixtures/unknown_key.yaml" "$work/quorvel.yaml"
expect "quorvel.yaml in the working directory" 2 \
  "${prefix}could not parse config: unknown field \`tasks\`, expected $config_keys at line 2 column 1" \
  -- run
rm "$work/quorvel.yaml"

printf '  from stdin  \n' >"$work/stdin"
# The plan is valid; the default `tavrin` provider runs its turns in this
# process, and with no harness runner configuration it has no harness to run
# (its failure report goes to the output file).
expect "a valid plan reaches the provider" 2 \
  "quorvel: run failed: provider error (respond): tavrin run failed: no harness selected: set \`harnesses = [\"<id>\"]\` or \`all = true\` in tavrin.toml (or TAVRIN_HARNESSES or TAVRIN_ALL; see \`tavrin list\`)" \
  QUORVEL_MAX_TURNS=+4 TAVRIN_NO_CONFIG=1 LOCALAPPDATA="$work/state" -- run "$fixtures/valid.yaml" --task - --max-turns 2 --format json --output report.json

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
