#!/usr/bin/env bash
# The user documentation's links: every relative link and `#anchor` of
# README.md and docs/*.md leads to a file and a heading, and every
# docs/*.md that the program's texts name exists. The checker is first
# tried on a small tree holding one fault of each kind, so that a checker
# that finds nothing cannot pass the real tree unseen.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/lib/checks.sh"

command -v python3 >/dev/null || { echo "SKIP: python3 is not installed"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/docs" "$work/tree/program/src"
cat >"$work/tree/README.md" <<'MD'
# Tool

See [the guide](docs/guide.md), [its setup](docs/guide.md#set-up-a-run), [its rules](docs/guide.md#rules-1)
and [flags](docs/guide.md#quorvel-run---format-json), [here](#tool), [the site](https://example.com/x#y).
Missing: [a page](docs/gone.md) and [a heading](docs/guide.md#no-such-heading).
`[not a link](docs/example.md)` is code.

```sh
echo "[nor this](docs/fenced.md)"
```
MD
cat >"$work/tree/docs/guide.md" <<'MD'
# Guide

## Set up a run

## Rules

## Rules

## `quorvel run --format json`

Back to [the top](../README.md#tool), [a moved heading](../README.md#old-name), [itself](#rules).
MD
printf '%s\n' '// names `docs/guide.md` and `docs/missing.md`' >"$work/tree/program/src/help.cpp"

python3 "$here/lib/doc_links.py" "$work/tree" >"$work/found" 2>&1
rc=$?
expect_eq "a tree with broken links fails" "$rc" 1
expect_eq "each fault is found, and nothing else" "$(cat "$work/found")" \
"README.md:5: \`docs/gone.md\` leads to no file
README.md:5: \`docs/guide.md#no-such-heading\` names no heading of docs/guide.md
docs/guide.md:11: \`../README.md#old-name\` names no heading of README.md
program/src/help.cpp names docs/missing.md, which does not exist"

# The real documentation.
python3 "$here/lib/doc_links.py" "$root" >"$work/real" 2>&1
rc=$?
expect_eq "README.md and docs/ link only to what exists" "$rc:$(cat "$work/real")" "0:"

# A newcomer whose harness has no login meets it on the README's harness
# path first: that path leads to where each harness's login or key goes.
expect_eq "the README's harness path leads to keys and logins" \
  "$(sed -n '/^### With a harness CLI/,/^### /p' "$root/README.md" | grep -c '(docs/providers.md#keys-and-logins)')" 1

((failures == 0))
