#!/usr/bin/env bash
# `quorvel run -o` naming a descriptor: /dev/fd/N, /proc/self/fd/N,
# /proc/thread-self/fd/N, /dev/stdout. A descriptor the shell opened is
# written where it stands (appended when the shell appends); one it did not
# open is refused before the provider is asked, in text and JSON, however
# the program's own descriptors (its signal pipe, its journal) stand at
# that number meanwhile: before the mend the report went into them and was
# lost, with exit code 0 or 251. A standard stream the shell closed counts
# as open on /dev/null. A link to a descriptor name that a member of a team
# folder's group put there is refused as any other such link, naming it,
# even for a descriptor the shell opened; the runner's own link there is
# followed. Through procfs mounted a second time, quorvel's own descriptor
# is still its own.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/lib/checks.sh"
# uid 4242 runs the program in a folder of its own below $work.
for_other_users
program=$QUORVEL

as_root=false
[[ $(id -u) == 0 ]] && as_root=true

count=0

# fresh_dir UID: a new folder owned by UID holding a completing run
# (report_writer) and `log`, which holds one earlier line.
fresh_dir() {
  count=$((count + 1))
  dir=$work/case$count
  mkdir "$dir"
  report_writer "$dir"
  echo "an earlier line" >"$dir/log"
  chown -R "$1:$1" "$dir"
}

# quorvel_with UID REDIRECTIONS ARGS...: `quorvel run q.yaml ARGS` in $dir
# as UID, with standard output in $dir/out, standard error in $dir/err and
# the shell REDIRECTIONS after those (`4>&-`, `3>>log`); its exit code in
# `rc`, and in `asked` whether the provider was asked.
quorvel_with() {
  local uid=$1 redirections=$2
  shift 2
  local as=()
  [[ $uid == 0 ]] || as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
  rm -f "$dir/asked"
  rc=0
  (cd "$dir" && eval "exec env HOME=\"\$dir\" LOCALAPPDATA=\"\$dir/state\" APPDATA=\"\$dir/config\" \
    QUORVEL_WATCH_DIR=\"\$dir/journal\" \"\${as[@]}\" \"\$program\" run q.yaml \"\$@\" \
    >out 2>err </dev/null $redirections") || rc=$?
  asked=$([[ -e $dir/asked ]] && echo yes || echo no)
}

# --- A descriptor the shell did not open ----------------------------------------

for target in /dev/fd/4 /dev/fd/5 /proc/self/fd/4 /proc/self/fd/5 /proc/thread-self/fd/4; do
  for format in text json; do
    name="$target, closed in the shell ($format)"
    fresh_dir 0
    quorvel_with 0 '4>&- 5>&-' -o "$target" --format "$format"
    expect_eq "$name: exit code" "$rc" 2
    expect_eq "$name: error line" "$(cat "$dir/err")" \
      "quorvel: cannot write the output \`$target\`: descriptor ${target##*/} was not open when quorvel started: Bad file descriptor (os error 9)"
    expect_eq "$name: standard output" "$(cat "$dir/out")" ""
    expect_eq "$name: the provider was never asked" "$asked" no
  done
done

# --- A descriptor the shell opened ----------------------------------------------

# The log holds an earlier line; the report must follow it.
given=(
  # name | --output | redirection of the log
  "/dev/fd/3 appended to|/dev/fd/3|3>>log"
  "/proc/self/fd/3 appended to|/proc/self/fd/3|3>>log"
  "/dev/fd/4 appended to, 3 closed|/dev/fd/4|3>&- 4>>log"
  "/dev/stdout appended to|/dev/stdout|>>log"
)
for row in "${given[@]}"; do
  IFS='|' read -r what target redirection <<<"$row"
  for format in text json; do
    name="$what ($format)"
    fresh_dir 0
    quorvel_with 0 "$redirection" -o "$target" --format "$format"
    expect_eq "$name: exit code" "$rc" 0
    expect_eq "$name: the earlier line" "$(head -n 1 "$dir/log")" "an earlier line"
    expect_report "$name" <(tail -n +2 "$dir/log") "$format"
    [[ $format == json ]] && expect_eq "$name: written once" "$(grep -c schema_version "$dir/log")" 1
  done
done

# Standard output closed in the shell: as with >/dev/null, the run completes
# and its report goes nowhere, with nothing said about it.
for target in /dev/stdout /dev/fd/1; do
  name="$target, closed in the shell (json)"
  fresh_dir 0
  quorvel_with 0 '>&-' -o "$target" --format json
  expect_eq "$name: exit code" "$rc" 0
  expect_eq "$name: standard error" "$(cat "$dir/err")" ""
  expect_eq "$name: the provider was asked" "$asked" yes
done

# --- A link to a descriptor name in a team folder -----------------------------

