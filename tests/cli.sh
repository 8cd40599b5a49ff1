#!/usr/bin/env bash
# The command line of the built program: what each invocation prints on which
# stream, and its exit code.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME CODE STDOUT STDERR -- ARGS...
# STDOUT/STDERR: "" = must be empty, "*" = anything, otherwise a fixed text the
# stream must contain.
expect() {
  local name=$1 code=$2 want_out=$3 want_err=$4
  shift 5
  local rc=0
  (cd "$work" && env -u NO_COLOR -u CLICOLOR_FORCE "$QUORVEL" "$@") >"$work/out" 2>"$work/err" </dev/null || rc=$?
  local problems=()
  [[ $rc == "$code" ]] || problems+=("exit code $rc, expected $code")
  check_stream "$work/out" "$want_out" || problems+=("stdout does not hold: $want_out")
  check_stream "$work/err" "$want_err" || problems+=("stderr does not hold: $want_err")
  if ((${#problems[@]})); then
    failures=$((failures + 1))
    echo "FAIL: $name"
    printf '  %s\n' "${problems[@]}"
    echo "  stdout: $(head -c 400 "$work/out")"
    echo "  stderr: $(head -c 400 "$work/err")"
  fi
}

check_stream() {
  local file=$1 want=$2
  case $want in
    "*") return 0 ;;
    "") [[ ! -s $file ]] ;;
    *) grep -qF -- "$want" "$file" ;;
  esac
}

top_usage="Usage: quorvel <COMMAND>"
run_usage="Usage: quorvel run [OPTIONS] [CONFIG]"

expect "no arguments: help on stderr"     2 ""  "$top_usage" --
expect "--help on stdout"                 0 "$top_usage" "" -- --help
expect "-h on stdout"                     0 "$top_usage" "" -- -h
expect "version"                          0 "quorvel 0.17.1" "" -- --version
expect "short version"                    0 "quorvel 0.17.1" "" -- -V
expect "help subcommand"                  0 "$run_usage" "" -- help run
expect "run help lists possible values"   0 "- glisk:" "" -- run --help
expect "mistyped subcommand"              2 "" "tip: a similar subcommand exists: 'schema'" -- shcema
expect "mistyped flag"                    2 "" "a similar argument exists: '--max-turns'" -- run --max-turn 3
expect "upper-case format"                2 "" "invalid value 'JSON' for '--format <FORMAT>'" -- run --format JSON
expect "capitalised provider"             2 "" "invalid value 'Command' for '--provider <PROVIDER>'" -- run --provider Command
expect "task twice"                       2 "" "cannot be used multiple times" -- run --task a --task a
expect "turn cap out of range"            2 "" "'4294967296'" -- run --max-turns 4294967296
expect "turn cap not a number"            2 "" "'ten'" -- run --max-turns ten
expect "empty skill"                      2 "" "'--skill <SKILL>'" -- run --skill ""
expect "empty output"                     2 "" "'--output <OUTPUT>'" -- run --output ""
expect "empty config"                     2 "" "'[CONFIG]'" -- run ""
expect "two positionals"                  2 "" "unexpected argument 'b.yaml' found" -- run a.yaml b.yaml
expect "missing value"                    2 "" "a value is required for '--task <TASK>'" -- run --task
expect "watch has no --session"           2 "" "unexpected argument '--session' found" -- watch --session s
expect "schema takes nothing"             2 "" "Usage: quorvel schema" -- schema extra
expect "subcommand has no version"        2 "" "unexpected argument '-V' found" -- run -V
expect "usage errors carry no prefix"     2 "" "error: unexpected argument '--bogus' found" -- run --bogus

# Every flag read, and the plan refused before anything runs: no task.
expect "run without a task"               2 "" "quorvel: config error: no task given" -- run --format human --max-turns 0 --artifact a --artifact b

# watch: a watch directory that cannot be made is refused at once.
: >"$work/not-a-directory"
QUORVEL_WATCH_DIR=$work/not-a-directory/watch \
  expect "watch with an unusable directory" 2 "" "quorvel: config error: cannot open the watch stream: cannot create " -- watch

# schema prints exactly the template.
(cd "$work" && "$QUORVEL" schema) >"$work/schema" 2>"$work/schema.err"
rc=$?
sum=$(sha256sum "$work/schema" | cut -d' ' -f1)
if [[ $rc != 0 || -s $work/schema.err || $sum != c1ec2927ba3cd79363c5ae5746cb4e645d389156395771055e1527c64d3928a7 ]]; then
  failures=$((failures + 1))
  echo "FAIL: schema printed something else (exit $rc, sha256 $sum)"
fi

# Colour: never on a pipe unless forced, and NO_COLOR beats the force.
esc=$'\x1b['
forced=$(CLICOLOR_FORCE=1 "$QUORVEL" run --bogus 2>&1 >/dev/null || true)
[[ $forced == *"$esc"* ]] || { failures=$((failures + 1)); echo "FAIL: CLICOLOR_FORCE gave no colour"; }
plain=$(NO_COLOR=1 CLICOLOR_FORCE=1 "$QUORVEL" run --bogus 2>&1 >/dev/null || true)
[[ $plain != *"$esc"* ]] || { failures=$((failures + 1)); echo "FAIL: NO_COLOR still coloured"; }
piped=$(env -u CLICOLOR_FORCE "$QUORVEL" --help 2>&1 || true)
[[ $piped != *"$esc"* ]] || { failures=$((failures + 1)); echo "FAIL: colour on a pipe"; }

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
