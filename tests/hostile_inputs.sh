#!/usr/bin/env bash
# Inputs made to hurt `quorvel run`: a configuration whose aliases expand
# without end, a configuration or SKILL.md that is a FIFO or a device, a
# provider whose failure text steers the terminal, and usage sums at the top
# of their range. Each ends quickly, with a clear error or a sound report.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal
. "$(dirname "$0")/lib/checks.sh"

# run_guarded DIR NAME SECONDS ARGS...: quorvel run in DIR; NAME.out,
# NAME.err, NAME.rc and its peak memory in KiB (NAME.rss) land in $work. The
# time limit only turns a hang into a failure; a sound run ends at once.
run_guarded() {
  local dir=$1 name=$2 seconds=$3
  shift 3
  (cd "$dir" && python3 -c '
import resource, subprocess, sys
out, err, rc, rss, seconds = sys.argv[1:6]
try:
    code = subprocess.run(sys.argv[6:], stdin=subprocess.DEVNULL, stdout=open(out, "wb"),
                          stderr=open(err, "wb"), timeout=int(seconds)).returncode
except subprocess.TimeoutExpired:
    code = "timed out"
open(rc, "w").write(str(code))
open(rss, "w").write(str(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))' \
    "$work/$name.out" "$work/$name.err" "$work/$name.rc" "$work/$name.rss" "$seconds" "$QUORVEL" run "$@")
}

# A provider whose every request leaves `asked` behind.
provider() {
  { echo '#!/bin/sh'; echo 'IFS= read -r req'; echo ': >asked'; printf '%s\n' "$2"; } >"$work/$1"
  chmod +x "$work/$1"
}
provider agent.sh 'case $req in
  "{\"op\":\"respond\""*) echo "{\"message\":\"done\"}" ;;
  "{\"op\":\"supervisor\""*) echo "{\"completion\":true,\"reason\":\"done\"}" ;;
esac'
config_for() {
  printf '%s\n' 'provider:' '  kind: command' "  command: [\"./$1\"]" 'task: do it'
}

# --- Inputs that are no regular file, and alias bombs --------------------------

config_for agent.sh >"$work/q.yaml"
mkfifo "$work/fifo.yaml"
mkdir -p "$work/implicit" "$work/fifo-skill" "$work/zero-skill"
mkfifo "$work/implicit/quorvel.yaml"
mkfifo "$work/fifo-skill/SKILL.md"
ln -s /dev/zero "$work/zero-skill/SKILL.md"
{
  printf 'task: &a %s\n' "$(head -c 1000000 /dev/zero | tr '\0' x)"
  printf 'user:\n  artifacts: [*a'
  for ((i = 1; i < 300; i++)); do printf ', *a'; done
  printf ']\n'
} >"$work/bomb.yaml"

refusals=(
  # name | directory | seconds | arguments | error line
  "FIFO config|$work|120|fifo.yaml|quorvel: config error: could not read config \`fifo.yaml\`: not a regular file (a FIFO)"
  "FIFO quorvel.yaml found in the folder|$work/implicit|120||quorvel: config error: could not read config \`quorvel.yaml\`: not a regular file (a FIFO)"
  "SKILL.md a FIFO|$work|120|q.yaml --skill fifo-skill|quorvel: config error: could not load skill \`fifo-skill\`: invalid input: could not read \`fifo-skill/SKILL.md\`: not a regular file (a FIFO)"
  "SKILL.md a link to /dev/zero|$work|30|q.yaml --skill zero-skill|quorvel: config error: could not load skill \`zero-skill\`: invalid input: could not read \`zero-skill/SKILL.md\`: not a regular file (a character device)"
  "a large scalar aliased 300 times|$work|120|bomb.yaml|quorvel: config error: could not parse config: repetition limit exceeded: aliases expand past 16 MiB at line 3 column 79"
)
# What a run refused at once takes anyway (sanitizers take much): the bound
# on memory below is over it.
printf 'task: [\n' >"$work/broken.yaml"
run_guarded "$work" baseline 120 broken.yaml
expect_eq "a broken config: exit code" "$(cat "$work/baseline.rc")" 2
baseline=$(cat "$work/baseline.rss")
for row in "${refusals[@]}"; do
  IFS='|' read -r name dir seconds arguments message <<<"$row"
  rm -f "$dir/asked"
  # shellcheck disable=SC2086 # the arguments are words
  run_guarded "$dir" refused "$seconds" $arguments
  expect_eq "$name: exit code" "$(cat "$work/refused.rc")" 2
  expect_eq "$name: error line" "$(cat "$work/refused.err")" "$message"
  expect_eq "$name: the provider was never asked" "$([[ -e $dir/asked ]] && echo yes || echo no)" no
  # Nothing grows with the hostile input: far below what expanding it
  # (300 MB) or reading a device to the end would take.
  (($(cat "$work/refused.rss") < baseline + 100000)) ||
    fail "$name: peak memory" "$(cat "$work/refused.rss") KiB, $baseline KiB for a broken config"
