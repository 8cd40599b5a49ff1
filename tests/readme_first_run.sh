#!/usr/bin/env bash
# The README's first run, taken from README.md itself, as a newcomer follows
# it: the template from `quorvel schema`, `worker.sh` and `judge.sh` as
# printed, the yaml blocks put where the text says (the `provider:` section
# down to the blank line after it, then the `task:` line), and the commands
# of the shown run. The run must complete with `hello.txt` written and print
# what the README shows, but for durations and the length of the rules; the
# JSON report the text offers must be one. A README whose first run no
# longer works, or whose instructions no longer read as this script applies
# them, fails here.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
here=$(cd "$(dirname "$0")" && pwd)
readme=$here/../README.md
. "$here/lib/checks.sh"

command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUORVEL_WATCH_DIR=$work/journal
mkdir "$work/bin" "$work/project"
# The README's commands name `quorvel`, found on PATH.
ln -s "$QUORVEL" "$work/bin/quorvel"

# Writes the section's blocks into $work/blocks: worker.sh, judge.sh,
# provider.yaml, task.yaml, and the shown run as commands (one per line,
# without `$ `) and output. Each block is found by what the text says
# before it, so that a block that moves or an instruction that changes
# stops the script with the sentence it looked for.
mkdir "$work/blocks"
python3 - "$readme" "$work/blocks" 2>"$work/read.err" <<'PY' || { fail "the README's first run is read" "$(cat "$work/read.err")"; exit 1; }
import re, sys
readme, out = sys.argv[1], sys.argv[2]
text = open(readme, encoding="utf-8").read()
section = re.search(r"^### A first run with quorvel alone\n(.*?)^### ", text, re.S | re.M)
if not section:
    sys.exit("README.md has no section `### A first run with quorvel alone`")
# (the prose before the block, its info string, its body), in order.
blocks = [(m.group(1), m.group(2), m.group(3))
          for m in re.finditer(r"(?:^|\n)((?:(?!```)[^\n]*\n)*?)```(\w*)\n(.*?)```", section.group(1), re.S)]

def block(said, info):
    for prose, kind, body in blocks:
        if said in prose and kind == info:
            return body
    sys.exit(f"no ```{info} block after a text saying: {said}")

files = {
    "worker.sh": block("`worker.sh`, the agent", "sh"),
    "judge.sh": block("`judge.sh` plays the simulated user", "sh"),
    "provider.yaml": block("replace the template's `provider:` section, down to the blank line after it", "yaml"),
    "task.yaml": block("replace the template's `task:` line", "yaml"),
}
shown = block("Made executable, the run completes", "text").splitlines()
files["commands"] = "".join(line[2:] + "\n" for line in shown if line.startswith("$ "))
files["output"] = "".join(line + "\n" for line in shown if not line.startswith("$ "))
for name, body in files.items():
    open(f"{out}/{name}", "w", encoding="utf-8").write(body)
PY

project=$work/project
cp "$work/blocks/worker.sh" "$work/blocks/judge.sh" "$project/"
expect_eq "the provider block holds the provider alone" "$(grep -c '^[a-z_]*:' "$work/blocks/provider.yaml")" 1
expect_eq "the task block is one task line" "$(grep -c '^task:' "$work/blocks/task.yaml"):$(wc -l <"$work/blocks/task.yaml")" "1:1"

(cd "$project" && PATH=$work/bin:$PATH quorvel schema >quorvel.yaml) || fail "quorvel schema"
# The template's `provider:` section, down to the blank line after it,
# replaced by the provider block; its `task:` line by the task block.
blocks=("$work/blocks/provider.yaml" "$work/blocks/task.yaml")
python3 - "$project/quorvel.yaml" "${blocks[@]}" 2>"$work/apply.err" <<'PY' || { fail "the template takes the blocks" "$(cat "$work/apply.err")"; exit 1; }
import sys
path, provider, task = sys.argv[1:]
lines = open(path, encoding="utf-8").read().split("\n")
start = lines.index("provider:")
end = lines.index("", start)
(at,) = [i for i, line in enumerate(lines) if line.startswith("task:")]
lines[at:at + 1] = open(task, encoding="utf-8").read().rstrip("\n").split("\n")
lines[start:end] = open(provider, encoding="utf-8").read().rstrip("\n").split("\n")
open(path, "w", encoding="utf-8").write("\n".join(lines))
PY

# The shown run's commands, in the project, as a shell runs them.
rc=0
(cd "$project" && PATH=$work/bin:$PATH bash -e "$work/blocks/commands") >"$work/run.out" 2>"$work/run.err" </dev/null || rc=$?
expect_eq "the first run: exit code" "$rc" 0
expect_eq "the first run: standard error" "$(cat "$work/run.err")" ""
expect_eq "the first run: hello.txt" "$(cat "$project/hello.txt" 2>&1)" "Hello from quorvel"

# What it printed is what the README shows, but for durations, which vary,
# and the rules' length, which follows them.
same_but_times() {
  sed -E 's/[0-9]+(\.[0-9]+)?(ms|s)\b/T/g; s/─+/─/g' "$1"
}
expect_eq "the first run prints what the README shows" "$(same_but_times "$work/run.out")" \
  "$(same_but_times "$work/blocks/output")"

# `quorvel run --format json`, as the text offers: the report, completed.
rc=0
(cd "$project" && PATH=$work/bin:$PATH quorvel run --format json) >"$work/report.json" 2>"$work/report.err" || rc=$?
expect_eq "the JSON report: exit code" "$rc" 0
expect_eq "the JSON report: it is one, completed" \
  "$(json_value "$work/report.json" 'doc["completion_reason"]' 2>&1)" "hello.txt exists"

((failures == 0))
