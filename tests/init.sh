#!/usr/bin/env bash
# `quorvel init` against a fake `tavrin`: what it runs, prints and leaves on disk.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
: "${FIXTURES:?FIXTURES must name the fixtures folder}"

fake=$FIXTURES/cli/fake_tavrin
template_sum=c1ec2927ba3cd79363c5ae5746cb4e645d389156395771055e1527c64d3928a7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib/checks.sh"
# Some rows run the program as another user, in folders below $work.
for_other_users
# Its own `fail`, which shows the case's outputs.
fail() {
  failures=$((failures + 1))
  echo "FAIL: $case: $*"
  echo "  stdout: $(cat "$dir/out")"
  echo "  stderr: $(cat "$dir/err")"
}

# Runs quorvel in a fresh directory; sets rc, and dir/out, dir/err, dir/log.
run_case() {
  case=$1
  shift
  dir=$work/$(printf '%s' "$case" | tr -c 'a-z0-9' '_')
  mkdir -p "$dir/work"
  rc=0
  (cd "$dir/work" && FAKE_TAVRIN_LOG=$dir/log "$QUORVEL" init "$@") >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  touch "$dir/log"
}

sum_of() { sha256sum "$1" | cut -d' ' -f1; }

# A tavrin that succeeds: both files scaffolded in order, its output echoed
# as it came (invalid bytes replaced), then the starter file.
run_case "success" --tavrin-bin "$fake"
[[ $rc == 0 ]] || fail "exit $rc"
[[ $(cat "$dir/log") == $'init tavrin.toml\ninit tavrin.judge.toml' ]] || fail "tavrin ran as: $(cat "$dir/log")"
[[ $(cat "$dir/out") == $'  scaffolded tavrin.toml \uFFFD\n  scaffolded tavrin.judge.toml \uFFFD\nwrote quorvel.yaml' ]] || fail "unexpected stdout"
[[ ! -s $dir/err ]] || fail "stderr not empty"
[[ -f $dir/work/quorvel.yaml && $(sum_of "$dir/work/quorvel.yaml") == "$template_sum" ]] || fail "starter file differs"
[[ -f $dir/work/tavrin.toml && -f $dir/work/tavrin.judge.toml ]] || fail "scaffolded files missing"

# Found on PATH by its default name; the path is echoed as given.
mkdir -p "$work/bin" && ln -sf "$fake" "$work/bin/tavrin"
case="default binary on PATH"
dir=$work/path_case && mkdir -p "$dir/work"
rc=0
(cd "$dir/work" && PATH=$work/bin:$PATH FAKE_TAVRIN_LOG=$dir/log "$QUORVEL" init conf.yaml) >"$dir/out" 2>"$dir/err" || rc=$?
[[ $rc == 0 && $(tail -n1 "$dir/out") == "wrote conf.yaml" && -f $dir/work/conf.yaml ]] || fail "exit $rc"

# An existing target without --force: refused before tavrin runs.
case="existing target"
dir=$work/existing && mkdir -p "$dir/work" && echo "mine" >"$dir/work/quorvel.yaml"
rc=0
(cd "$dir/work" && FAKE_TAVRIN_LOG=$dir/log "$QUORVEL" init --tavrin-bin "$fake") >"$dir/out" 2>"$dir/err" || rc=$?
touch "$dir/log"
[[ $rc == 2 ]] || fail "exit $rc"
[[ $(cat "$dir/err") == "quorvel: config error: quorvel.yaml already exists (use --force to overwrite)" ]] || fail "unexpected stderr"
[[ ! -s $dir/log ]] || fail "tavrin ran"
[[ $(cat "$dir/work/quorvel.yaml") == mine ]] || fail "target changed"
[[ ! -s $dir/out ]] || fail "stdout not empty"

# A dangling symbolic link counts as something in the way.
case="dangling link"
dir=$work/dangling && mkdir -p "$dir/work" && ln -s "$dir/nowhere" "$dir/work/q.yaml"
rc=0
(cd "$dir/work" && FAKE_TAVRIN_LOG=$dir/log "$QUORVEL" init q.yaml --tavrin-bin "$fake") >"$dir/out" 2>"$dir/err" || rc=$?
[[ $rc == 2 && $(cat "$dir/err") == *"q.yaml already exists"* && ! -e $dir/nowhere ]] || fail "exit $rc"

