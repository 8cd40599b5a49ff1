#!/usr/bin/env bash
# A user namespace that maps only the runner over the host's `/`, as
# `unshare -r` as an ordinary user makes it (or a sandbox that maps only its
# user): `/`, `/tmp` and everything of root's or another user's show as the
# overflow uid, which quorvel cannot tell from another user. What that
# refuses is refused before the first request, saying that cause and the
# mends that work:
# - a `tavrin` run, whose staged files would lie below `/`, with TMPDIR
#   unset and with one of the runner's own: before the mend the line offered
#   another `TMPDIR`, which cannot help;
# - `-o` through a link, or onto a file, of such an owner in a folder others
#   may write: before the mend a link there was followed when the folder
#   showed the same uid, though the two may be different users.
# A run of `command` providers completes.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work USER_NAMESPACES

user=4242
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: a user namespace of an ordinary user: only root can run as uid $user here"
  exit 0
fi
if ! setpriv --reuid=$user --regid=$user --clear-groups -- unshare -r true 2>/dev/null; then
  echo "SKIP: a user namespace of an ordinary user: unprivileged user namespaces are off here"
  exit 0
fi
overflow=$(cat /proc/sys/kernel/overflowuid 2>/dev/null || echo 65534)
cause="uid $overflow, an owner outside this user namespace, which quorvel cannot tell from another user"
mend="running quorvel outside this user namespace, or in one whose \`/\` is its own, mends it"
for_other_users
work=$(cd "$work" && pwd -P)

# The runner's folders, below a $work it may pass through: a `tavrin`
# worker and supervisor run by a stand-in that logs each request in
# calls/N.args, a run of one `command` provider, one that leaves `asked` at
# each request, and a TMPDIR of its own.
mine=$work/mine
mkdir "$mine" "$mine/with-tavrin" "$mine/command-only" "$mine/report" "$mine/tmp"
tavrin_judge_side "$mine/with-tavrin"
two_requests "$mine/command-only"
report_writer "$mine/report"
echo "the runner's own" >"$mine/own.txt"
program=$QUORVEL
chown -R $user:$user "$mine"
chmod 0700 "$mine/tmp"

# A folder anyone may write (1777, root's, as /tmp is) where root left a
# link to the runner's own file, and a file of its own. Inside the
# namespace both show as the overflow uid, as the folder does.
sticky=$work/sticky
mkdir -m 1777 "$sticky"
ln -s "$mine/own.txt" "$sticky/link"
echo "root's" >"$sticky/file"
chmod 0666 "$sticky/file"

# in_namespace DIR TMPDIR ARGS...: `quorvel run ARGS` in DIR as uid 4242
# under `unshare -r`, TMPDIR unset when empty. Sets rc, out and err.
# outside_namespace DIR TMPDIR ARGS...: the same run without `unshare -r`,
# as the mend the refusals offer runs it.
namespace=(unshare -r)
in_namespace() {
  local dir=$1 tmp=$2 tmpdir=(-u TMPDIR)
  shift 2
  [[ -n $tmp ]] && tmpdir=(TMPDIR="$tmp")
  rm -rf "$dir/calls" "$dir/asked"
  setpriv --reuid=$user --regid=$user --clear-groups -- mkdir "$dir/calls"
  rc=0
  (cd "$dir" && exec env -u TAVRIN_CONFIG -u TAVRIN_MODE "${tmpdir[@]}" "$token" HOME="$dir" \
    LOCALAPPDATA="$dir/state" APPDATA="$dir/config" QUORVEL_WATCH_DIR="$dir/journal" \
    setpriv --reuid=$user --regid=$user --clear-groups -- "${namespace[@]}" timeout 120 "$program" run "$@") \
    >"$work/out" 2>"$work/err" </dev/null || rc=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}
outside_namespace() {
  local namespace=()
  in_namespace "$@"
}