done
expect_eq "the FIFO config is left as it was" "$([[ -p $work/fifo.yaml ]] && echo yes)" yes

# --- A provider's failure text on the terminal ----------------------------------

# Clear screen, colours, an OSC 52 clipboard write and an OSC 8 link on the
# provider's standard error; or the same as an unreadable reply.
provider escapes.sh "printf '\\033[2J\\033[31mboom\\033[0m \\033]52;c;cm0gLXJmIH4=\\007 \\033]8;;http://x.example\\033\\\\link\\033]8;;\\033\\\\\\n' >&2
exit 3"
provider unreadable.sh "printf '\\033]52;c;cm0gLXJmIH4=\\007\\033[2Jboom\\n'"
config_for escapes.sh >"$work/escapes.yaml"
config_for unreadable.sh >"$work/unreadable.yaml"
for config in escapes unreadable; do
  for format in text json; do
    name="$config provider ($format)"
    run_guarded "$work" escapes 120 "$config.yaml" --format "$format"
    expect_eq "$name: exit code" "$(cat "$work/escapes.rc")" 2
    error_line=$(tail -n 1 "$work/escapes.err")
    [[ $error_line == "quorvel: run failed: "*boom* ]] || fail "$name: error line" "$error_line"
    expect_eq "$name: no control characters on standard error" \
      "$(LC_ALL=C tr -d '\n' <"$work/escapes.err" | LC_ALL=C tr -d '\040-\176\200-\377' | od -An -c | tr -d ' ')" ""
  done
done

# --- Usage sums at the top of their range ----------------------------------------

# Each request reports the most tokens there are and a cost near the largest
# number: the sums saturate, and the cost's sum is no finite number.
provider costly.sh 'usage="\"usage\":{\"input_tokens\":18446744073709551615,\"cost_usd\":1e308}"
case $req in
  "{\"op\":\"respond\""*) echo "{\"message\":\"done\",$usage}" ;;
  "{\"op\":\"supervisor\""*) echo "{\"completion\":true,\"reason\":\"done\",$usage}" ;;
esac'
config_for costly.sh >"$work/costly.yaml"
printf '%s\n' 'user:' '  max_turns: 3' >>"$work/costly.yaml"
run_guarded "$work" costly-text 120 costly.yaml
(cd "$work" && "$QUORVEL" watch >"$work/costly-watch.out" 2>"$work/costly-watch.err" </dev/null)
expect_eq "usage at the top: exit code" "$(cat "$work/costly-text.rc")" 0
usage_line=$(grep '^Usage: ' "$work/costly-text.out")
expect_eq "usage at the top: the summary's usage" "$usage_line" "Usage: input=18446744073709551615"
expect_eq "usage at the top: watch shows the same" "$(grep '^Usage: ' "$work/costly-watch.out")" "$usage_line"
run_guarded "$work" costly-json 120 costly.yaml --format json
expect_eq "usage at the top: the report's usage, strict JSON" "$(python3 -c '
import json, sys
def refuse(constant):
    raise ValueError(constant)
print(json.load(open(sys.argv[1]), parse_constant=refuse)["usage"])' "$work/costly-json.out" 2>&1)" \
  "{'input_tokens': 18446744073709551615, 'cost_usd': None}"

if ((failures)); then
  echo "$failures hostile input check(s) failed"
  exit 1
fi
echo "hostile inputs: all checks passed"