# The same with --force: both tavrin runs get --force and the file is replaced.
case="existing target with --force"
(cd "$work/existing/work" && FAKE_TAVRIN_LOG=$work/existing/log "$QUORVEL" init --force --tavrin-bin "$fake") >"$dir/out" 2>"$dir/err"
rc=$?
[[ $rc == 0 ]] || fail "exit $rc"
[[ $(cat "$work/existing/log") == $'init tavrin.toml --force\ninit tavrin.judge.toml --force' ]] || fail "tavrin ran as: $(cat "$work/existing/log")"
[[ $(sum_of "$work/existing/work/quorvel.yaml") == "$template_sum" ]] || fail "target not replaced"

# A tavrin that fails on the second file: its stderr quoted (decoded and
# trimmed), the first file kept, no starter file written.
case="failing tavrin"
dir=$work/failing && mkdir -p "$dir/work"
rc=0
(cd "$dir/work" && FAKE_TAVRIN_FAIL_ON=tavrin.judge.toml FAKE_TAVRIN_LOG=$dir/log "$QUORVEL" init --tavrin-bin "$fake") >"$dir/out" 2>"$dir/err" || rc=$?
[[ $rc == 2 ]] || fail "exit $rc"
[[ $(cat "$dir/err") == "quorvel: config error: \`$fake init tavrin.judge.toml\` failed: cannot scaffold tavrin.judge.toml: "$'\uFFFD'" bad" ]] || fail "unexpected stderr"
[[ -f $dir/work/tavrin.toml ]] || fail "first scaffolded file removed"
[[ ! -e $dir/work/quorvel.yaml ]] || fail "starter file written"

case="failing tavrin leaves no starter file"
dir=$work/failing_fresh && mkdir -p "$dir/work"
rc=0
(cd "$dir/work" && FAKE_TAVRIN_FAIL_ON=tavrin.toml "$QUORVEL" init --tavrin-bin "$fake") >"$dir/out" 2>"$dir/err" || rc=$?
[[ $rc == 2 && ! -e $dir/work/quorvel.yaml && -z $(ls -A "$dir/work") ]] || fail "exit $rc, left: $(ls -A "$dir/work")"

# A target whose folder cannot take the file is refused before tavrin runs,
# with the folder named: nothing is scaffolded for a file that cannot be
# written. Each row: case name, what to make in the work directory, target,
# expected error line.
folder_rows=(
  "missing folder|:|sub/my.yaml|quorvel: cannot write \`sub/my.yaml\`: its folder \`sub\`: No such file or directory (os error 2)"
  "folder is a file|echo x >plain|plain/my.yaml|quorvel: cannot write \`plain/my.yaml\`: its folder \`plain\`: Not a directory (os error 20)"
)
# Permissions do not stop root, so the read-only folder is a row for others.
if (($(id -u) != 0)); then
  folder_rows+=("read-only folder|mkdir ro && chmod 555 ro|ro/my.yaml|quorvel: cannot write \`ro/my.yaml\`: its folder \`ro\`: Permission denied (os error 13)")
fi
for row in "${folder_rows[@]}"; do
  IFS='|' read -r name setup target want <<<"$row"
  case="folder: $name"
  dir=$work/folder_$(printf '%s' "$name" | tr -c 'a-z0-9' '_')
  mkdir -p "$dir/work"
  (cd "$dir/work" && eval "$setup")
  before=$(ls -A "$dir/work")
  rc=0
  (cd "$dir/work" && FAKE_TAVRIN_LOG=$dir/log "$QUORVEL" init "$target" --tavrin-bin "$fake") >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  touch "$dir/log"
  [[ $rc == 2 ]] || fail "exit $rc"
  [[ $(cat "$dir/err") == "$want" ]] || fail "unexpected stderr, wanted: $want"
  [[ ! -s $dir/log ]] || fail "tavrin ran: $(cat "$dir/log")"
  [[ $(ls -A "$dir/work") == "$before" ]] || fail "left files: $(ls -A "$dir/work")"
  [[ ! -s $dir/out ]] || fail "stdout not empty"
done