# The team folder: mode 0775, owner uid 4343, group 4242. Each runner meets
# a link of another member's (uid 4242 for root, 4243 for uid 4242) and one
# of its own, both to /proc/self/fd/4, with descriptor 4 the shell's log.
if $as_root; then
  runners=(
    # name | uid | another member
    "root|0|4242"
    "uid 4242|4242|4243"
  )
  for runner in "${runners[@]}"; do
    IFS='|' read -r who uid other <<<"$runner"
    for row in "a member's link|$other|refused" "the runner's own link|$uid|written"; do
      IFS='|' read -r whose owner outcome <<<"$row"
      for format in text json; do
        name="$whose to /proc/self/fd/4 in a team folder, as $who ($format)"
        fresh_dir "$uid"
        mkdir "$dir/team"
        chown 4343:4242 "$dir/team"
        chmod 0775 "$dir/team"
        ln -s /proc/self/fd/4 "$dir/team/r.$format"
        chown -h "$owner:$owner" "$dir/team/r.$format"
        quorvel_with "$uid" '4>>log' -o "team/r.$format" --format "$format"
        expect_eq "$name: still the link" "$(readlink "$dir/team/r.$format")" /proc/self/fd/4
        expect_eq "$name: the earlier line" "$(head -n 1 "$dir/log")" "an earlier line"
        if [[ $outcome == refused ]]; then
          expect_eq "$name: exit code" "$rc" 2
          expect_eq "$name: error line" "$(cat "$dir/err")" \
            "quorvel: cannot write the output \`team/r.$format\`: the link \`$(realpath "$dir")/team/r.$format\` belongs to uid $owner, in a folder its group may write: Operation not permitted (os error 1)"
          expect_eq "$name: standard output" "$(cat "$dir/out")" ""
          expect_eq "$name: the provider was never asked" "$asked" no
          expect_eq "$name: nothing reached the log" "$(cat "$dir/log")" "an earlier line"
        else
          expect_eq "$name: exit code" "$rc" 0
          expect_report "$name" <(tail -n +2 "$dir/log") "$format"
        fi
      done
    done
  done
else
  echo "SKIP: links of other users need root"
fi

# --- Another process's descriptor ---------------------------------------------

# A script that names its own shell's output, `-o /proc/$$/fd/1`, as the
# target: quorvel holds no such descriptor, so the name is refused before
# the provider is asked, whatever the shell's output is. Before the mend a
# pipe's link text was taken for a file's name (the write failing once the
# run was paid for), and a file (`script.sh > log`) was replaced by a
# rename, so that the shell's own lines went on into the unlinked file and
# were lost. The same name reached through a link, and a thread's name of
# it, are the same descriptor. `init --force` never replaces it either.
fake_tavrin=${FIXTURES:?FIXTURES must name the fixtures folder}/cli/fake_tavrin
targets=(
  # name | the target, in the script's words | shown in the error as
  "/proc/\$\$/fd/1|/proc/\$\$/fd/1|/proc/{pid}/fd/1"
  "a task's name of it|/proc/\$\$/task/\$\$/fd/1|/proc/{pid}/task/{pid}/fd/1"
  "a link to it|to-shell|to-shell"
)
for row in "${targets[@]}"; do
  IFS='|' read -r what target shown <<<"$row"
  for output in file pipe; do
    for command in run init; do
      name="$what, the shell's output a $output ($command)"
      fresh_dir 0
      if [[ $command == run ]]; then
        invocation="\"\$1\" run q.yaml -o \"$target\" --format json"
      else
        invocation="FAKE_TAVRIN_LOG=tavrin.log \"\$1\" init --force --tavrin-bin \"\$2\" \"$target\""
      fi
      cat >"$dir/script.sh" <<SCRIPT
echo "the shell's line before"
echo \$\$ >pid
ln -s /proc/\$\$/fd/1 to-shell
$invocation 2>err </dev/null
echo \$? >rc
echo "the shell's line after"
SCRIPT
      rm -f "$dir/asked"
      if [[ $output == file ]]; then
        (cd "$dir" && env HOME="$dir" LOCALAPPDATA="$dir/state" QUORVEL_WATCH_DIR="$dir/journal" \
          timeout 120 bash script.sh "$program" "$fake_tavrin" >shell.log)
      else
        (cd "$dir" && env HOME="$dir" LOCALAPPDATA="$dir/state" QUORVEL_WATCH_DIR="$dir/journal" \
          timeout 120 bash script.sh "$program" "$fake_tavrin" | cat >shell.log)
      fi
      pid=$(cat "$dir/pid")
      expect_eq "$name: exit code" "$(cat "$dir/rc")" 2
      if [[ $command == run ]]; then
        expect_eq "$name: error line" "$(cat "$dir/err")" \
          "quorvel: cannot write the output \`${shown//\{pid\}/$pid}\`: it names descriptor 1 of another process ($pid), which quorvel cannot write where it stands; \`/dev/stdout\`, or \`/dev/fd/N\` for a descriptor N that quorvel was started with, writes to the caller's output"
        expect_eq "$name: the provider was never asked" "$([[ -e $dir/asked ]] && echo yes || echo no)" no
      else
        expect_eq "$name: error line" "$(cat "$dir/err")" \
          "quorvel: cannot write \`${shown//\{pid\}/$pid}\`: it names descriptor 1 of another process ($pid), not a regular file"
        expect_eq "$name: tavrin never ran" "$(cat "$dir/tavrin.log" 2>/dev/null)" ""
      fi
      expect_eq "$name: the shell's own lines" "$(cat "$dir/shell.log")" \
        $'the shell\'s line before\nthe shell\'s line after'
    done
  done
