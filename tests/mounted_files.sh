#!/usr/bin/env bash
# A file bind-mounted onto the one quorvel is to write, as `docker run -v
# "$PWD/report.json:/app/report.json"` makes it, cannot be renamed over: it
# is written in place, so the file mounted there holds what was written and
# the command ends with its own exit code. Tried for `run --output` in text
# and JSON and for `init --force`; a plain file beside the mount is still
# replaced through a temporary.
#
# Each command runs in a mount namespace of its own (`unshare -m`; a user
# who is not root makes it in a user namespace of their own, where
# permitted), so that no mount ever reaches the machine; where neither is
# permitted, the script says so and skips.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
: "${FIXTURES:?FIXTURES must name the fixtures folder}"

if [[ $(id -u) == 0 ]]; then
  namespace=(unshare -m)
else
  namespace=(unshare --map-root-user -m)
fi
if ! "${namespace[@]}" true 2>/dev/null; then
  echo "SKIP: bind-mounting a file needs a mount namespace of its own, which \`${namespace[*]}\` may not make here"
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal
. "$(dirname "$0")/lib/checks.sh"

# mounted SOURCE TARGET COMMAND...: COMMAND in $work with SOURCE bound onto
# TARGET for it alone; its exit code in `rc`, its outputs in $work/out and
# $work/err.
mounted() {
  local source=$1 target=$2
  shift 2
  rc=0
  (cd "$work" && "${namespace[@]}" sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$source" "$target" "$@") \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
}

no_temporaries() {
  expect_eq "$1: nothing left beside the files" "$(cd "$work" && ls -A | grep '\.tmp$')" ""
}

# --- run --output --------------------------------------------------------------

# One worker turn, completed at once.
report_writer "$work"

for format in text json; do
  name="run -o onto a bind-mounted file ($format)"
  # Longer than the report's last line, so that a tail of it would show.
  echo "a much longer earlier report, which must not show through after the new one" >"$work/source.$format"
  : >"$work/report.$format"
  mounted "source.$format" "report.$format" "$QUORVEL" run q.yaml -o "report.$format" --format "$format"
  expect_eq "$name: exit code" "$rc" 0
  expect_eq "$name: standard output" "$(cat "$work/out")" ""
  [[ $format == json ]] && expect_eq "$name: standard error" "$(cat "$work/err")" ""
  expect_report "$name" "$work/source.$format" "$format"
  expect_eq "$name: the file under the mount" "$(cat "$work/report.$format")" ""

  # Beside the mount, within the same namespace, a plain file is replaced
  # by a new one, as ever.
  name="run -o onto a plain file beside a mount ($format)"
  echo "an earlier report" >"$work/plain.$format"
  inode=$(stat -c %i "$work/plain.$format")
  mounted "source.$format" "report.$format" "$QUORVEL" run q.yaml -o "plain.$format" --format "$format"
  expect_eq "$name: exit code" "$rc" 0
  expect_report "$name" "$work/plain.$format" "$format"
  expect_eq "$name: replaced by another file" "$([[ $(stat -c %i "$work/plain.$format") != "$inode" ]] && echo yes)" yes
done
no_temporaries "run -o"

# --- init --force --------------------------------------------------------------

# The starter file mounted onto the one named gets the template in place;
# the tavrin files are the fake tavrin's.
template_sum=c1ec2927ba3cd79363c5ae5746cb4e645d389156395771055e1527c64d3928a7
name="init --force onto a bind-mounted file"
echo "a much longer earlier configuration that must not show through" >"$work/source.yaml"
: >"$work/quorvel.yaml"
mounted source.yaml quorvel.yaml "$QUORVEL" init --force --tavrin-bin "$FIXTURES/cli/fake_tavrin"
expect_eq "$name: exit code" "$rc" 0
expect_eq "$name: standard error" "$(cat "$work/err")" ""
expect_eq "$name: last line" "$(tail -n 1 "$work/out")" "wrote quorvel.yaml"
expect_eq "$name: the mounted file holds the template" "$(sha256sum "$work/source.yaml" | cut -d' ' -f1)" "$template_sum"
expect_eq "$name: the file under the mount" "$(cat "$work/quorvel.yaml")" ""
no_temporaries "init"

if ((failures)); then
  echo "$failures mounted file check(s) failed"
  exit 1
fi
echo "mounted files: all checks passed"