# A starter file the user may write, in a folder they may not add a file to
# (a 0666 file in root's 0755 folder): the template would be written to a
# new file there and renamed over it, so it is refused before tavrin runs
# and the file is kept. Without --force it is refused as existing, as in
# any folder: what the folder's refusal offers writes over the file, which
# --force is there to allow. With --force the folder's refusal says why and
# what mends it, and the mend, run as printed, writes the template into the
# file itself, its mode kept, nothing made beside it and nothing
# scaffolded. Root passes every mode, so as root the run is made as another
# user.
as_user=()
if (($(id -u) == 0)); then
  as_user=(setpriv --reuid 4242 --regid 4242 --clear-groups --)
fi
dir=$work/writable_file_in_locked_folder
mkdir -p "$dir/work/ro" "$dir/bin"
ln -s "$QUORVEL" "$dir/bin/quorvel"
chmod 711 "$work" "$dir" "$dir/work"
chmod 755 "$dir/bin"
: >"$dir/log"
chmod 666 "$dir/log"
folder=$(realpath "$dir/work/ro")
mend="quorvel schema > ro/my.yaml"
locked_rows=(
  # flags | the error line | the command it offers
  "|quorvel: config error: ro/my.yaml already exists (use --force to overwrite)|"
  "--force|quorvel: cannot write \`ro/my.yaml\`: its folder \`$folder\` takes no new file: Permission denied (os error 13); quorvel writes a new file in that folder and renames it over \`$folder/my.yaml\`, so that no reader ever sees half of it; a \`PATH\` in a folder you may add files to mends it, or \`$mend\`, which writes the template into the file itself and leaves \`tavrin.toml\` and \`tavrin.judge.toml\` as they are|$mend"
)
for row in "${locked_rows[@]}"; do
  IFS='|' read -r force want offered <<<"$row"
  case="a writable file in a folder that takes no new file ${force:-without --force}"
  chmod 755 "$dir/work/ro"
  echo "kept: yes" >"$dir/work/ro/my.yaml"
  chmod 666 "$dir/work/ro/my.yaml"
  chmod 555 "$dir/work/ro"
  rc=0
  (cd "$dir/work" && FAKE_TAVRIN_LOG=$dir/log "${as_user[@]}" "$QUORVEL" init ro/my.yaml $force --tavrin-bin "$fake") \
    >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  [[ $rc == 2 ]] || fail "exit $rc"
  [[ $(cat "$dir/err") == "$want" ]] || fail "unexpected stderr, wanted: $want"
  [[ ! -s $dir/log ]] || fail "tavrin ran: $(cat "$dir/log")"
  [[ $(cat "$dir/work/ro/my.yaml") == "kept: yes" ]] || fail "the file changed"
  [[ $(ls -A "$dir/work") == ro ]] || fail "left files: $(ls -A "$dir/work")"
  # The command offered, run as printed where quorvel ran, by the same user.
  said=$(offered_commands "$(cat "$dir/err")")
  [[ $said == "$offered" ]] || fail "offered: ${said:-nothing}, wanted: ${offered:-nothing}"
  [[ -n $said ]] || continue
  case="$case: \`$said\`"
  rc=0
  (cd "$dir/work" && PATH=$dir/bin:$PATH "${as_user[@]}" sh -c "$said") >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  [[ $rc == 0 ]] || fail "exit $rc"
  [[ $(sum_of "$dir/work/ro/my.yaml") == "$template_sum" ]] || fail "the template is not in the file"
  [[ $(stat -c '%a %u' "$dir/work/ro/my.yaml") == "666 $(id -u)" ]] || fail "not the same file: $(stat -c '%a %u' "$dir/work/ro/my.yaml")"
  [[ $(ls -A "$dir/work/ro") == my.yaml && $(ls -A "$dir/work") == ro ]] || fail "left files: $(ls -AR "$dir/work")"
done
chmod 755 "$dir/work/ro"