done

# What the refusal offers, `/dev/stdout` in place of the other process's
# name, run as printed: the report lands in the script's output, between
# its own lines, whether that output is a file or a pipe.
for output in file pipe; do
  name="/dev/stdout in place of /proc/\$\$/fd/1, the shell's output a $output"
  fresh_dir 0
  cat >"$dir/script.sh" <<'SCRIPT'
echo "the shell's line before"
"$1" run q.yaml -o /dev/stdout --format json 2>err </dev/null
echo $? >rc
echo "the shell's line after"
SCRIPT
  if [[ $output == file ]]; then
    (cd "$dir" && env HOME="$dir" LOCALAPPDATA="$dir/state" QUORVEL_WATCH_DIR="$dir/journal" \
      timeout 120 bash script.sh "$program" >shell.log)
  else
    (cd "$dir" && env HOME="$dir" LOCALAPPDATA="$dir/state" QUORVEL_WATCH_DIR="$dir/journal" \
      timeout 120 bash script.sh "$program" | cat >shell.log)
  fi
  expect_eq "$name: exit code" "$(cat "$dir/rc")" 0
  expect_eq "$name: the shell's first line" "$(head -n 1 "$dir/shell.log")" "the shell's line before"
  expect_eq "$name: the shell's last line" "$(tail -n 1 "$dir/shell.log")" "the shell's line after"
  expect_report "$name" <(sed '1d;$d' "$dir/shell.log") json
done

# The shell's own pid names quorvel's descriptors once quorvel takes its
# place (`exec`): as /proc/self/fd/1, written where it stands.
for format in text json; do
  name="/proc/\$\$/fd/1 of the shell quorvel replaced ($format)"
  fresh_dir 0
  rc=0
  (cd "$dir" && env HOME="$dir" LOCALAPPDATA="$dir/state" QUORVEL_WATCH_DIR="$dir/journal" \
    bash -c 'exec "$1" run q.yaml -o "/proc/$$/fd/1" --format "$2"' sh "$program" "$format" >>log 2>err </dev/null) ||
    rc=$?
  expect_eq "$name: exit code" "$rc" 0
  expect_eq "$name: the earlier line" "$(head -n 1 "$dir/log")" "an earlier line"
  expect_report "$name" <(tail -n +2 "$dir/log") "$format"
done

# --- Through a second procfs -----------------------------------------------------

# procfs mounted again elsewhere (`mount -t proc proc /mnt/p2`, in a mount
# namespace of the test's own) is a file system of its own: quorvel's own
# descriptor through it is still quorvel's, written where it stands. Before
# the mend it was refused as "descriptor 3 of another process", the
# process being quorvel itself.
if $as_root && unshare -m true 2>/dev/null; then
  for target in "p2/self/fd/3" "p2/thread-self/fd/3"; do
    for format in text json; do
      name="$target, procfs mounted a second time ($format)"
      fresh_dir 0
      mkdir "$dir/p2"
      rm -f "$dir/asked"
      rc=0
      (cd "$dir" && exec env HOME="$dir" LOCALAPPDATA="$dir/state" APPDATA="$dir/config" \
        QUORVEL_WATCH_DIR="$dir/journal" unshare -m sh -c 'mount -t proc proc p2 && exec "$@"' sh \
        "$program" run q.yaml -o "$target" --format "$format" >out 2>err </dev/null 3>>log) || rc=$?
      expect_eq "$name: exit code" "$rc" 0
      expect_eq "$name: no error" "$(grep -c '^quorvel:' "$dir/err")" 0
      expect_eq "$name: the earlier line" "$(head -n 1 "$dir/log")" "an earlier line"
      expect_report "$name" <(tail -n +2 "$dir/log") "$format"
      expect_eq "$name: the second procfs went with its namespace" "$(ls "$dir/p2")" ""
    done
  done
else
  echo "SKIP: a second procfs needs root and a mount namespace of its own"
fi

if ((failures)); then
  echo "$failures descriptor target check(s) failed"
  exit 1
fi
echo "descriptor targets: all checks passed"