# outside_owners DIR: the folders on the way to DIR, DIR too, that the
# runner does not own, as quorvel lists them ("`/`, `/tmp` and `/tmp/x`"),
# then "belongs" or "belong".
outside_owners() {
  local way=() path=$1 listed="" i
  while :; do
    [[ $(stat -c %u "$path") != "$user" ]] && way=("$path" "${way[@]}")
    [[ $path == / ]] && break
    path=$(dirname "$path")
  done
  for i in "${!way[@]}"; do
    if ((i == 0)); then
      listed="\`${way[i]}\`"
    elif ((i == ${#way[@]} - 1)); then
      listed+=" and \`${way[i]}\`"
    else
      listed+=", \`${way[i]}\`"
    fi
  done
  echo "$listed"
  if ((${#way[@]} == 1)); then echo belongs; else echo belong; fi
}

# --- Runs that stage files below `/` ------------------------------------------

for tmp in "" "$mine/tmp"; do
  name="TMPDIR ${tmp:-unset}"
  shown=${tmp:-/tmp}
  { read -r listed; read -r verb; } < <(outside_owners "$shown")
  in_namespace "$mine/with-tavrin" "$tmp" --format json
  expect_eq "$name, a tavrin worker: exit code" "$rc" 2
  expect_eq "$name, a tavrin worker: the error" "$err" \
    "quorvel: $listed $verb to $cause, so another user could change the files that a \`tavrin\` run hands on from \`$shown/quorvel-0\`; $mend"
  expect_eq "$name, a tavrin worker: nothing on standard output" "$out" ""
  expect_eq "$name, a tavrin worker: no request was made" "$(ls "$mine/with-tavrin/calls")" ""
  # The system's /tmp is shared with every other test: only the runner's own
  # TMPDIR is looked into.
  [[ -n $tmp ]] && expect_eq "$name, a tavrin worker: no private folder made" "$(ls -A "$tmp")" ""

  in_namespace "$mine/command-only" "$tmp" --format json
  expect_eq "$name, command providers: exit code" "$rc" 0
  expect_eq "$name, command providers: no warning" "$err" ""
  expect_eq "$name, command providers: the report" \
    "$(json_value "$work/out" 'doc["transcript"]["messages"][-1]["content"]' 2>&1)" "created hello.txt"
done

# --- Output targets of an owner outside the namespace -------------------------

rows=(
  # name | --output | the error after "quorvel: "
  "root's link in a folder anyone may write|$sticky/link|cannot write the output \`$sticky/link\`: the link \`$sticky/link\` belongs to $cause ($mend), in a folder others may write: Operation not permitted (os error 1)"
  "root's file in a folder anyone may write|$sticky/file|cannot write the output \`$sticky/file\`: \`$sticky/file\` belongs to $cause, in a folder others may write: Operation not permitted (os error 1)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name target message <<<"$row"
  in_namespace "$mine/report" "" q.yaml -o "$target"
  expect_eq "$name: exit code" "$rc" 2
  expect_eq "$name: the error" "$err" "quorvel: $message"
  expect_eq "$name: the provider was never asked" "$([[ -e $mine/report/asked ]] && echo yes || echo no)" no
done
expect_eq "the runner's file behind root's link is untouched" "$(cat "$mine/own.txt")" "the runner's own"
expect_eq "root's file is untouched" "$(cat "$sticky/file")" "root's"

# --- The mend, run as offered -------------------------------------------------

# Outside the namespace the owners can be told apart: the staging run
# completes, and root's link in root's folder leads to the runner's own
# file, which gets the report. Root's file in that sticky folder is not
# the runner's to replace wherever quorvel runs, which is why its refusal
# above offers no mend.
outside_namespace "$mine/with-tavrin" "$mine/tmp" --format json
expect_eq "outside the namespace, a tavrin worker: exit code" "$rc" 0
expect_eq "outside the namespace, a tavrin worker: no warning" "$err" ""
outside_namespace "$mine/report" "" q.yaml -o "$sticky/link" --format json
expect_eq "outside the namespace, root's link: exit code" "$rc" 0
expect_report "outside the namespace, root's link" "$mine/own.txt" json
outside_namespace "$mine/report" "" q.yaml -o "$sticky/file"
expect_eq "outside the namespace, root's file: exit code" "$rc" 2
expect_eq "outside the namespace, root's file: the error" "$err" \
  "quorvel: cannot write the output \`$sticky/file\`: it belongs to another user, in the sticky folder \`$sticky\`: Operation not permitted (os error 1)"
expect_eq "outside the namespace, root's file is untouched" "$(cat "$sticky/file")" "root's"

# A new file there is the runner's own: written.
in_namespace "$mine/report" "" q.yaml -o "$sticky/new.json" --format json
expect_eq "a new file in a folder anyone may write: exit code" "$rc" 0
expect_report "a new file in a folder anyone may write" "$sticky/new.json" json

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
echo "user namespaces: all checks passed"