# Only a regular file is ever replaced, even with --force: a folder, a
# FIFO, a socket, a device, a kernel file (the way to /proc/self/status
# goes through /proc/<pid>, a folder the user never named, and no `>`
# writes there either) or a name of one of quorvel's descriptors at any
# of the three names (the starter file, and tavrin.toml and tavrin.judge.toml
# in the current folder) is refused, naming it and what it is, before tavrin
# runs or anything is written. Without --force the answer is the same, never
# one that points at --force, which cannot get past it. Device nodes are made here, never taken from /dev,
# and a name of standard output is tried only while standard output is a
# file in the scratch folder, so that a fault cannot replace the machine's
# own. Each row: case name, what to make in the work directory, the starter
# file, the expected error line, what must still stand there afterwards.
socket_at() { python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }
odd_rows=(
  "a FIFO|mkfifo q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: it is a FIFO, not a regular file|[[ -p q.yaml ]]"
  "a link to a FIFO|mkfifo fifo && ln -s fifo q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: it is a FIFO, not a regular file|[[ -L q.yaml && -p fifo ]]"
  "a socket|socket_at q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: it is a socket, not a regular file|[[ -S q.yaml ]]"
  "standard output by its number|:|/proc/self/fd/1|quorvel: cannot write \`/proc/self/fd/1\`: it names descriptor 1, not a regular file|:"
  "a kernel file|:|/proc/self/status|quorvel: cannot write \`/proc/self/status\`: it is a kernel file (procfs), not one that can hold a report|:"
  "a link to a kernel file|ln -s /proc/self/status q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: it is a kernel file (procfs), not one that can hold a report|[[ \$(readlink q.yaml) == /proc/self/status ]]"
  "a link to /dev/stdout|ln -s /dev/stdout q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: it names descriptor 1, not a regular file|[[ \$(readlink q.yaml) == /dev/stdout ]]"
  "tavrin.toml a FIFO|mkfifo tavrin.toml|q.yaml|quorvel: cannot scaffold \`tavrin.toml\`: it is a FIFO, not a regular file|[[ -p tavrin.toml ]]"
  "tavrin.judge.toml a socket|socket_at tavrin.judge.toml|q.yaml|quorvel: cannot scaffold \`tavrin.judge.toml\`: it is a socket, not a regular file|[[ -S tavrin.judge.toml ]]"
  "tavrin.judge.toml a link to /dev/stdout|ln -s /dev/stdout tavrin.judge.toml|q.yaml|quorvel: cannot scaffold \`tavrin.judge.toml\`: it names descriptor 1, not a regular file|[[ -L tavrin.judge.toml ]]"
)
# A folder at any of the three names, also through a link. Without --force
# tavrin would scaffold the first file and then fail on a folder at the
# second, and a starter file already there must not hide a folder at a
# tavrin name behind a refusal that --force cannot lift.
odd_rows+=(
  "tavrin.toml a folder|mkdir tavrin.toml|q.yaml|quorvel: cannot scaffold \`tavrin.toml\`: Is a directory (os error 21)|[[ -d tavrin.toml ]]"
  "tavrin.judge.toml a folder|mkdir tavrin.judge.toml|q.yaml|quorvel: cannot scaffold \`tavrin.judge.toml\`: Is a directory (os error 21)|[[ -d tavrin.judge.toml ]]"
  "tavrin.judge.toml a link to a folder|mkdir real && ln -s real tavrin.judge.toml|q.yaml|quorvel: cannot scaffold \`tavrin.judge.toml\`: Is a directory (os error 21)|[[ -L tavrin.judge.toml && -d real && -z \$(ls -A real) ]]"
  "tavrin.toml a folder, the starter file there|mkdir tavrin.toml && echo mine >q.yaml|q.yaml|quorvel: cannot scaffold \`tavrin.toml\`: Is a directory (os error 21)|[[ -d tavrin.toml && \$(cat q.yaml) == mine ]]"
  "the starter file a folder|mkdir q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: Is a directory (os error 21)|[[ -d q.yaml && -z \$(ls -A q.yaml) ]]"
  "the starter file a link to a folder|mkdir real && ln -s real q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: Is a directory (os error 21)|[[ -L q.yaml && -d real && -z \$(ls -A real) ]]"
)
if (($(id -u) == 0)); then
  odd_rows+=(
    "a device|mknod -m 666 null c 1 3|null|quorvel: cannot write \`null\`: it is a character device, not a regular file|[[ -c null ]]"
    "a link to a device|mknod -m 666 null c 1 3 && ln -s null q.yaml|q.yaml|quorvel: cannot write \`q.yaml\`: it is a character device, not a regular file|[[ -L q.yaml && -c null ]]"
    "tavrin.toml a device|mknod -m 666 tavrin.toml c 1 3|q.yaml|quorvel: cannot scaffold \`tavrin.toml\`: it is a character device, not a regular file|[[ -c tavrin.toml ]]"
  )
else
  echo "SKIP: device rows of init need root to make device nodes"
fi
# odd_case NAME SETUP TARGET WANT STILL [PREFIX...]: one row, the program
# run behind PREFIX (another user), with the flags in `odd_flags`. A fault
# that writes into a FIFO nobody reads would wait for ever, so the run is
# given a time limit.
odd_flags=(--force)
odd_case() {
  local name=$1 setup=$2 target=$3 want=$4 still=$5
  shift 5
  case="not a regular file: $name"
  dir=$work/odd_$(printf '%s' "$name$*${odd_flags[*]}" | tr -c 'a-z0-9' '_')
  mkdir -p "$dir/work"
  (cd "$dir/work" && eval "$setup")
  : >"$dir/log"
  chmod 777 "$dir" "$dir/work"
  chmod 666 "$dir/log"
  before=$(ls -A "$dir/work")
  rc=0
  (cd "$dir/work" && FAKE_TAVRIN_LOG=$dir/log timeout -k 5 60 "$@" "$QUORVEL" init "$target" "${odd_flags[@]}" --tavrin-bin "$fake") \
    >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  [[ $rc == 2 ]] || fail "exit $rc"
  [[ $(cat "$dir/err") == "$want" ]] || fail "unexpected stderr, wanted: $want"
  [[ ! -s $dir/log ]] || fail "tavrin ran: $(cat "$dir/log")"
  [[ $(ls -A "$dir/work") == "$before" ]] || fail "left files: $(ls -A "$dir/work")"
  [[ ! -s $dir/out ]] || fail "stdout not empty"
  (cd "$dir/work" && eval "$still") || fail "not as it was: $(ls -l "$dir/work")"
}
for flags in --force ""; do
  read -ra odd_flags <<<"$flags"
  how="with --force"
  [[ -n $flags ]] || how="without --force"
  for row in "${odd_rows[@]}"; do
    IFS='|' read -r name setup target want still <<<"$row"
    odd_case "$name, $how" "$setup" "$target" "$want" "$still"
  done
done
odd_flags=(--force)
# As a user, /dev/stdout could not be replaced, but both tavrin files were
# scaffolded before the starter file failed: refused before that now too.
if (($(id -u) == 0)); then
  odd_case "a link to /dev/stdout" "ln -s /dev/stdout q.yaml" q.yaml \
    "quorvel: cannot write \`q.yaml\`: it names descriptor 1, not a regular file" "[[ -L q.yaml ]]" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups --
fi

# --force over a link to a regular file replaces the file the link leads
# to, whose folder was checked, and keeps the link.
case="link to a regular file with --force"
dir=$work/link_regular && mkdir -p "$dir/work/real"
echo "mine" >"$dir/work/real/kept.yaml"
ln -s real/kept.yaml "$dir/work/q.yaml"
rc=0
(cd "$dir/work" && "$QUORVEL" init q.yaml --force --tavrin-bin "$fake") >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
[[ $rc == 0 ]] || fail "exit $rc"
[[ $(readlink "$dir/work/q.yaml") == real/kept.yaml ]] || fail "the link was replaced"
[[ $(sum_of "$dir/work/real/kept.yaml") == "$template_sum" ]] || fail "the file the link leads to was not written"

# A missing binary: the start error, the file name and the minimum version.
run_case "missing binary" --tavrin-bin ./no-such-tavrin
[[ $rc == 2 ]] || fail "exit $rc"
[[ $(cat "$dir/err") == "quorvel: config error: could not run \`./no-such-tavrin init tavrin.toml\`: No such file or directory (os error 2). Is tavrin (0.18.0+) installed and on PATH? Install it or pass --tavrin-bin <path>." ]] || fail "unexpected stderr"
[[ -z $(ls -A "$dir/work") ]] || fail "left files: $(ls -A "$dir/work")"

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
