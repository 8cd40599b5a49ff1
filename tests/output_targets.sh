#!/usr/bin/env bash
# Where `quorvel run --output` can and cannot write, in text and JSON: a
# target that cannot be written, or is the configuration file, is refused
# before the provider is asked anything; a name of one of the program's own
# descriptors (/dev/stdout, /dev/fd/1…) is written through it, appended when
# the shell appends; a regular file is replaced where a link leads, the
# link kept; devices and FIFOs are written in place, never replaced; a write
# that still fails names the file and the step, and keeps the report; a run
# ended by a signal leaves nothing of its own beside the output.
#
# Device nodes are made in the scratch folder (as root), never taken from
# /dev: a fault here must not replace the machine's own.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/lib/checks.sh"
# Some rows run the program as another user, in folders below $work.
for_other_users
# Its runs publish in a journal of their own, beside its other scratch files.
export QUORVEL_WATCH_DIR=$work/journal

# One worker turn, completed at once; each request leaves `asked` behind.
report_writer "$work"

as_root=false
[[ $(id -u) == 0 ]] && as_root=true

# run_in DIR NAME ARGS...: quorvel in DIR; NAME.out, NAME.err and NAME.rc in
# $work, and whether the provider was asked in NAME.asked.
run_in() {
  local dir=$1 name=$2
  shift 2
  rm -f "$dir/asked"
  local rc=0
  (cd "$dir" && "$QUORVEL" run q.yaml "$@") >"$work/$name.out" 2>"$work/$name.err" </dev/null || rc=$?
  echo "$rc" >"$work/$name.rc"
  if [[ -e $dir/asked ]]; then echo yes; else echo no; fi >"$work/$name.asked"
}

# --- Refused before the first request -------------------------------------

mkdir "$work/outdir"
: >"$work/plain"
cp "$work/q.yaml" "$work/q.yaml.kept"
ln -s q.yaml "$work/to-config"
refusals=(
  # name | --output | error after "quorvel: "
  "missing folder|missing/run.txt|cannot write the output \`missing/run.txt\`: its folder \`missing\`: No such file or directory (os error 2)"
  "a directory|outdir|cannot write the output \`outdir\`: Is a directory (os error 21)"
  "a file as folder|plain/run.txt|cannot write the output \`plain/run.txt\`: its folder \`plain\`: Not a directory (os error 20)"
  "the configuration|q.yaml|cannot write the output \`q.yaml\`: it is the configuration file"
  "a link to the configuration|to-config|cannot write the output \`to-config\`: it is the configuration file"
  "standard input|/dev/stdin|cannot write the output \`/dev/stdin\`: descriptor 0 is open for reading only: Bad file descriptor (os error 9)"
  "a closed descriptor|/dev/fd/47|cannot write the output \`/dev/fd/47\`: descriptor 47 was not open when quorvel started: Bad file descriptor (os error 9)"
)
# expect_refused NAME TARGET MESSAGE: `-o TARGET` is refused with MESSAGE
# before the provider is asked, for either format, and nothing is changed.
expect_refused() {
  local name=$1 target=$2 message=$3 format
  for format in text json; do
    run_in "$work" refused -o "$target" --format "$format"
    expect_eq "$name ($format): exit code" "$(cat "$work/refused.rc")" 2
    expect_eq "$name ($format): error line" "$(cat "$work/refused.err")" "quorvel: $message"
    expect_eq "$name ($format): standard output" "$(cat "$work/refused.out")" ""
    expect_eq "$name ($format): the provider was never asked" "$(cat "$work/refused.asked")" no
    expect_eq "$name ($format): the configuration is unchanged" "$(cat "$work/q.yaml")" "$(cat "$work/q.yaml.kept")"
    cp "$work/q.yaml.kept" "$work/q.yaml"
  done
}
for row in "${refusals[@]}"; do
  IFS='|' read -r name target message <<<"$row"
  expect_refused "$name" "$target" "$message"
done
expect_eq "a directory: still a directory" "$([[ -d $work/outdir ]] && echo yes)" yes

# A folder the user may not write: as root, the run is made as nobody.
shared=$work/shared
mkdir -p "$shared/locked"
cp "$work/agent.sh" "$work/q.yaml" "$shared/"
# The run's own folder is open to it, so that its provider and journal can
# write there.
chmod 755 "$work" "$shared/locked"
chmod 1777 "$shared"
chmod 555 "$shared/locked"
as_user=()
if $as_root; then
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
# A file the user may write in that folder (a 0666 report in root's
# folder): the report would be written to a new file beside it and renamed
# over it, which the folder does not take. Refused before the provider is
# asked, saying so and what mends it; the mend it offers, the shell's `>`
# in place of `-o`, run as printed, writes the report into the file
# itself, which stays root's and 0666, with nothing made beside it.
# name|-o target|error line
refusals=("unwritable folder|locked/run.txt|quorvel: cannot write the output \`locked/run.txt\`: its folder \`locked\`: Permission denied (os error 13)")
if $as_root; then
  chmod 755 "$shared/locked"
  echo "an earlier report" >"$shared/locked/r.json"
  chmod 666 "$shared/locked/r.json"
  chmod 555 "$shared/locked"
  locked_folder=$(realpath "$shared/locked")
  refusals+=("a writable file in an unwritable folder|locked/r.json|quorvel: cannot write the output \`locked/r.json\`: its folder \`$locked_folder\` takes no new file: Permission denied (os error 13); quorvel writes a new file in that folder and renames it over \`$locked_folder/r.json\`, so that no reader ever sees half of it; an output in a folder you may add files to, or standard output with \`>\` in place of \`-o\`, mends it")
else
  echo "SKIP: a writable file in a folder that takes no new file: only root can run quorvel as another user here"
fi
shell_mend="standard output with \`>\` in place of \`-o\`"
for row in "${refusals[@]}"; do
  IFS='|' read -r name target said <<<"$row"
  for format in text json; do
    rm -f "$shared/asked"
    rc=0
    (cd "$shared" && QUORVEL_WATCH_DIR=$shared/watch "${as_user[@]}" "$QUORVEL" run q.yaml -o "$target" --format "$format") \
      >"$work/locked.out" 2>"$work/locked.err" </dev/null || rc=$?
    expect_eq "$name ($format): exit code" "$rc" 2
    expect_eq "$name ($format): error line" "$(cat "$work/locked.err")" "$said"
    expect_eq "$name ($format): the provider was never asked" "$([[ -e $shared/asked ]] && echo yes || echo no)" no
    [[ $said == *"$shell_mend"* ]] || continue
    expect_eq "$name ($format): the file is unchanged" "$(cat "$shared/$target")" "an earlier report"
    before=$(ls -A "$(dirname "$shared/$target")")
    rc=0
    (cd "$shared" && QUORVEL_WATCH_DIR=$shared/watch "${as_user[@]}" "$QUORVEL" run q.yaml --format "$format") \
      >"$shared/$target" 2>"$work/locked.err" </dev/null || rc=$?
    expect_eq "$name ($format), through \`>\`: exit code" "$rc" 0
    expect_report "$name ($format), through \`>\`" "$shared/$target" "$format"
    expect_eq "$name ($format), through \`>\`: the same file" "$(stat -c '%u %a' "$shared/$target")" "0 666"
    expect_eq "$name ($format), through \`>\`: nothing beside it" "$(ls -A "$(dirname "$shared/$target")")" "$before"
    chmod 755 "$(dirname "$shared/$target")"
    echo "an earlier report" >"$shared/$target"
    chmod 555 "$(dirname "$shared/$target")"
  done
done

# Standard output appended to a file in that folder: /dev/stdout is written
# through the descriptor, so the folder does not matter and the earlier
# line stays.
chmod 755 "$shared/locked"
echo "an earlier line" >"$shared/locked/run.log"
chmod 666 "$shared/locked/run.log"
chmod 555 "$shared/locked"
rc=0
(cd "$shared" && QUORVEL_WATCH_DIR=$shared/watch "${as_user[@]}" "$QUORVEL" run q.yaml -o /dev/stdout --format json) \
  >>"$shared/locked/run.log" 2>"$work/locked.err" </dev/null || rc=$?
expect_eq "standard output in an unwritable folder: exit code" "$rc" 0
expect_eq "standard output in an unwritable folder: the earlier line" "$(head -n 1 "$shared/locked/run.log")" "an earlier line"
expect_report "standard output in an unwritable folder" <(tail -n +2 "$shared/locked/run.log") json

# A sticky folder lets only a file's owner, or the folder's, rename over
# it, whatever the file's mode: a file of the folder's owner (root) is
# refused before the run, the user's own is replaced. The folder is one a
# group shares (1770), as a project's drop folder may be; anyone else's
# file there is refused anyway, as in any folder its group or others may
# write (tests/shared_folders.sh).
if $as_root; then
  sticky=$work/sticky
  user=65533
  mkdir "$sticky"
  cp "$work/agent.sh" "$work/q.yaml" "$sticky/"
  chgrp "$user" "$sticky"
  chmod 1770 "$sticky"
  for row in "the folder owner's|0|2" "the user's own|$user|0"; do
    IFS='|' read -r name owner status <<<"$row"
    for format in text json; do
      rm -f "$sticky/asked"
      echo "an earlier report" >"$sticky/report.$format"
      chown "$owner" "$sticky/report.$format"
      chmod 666 "$sticky/report.$format"
      rc=0
      (cd "$sticky" && QUORVEL_WATCH_DIR=$sticky/watch setpriv --reuid="$user" --regid="$user" --clear-groups -- \
        "$QUORVEL" run q.yaml -o "report.$format" --format "$format") >"$work/sticky.out" 2>"$work/sticky.err" </dev/null ||
        rc=$?
      expect_eq "$name file in a sticky folder ($format): exit code" "$rc" "$status"
      if [[ $status == 0 ]]; then
        expect_report "$name file in a sticky folder ($format)" "$sticky/report.$format" "$format"
      else
        expect_eq "$name file in a sticky folder ($format): error line" "$(cat "$work/sticky.err")" \
          "quorvel: cannot write the output \`report.$format\`: it belongs to another user, in the sticky folder \`$(realpath "$sticky")\`: Operation not permitted (os error 1)"
        expect_eq "$name file in a sticky folder ($format): the provider was never asked" \
          "$([[ -e $sticky/asked ]] && echo yes || echo no)" no
        expect_eq "$name file in a sticky folder ($format): the file is unchanged" "$(cat "$sticky/report.$format")" "an earlier report"
      fi
    done
  done
else
  echo "SKIP: sticky folder rows need root to give a file to another user"
fi
chmod 700 "$work"

# A file of procfs or sysfs holds no report, and their folders take no new
# file, even from root, whose write permission passes every other look:
# refused before the provider is asked, as what it is, naming only the path
# given and offering no mend, and nothing is made there. Before the mend
# the run was paid for, then failed writing its temporary, the report on
# standard output; later the refusal named /proc/<pid>, a folder the user
# never gave, and offered the shell's `>`, which fails there too.
kernel=(
  # name | --output | the error after "quorvel: "
  "a procfs file|/proc/self/status|cannot write the output \`/proc/self/status\`: it is a kernel file (procfs), not one that can hold a report"
  "a procfs file of a descriptor|/proc/self/fdinfo/1|cannot write the output \`/proc/self/fdinfo/1\`: it is a kernel file (procfs), not one that can hold a report"
  "a new file in a procfs folder|/proc/self/fdinfo/quorvel-report.json|cannot write the output \`/proc/self/fdinfo/quorvel-report.json\`: its folder is a kernel folder (procfs), which takes no new file"
  "a new file in a sysfs folder|/sys/kernel/quorvel-report.json|cannot write the output \`/sys/kernel/quorvel-report.json\`: its folder is a kernel folder (sysfs), which takes no new file"
)
for row in "${kernel[@]}"; do
  IFS='|' read -r name target message <<<"$row"
  [[ -d $(dirname "$target") ]] || { echo "SKIP: $name: $(dirname "$target") is not there"; continue; }
  expect_refused "$name" "$target" "$message"
done
[[ -d /sys/kernel ]] && expect_eq "a sysfs folder: nothing made there" "$(ls -a /sys/kernel | grep -c 'quorvel-report')" 0

# --- Written -----------------------------------------------------------------

# A symbolic link to a regular file: the file it leads to gets the report,
# the link stays a link.
mkdir "$work/real"
for format in text json; do
  echo "an earlier report" >"$work/real/report.$format"
  ln -sfn "real/report.$format" "$work/link.$format"
  run_in "$work" link -o "link.$format" --format "$format"
  expect_eq "link ($format): exit code" "$(cat "$work/link.rc")" 0
  expect_eq "link ($format): standard output" "$(cat "$work/link.out")" ""
  expect_eq "link ($format): still a link" "$(readlink "$work/link.$format")" "real/report.$format"
  expect_report "link ($format)" "$work/real/report.$format" "$format"
done

# A FIFO with a reader: written in place, still a FIFO. The reader holds it
# open before the run starts, and waits for the data.
mkfifo "$work/fifo"
for format in text json; do
  rm -f "$work/reader-ready" "$work/fifo.got"
  python3 -c '
import os, select, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
open(sys.argv[2], "w").close()
# No hang-up is reported before a writer has come, so this waits for it.
poller = select.poll()
poller.register(fd, select.POLLIN)
poller.poll()
os.set_blocking(fd, True)
with open(sys.argv[3], "wb") as out:
    while chunk := os.read(fd, 65536):
        out.write(chunk)' "$work/fifo" "$work/reader-ready" "$work/fifo.got" &
  reader=$!
  while [[ ! -e $work/reader-ready ]]; do sleep 0.05; done
  run_in "$work" fifo -o fifo --format "$format"
  # Nothing will come when the run failed or replaced the FIFO.
  [[ $(cat "$work/fifo.rc") == 0 && -p $work/fifo ]] || kill "$reader"
  wait "$reader"
  expect_eq "fifo ($format): exit code" "$(cat "$work/fifo.rc")" 0
  expect_eq "fifo ($format): still a FIFO" "$([[ -p $work/fifo ]] && echo yes)" yes
  expect_report "fifo ($format)" "$work/fifo.got" "$format"
  [[ -p $work/fifo ]] || { rm -f "$work/fifo"; mkfifo "$work/fifo"; }
done

# A FIFO nobody reads yet: at the end of the run quorvel waits for its
# reader, as a shell's `>` waits, and a `cat` started only then gets the
# whole report. A signal ends the wait, and quorvel with it, by that
# signal. The worker leaves quorvel's pid (its keeper's parent) behind, so
# that the reader or the signal comes once quorvel waits.
late=$work/late
mkdir "$late"
cp "$work/q.yaml" "$late/"
sed 's/^: >asked$/: >asked; ps -o ppid= -p "$PPID" | tr -d " " >quorvel.pid/' "$work/agent.sh" >"$late/agent.sh"
chmod 755 "$late/agent.sh"
send_signals=$(cd "$(dirname "$0")/lib" && pwd)/send_signals.py

# waits_for_reader: once the quorvel whose pid the worker left in $late
# waits for a FIFO's reader, or has ended, makes $late/waiting. A kernel
# that does not tell what a process waits for gives it a while instead.
waits_for_reader() {
  local pid give_up=$((SECONDS + 60))
  while ((SECONDS < give_up)); do
    pid=$(cat "$late/quorvel.pid" 2>/dev/null)
    if [[ -n $pid ]]; then
      kill -0 "$pid" 2>/dev/null || break
      grep -qx wait_for_partner /proc/"$pid"/task/*/wchan 2>/dev/null && break
    fi
    sleep 0.05
  done
  : >"$late/waiting"
}
fresh_fifo() {
  rm -f "$late/fifo" "$late/quorvel.pid" "$late/waiting" "$late/got"
  mkfifo "$late/fifo"
}

for format in text json; do
  name="fifo read only once the run waits ($format)"
  fresh_fifo
  (waits_for_reader && exec cat "$late/fifo" >"$late/got") &
  reader=$!
  run_in "$late" late -o fifo --format "$format"
  # A reader whose writer never comes would wait for ever.
  [[ $(cat "$work/late.rc") == 0 ]] || kill "$reader" 2>/dev/null
  wait "$reader"
  expect_eq "$name: exit code" "$(cat "$work/late.rc")" 0
  expect_eq "$name: standard output" "$(cat "$work/late.out")" ""
  expect_eq "$name: still a FIFO" "$([[ -p $late/fifo ]] && echo yes)" yes
  expect_report "$name" "$late/got" "$format"
done

for row in "INT|json" "TERM|json" "INT|text"; do
  IFS='|' read -r signal format <<<"$row"
  name="SIG$signal while the run waits for the fifo's reader ($format)"
  fresh_fifo
  waits_for_reader &
  watcher=$!
  ended=$(cd "$late" && python3 "$send_signals" "$work/waited.out" "$work/waited.err" "$late/waiting" "$signal" \
    "$QUORVEL" run q.yaml -o fifo --format "$format")
  wait "$watcher"
  expect_eq "$name: how quorvel ended" "$ended" "signal $signal"
  expect_eq "$name: standard output" "$(cat "$work/waited.out")" ""
  [[ $format == json ]] && expect_eq "$name: standard error" "$(cat "$work/waited.err")" ""
  expect_eq "$name: still a FIFO" "$([[ -p $late/fifo ]] && echo yes)" yes
done

# /dev/stdout through a link, standard output a pipe: the report is printed
# once, and the link stays.
ln -s /dev/stdout "$work/to-stdout"
for format in text json; do
  (cd "$work" && "$QUORVEL" run q.yaml -o to-stdout --format "$format" 2>"$work/stdout.err" </dev/null) |
    cat >"$work/stdout.out"
  rc=${PIPESTATUS[0]}
  expect_eq "/dev/stdout ($format): exit code" "$rc" 0
  expect_eq "/dev/stdout ($format): still a link" "$(readlink "$work/to-stdout")" /dev/stdout
  [[ -L $work/to-stdout ]] || { rm -f "$work/to-stdout"; ln -s /dev/stdout "$work/to-stdout"; }
  expect_report "/dev/stdout ($format)" "$work/stdout.out" "$format"
  [[ $format == json ]] && expect_eq "/dev/stdout (json): printed once" "$(grep -c schema_version "$work/stdout.out")" 1
done

# The program's own descriptors, by each of their names, with the shell
# appending to a log: the report lands after the log's earlier line,
# exactly as without --output. Standard error carries the live lines of the
# text format, so it is tried with JSON alone.
descriptors=(
  # --output | descriptor | formats
  "/dev/stdout|1|text json"
  "/dev/fd/1|1|text json"
  "/proc/self/fd/1|1|text json"
  "/dev/stderr|2|json"
)
for row in "${descriptors[@]}"; do
  IFS='|' read -r target fd formats <<<"$row"
  for format in $formats; do
    name="$target appended to ($format)"
    echo "an earlier line" >"$work/run.log"
    rc=0
    if [[ $fd == 1 ]]; then
      (cd "$work" && "$QUORVEL" run q.yaml -o "$target" --format "$format") >>"$work/run.log" 2>"$work/appended.err" </dev/null || rc=$?
    else
      (cd "$work" && "$QUORVEL" run q.yaml -o "$target" --format "$format") 2>>"$work/run.log" >"$work/appended.out" </dev/null || rc=$?
    fi
    expect_eq "$name: exit code" "$rc" 0
    expect_eq "$name: the earlier line" "$(head -n 1 "$work/run.log")" "an earlier line"
    expect_report "$name" <(tail -n +2 "$work/run.log") "$format"
    [[ $format == json ]] && expect_eq "$name: written once" "$(grep -c schema_version "$work/run.log")" 1
  done
done

# --- Devices, and what a failed final write keeps -----------------------------

if $as_root; then
  mknod -m 666 "$work/null" c 1 3
  mknod -m 666 "$work/full" c 1 7
  for format in text json; do
    run_in "$work" null -o null --format "$format"
    expect_eq "null device ($format): exit code" "$(cat "$work/null.rc")" 0
    expect_eq "null device ($format): standard output" "$(cat "$work/null.out")" ""
    expect_eq "null device ($format): still a device" "$([[ -c $work/null ]] && echo yes)" yes
  done

  # A full device: exit 2 naming it; the JSON report goes to standard
  # output instead, the text was on standard error all along.
  run_in "$work" full-json -o full --format json
  expect_eq "full device (json): exit code" "$(cat "$work/full-json.rc")" 2
  expect_eq "full device (json): error line" "$(cat "$work/full-json.err")" \
    "quorvel: could not write the output \`full\`: writing to it: No space left on device (os error 28); the report went to standard output instead"
  expect_report "full device (json), kept" "$work/full-json.out" json
  run_in "$work" full-text -o full --format text
  expect_eq "full device (text): exit code" "$(cat "$work/full-text.rc")" 2
  expect_eq "full device (text): error line" "$(tail -n 1 "$work/full-text.err")" \
    "quorvel: could not write the output \`full\`: writing to it: No space left on device (os error 28); the run's text is above, on standard error"
  expect_report "full device (text), kept" <(head -n -1 "$work/full-text.err") text
  expect_eq "full device (text): standard output" "$(cat "$work/full-text.out")" ""
  expect_eq "full device: still a device" "$([[ -c $work/full ]] && echo yes)" yes

  # The terminal device of a process that has none (a cron job, a service):
  # it cannot be opened, which is found before the provider is asked.
  mknod -m 666 "$work/tty" c 5 0
  for format in text json; do
    rm -f "$work/asked"
    rc=0
    (cd "$work" && setsid "$QUORVEL" run q.yaml -o tty --format "$format") >"$work/tty.out" 2>"$work/tty.err" \
      </dev/null || rc=$?
    expect_eq "terminal without a terminal ($format): exit code" "$rc" 2
    expect_eq "terminal without a terminal ($format): error line" "$(cat "$work/tty.err")" \
      "quorvel: cannot write the output \`tty\`: opening it: No such device or address (os error 6)"
    expect_eq "terminal without a terminal ($format): the provider was never asked" \
      "$([[ -e $work/asked ]] && echo yes || echo no)" no
    expect_eq "terminal without a terminal: still a device" "$([[ -c $work/tty ]] && echo yes)" yes
  done

  # /dev/stdout that is itself full: the report is not written there a
  # second time, but on standard error before the error line.
  rc=0
  (cd "$work" && "$QUORVEL" run q.yaml -o to-stdout --format json 2>"$work/stdout-full.err" </dev/null >"$work/full") || rc=$?
  expect_eq "full standard output (json): exit code" "$rc" 2
  expect_eq "full standard output (json): error line" "$(tail -n 1 "$work/stdout-full.err")" \
    "quorvel: could not write the output \`to-stdout\`: writing to it: No space left on device (os error 28); the report is above, on standard error"
  expect_report "full standard output (json), kept" <(head -n -1 "$work/stdout-full.err") json
else
  echo "SKIP: device rows need root to make device nodes"
fi

# --- Ended by a signal ---------------------------------------------------------

# Runs ended by SIGINT, SIGTERM or SIGHUP at a random moment while the
# provider is being asked: the run writes its failure report as its
# provider is ended, and is ended itself meanwhile. Nothing of quorvel's
# own may be left beside the output. env puts the signals back to their
# defaults, which a background job of this script would ignore.
storm=$work/storm
mkdir "$storm"
# The agent names the file by quorvel's pid: its keeper's parent.
cat >"$storm/agent.sh" <<'EOF'
#!/bin/sh
: >"../held.$(ps -o ppid= -p "$PPID" | tr -d ' ')"
exec sleep 60
EOF
chmod 755 "$storm/agent.sh"
cp "$work/q.yaml" "$storm/"
signals=(INT TERM HUP)
expected=(agent.sh q.yaml)
for i in $(seq 1 24); do
  format=$([[ $((i % 2)) == 0 ]] && echo json || echo text)
  output=.out$i.$([[ $format == json ]] && echo json || echo txt)
  expected+=("$output")
  (cd "$storm" && exec env --default-signal=INT,TERM,HUP QUORVEL_WATCH_DIR="$work/storm-watch" \
    "$QUORVEL" run q.yaml -o "$output" --format "$format") >/dev/null 2>&1 </dev/null &
  pid=$!
  while [[ ! -e $work/held.$pid ]] && kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  sleep "0.$((RANDOM % 3))$((RANDOM % 10))"
  kill -s "${signals[i % 3]}" "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
done
left=$(cd "$storm" && ls -A | grep -vxF -f <(printf '%s\n' "${expected[@]}"))
expect_eq "runs ended by signals: nothing left beside the outputs" "$left" ""

# --- Found before the run, not after -----------------------------------------

# What used to fail only once the run was paid for: a name too long for its
# temporary's name, a working folder removed before the run, a name that
# can only be a folder. A long name is written; the others are refused
# before the provider is asked anything, by `run -o` and by `init` alike,
# with nothing made.
ahead=$work/ahead
mkdir "$ahead"
cp "$work/agent.sh" "$work/q.yaml" "$ahead/"
fake_tavrin=${FIXTURES:?FIXTURES must name the fixtures folder}/cli/fake_tavrin

# init_in DIR NAME ARGS...: `quorvel init ARGS` in DIR with the fake tavrin;
# NAME.out, NAME.err and NAME.rc in $work, and what tavrin was asked to do
# in NAME.log.
init_in() {
  local dir=$1 name=$2
  shift 2
  rm -f "$work/$name.log"
  local rc=0
  (cd "$dir" && FAKE_TAVRIN_LOG=$work/$name.log "$QUORVEL" init --tavrin-bin "$fake_tavrin" "$@") \
    >"$work/$name.out" 2>"$work/$name.err" </dev/null || rc=$?
  echo "$rc" >"$work/$name.rc"
  touch "$work/$name.log"
}

# Names of 255 bytes, the most a file name may have, and of 226: the
# temporary's name, which adds the process id and more to the name, once
# left no room for either when the process id had five digits or more.
for length in 255 226; do
  for format in text json; do
    name="a name of $length bytes ($format)"
    extension=$([[ $format == json ]] && echo json || echo txt)
    target=$(printf 'r%.0s' $(seq $((length - ${#extension} - 1)))).$extension
    run_in "$ahead" long -o "$target" --format "$format"
    expect_eq "$name: exit code" "$(cat "$work/long.rc")" 0
    expect_eq "$name: error output" "$([[ $format == json ]] && cat "$work/long.err")" ""
    expect_report "$name" "$ahead/$target" "$format"
    rm -f "$ahead/$target"
  done
  name="init of a name of $length bytes"
  target=$(printf 'r%.0s' $(seq $((length - 5)))).yaml
  init_in "$ahead" init-long "$target"
  expect_eq "$name: exit code" "$(cat "$work/init-long.rc")" 0
  expect_eq "$name: error output" "$(cat "$work/init-long.err")" ""
  expect_eq "$name: the starter file" "$(cat "$ahead/$target" 2>&1)" "$("$QUORVEL" schema)"
  rm -f "$ahead/$target" "$ahead"/tavrin*.toml
done
expect_eq "long names: nothing left beside the files" "$(cd "$ahead" && ls -A | grep -vx asked)" $'agent.sh\nq.yaml'

# A working folder removed before the run. The configuration and the
# provider are named by absolute paths, so that the run itself could go on
# there.
sed "s|^: >asked\$|: >\"$work/gone.asked\"|" "$work/agent.sh" >"$work/gone-agent.sh"
chmod 755 "$work/gone-agent.sh"
printf '%s\n' 'provider:' '  kind: command' "  command: [\"$work/gone-agent.sh\"]" 'task: write the report' \
  >"$work/gone.yaml"
gone_error="its folder \`.\` was removed: No such file or directory (os error 2)"
for format in text json; do
  name="a removed working folder ($format)"
  rm -f "$work/gone.asked"
  mkdir "$work/gone"
  rc=0
  (cd "$work/gone" && rmdir "$work/gone" && "$QUORVEL" run "$work/gone.yaml" -o r.json --format "$format") \
    >"$work/gone.out" 2>"$work/gone.err" </dev/null || rc=$?
  expect_eq "$name: exit code" "$rc" 2
  expect_eq "$name: error line" "$(cat "$work/gone.err")" "quorvel: cannot write the output \`r.json\`: $gone_error"
  expect_eq "$name: standard output" "$(cat "$work/gone.out")" ""
  expect_eq "$name: the provider was never asked" "$([[ -e $work/gone.asked ]] && echo yes || echo no)" no
done
mkdir "$work/gone"
rc=0
(cd "$work/gone" && rmdir "$work/gone" && FAKE_TAVRIN_LOG=$work/gone.log "$QUORVEL" init --tavrin-bin "$fake_tavrin") \
  >"$work/gone.out" 2>"$work/gone.err" </dev/null || rc=$?
expect_eq "init in a removed working folder: exit code" "$rc" 2
expect_eq "init in a removed working folder: error line" "$(cat "$work/gone.err")" \
  "quorvel: cannot write \`quorvel.yaml\`: $gone_error"
expect_eq "init in a removed working folder: tavrin never ran" "$([[ -e $work/gone.log ]] && echo yes || echo no)" no

# A name that can only be a folder: a missing one, an existing one, and an
# existing file taken for one, as the kernel answers an open of that name.
mkdir "$ahead/folder"
echo "a file" >"$ahead/plain"
folder_names=(
  # --output | error after "quorvel: cannot write the output `…`: "
  "newdir/|Is a directory (os error 21)"
  "newdir/.|Is a directory (os error 21)"
  "newdir/sub/|its folder \`newdir\`: No such file or directory (os error 2)"
  "folder/|Is a directory (os error 21)"
  "plain/|Not a directory (os error 20)"
)
for row in "${folder_names[@]}"; do
  IFS='|' read -r target message <<<"$row"
  for format in text json; do
    name="$target ($format)"
    run_in "$ahead" folder-name -o "$target" --format "$format"
    expect_eq "$name: exit code" "$(cat "$work/folder-name.rc")" 2
    expect_eq "$name: error line" "$(cat "$work/folder-name.err")" \
      "quorvel: cannot write the output \`$target\`: $message"
    expect_eq "$name: the provider was never asked" "$(cat "$work/folder-name.asked")" no
  done
  name="init $target"
  init_in "$ahead" init-folder-name --force "$target"
  expect_eq "$name: exit code" "$(cat "$work/init-folder-name.rc")" 2
  expect_eq "$name: error line" "$(cat "$work/init-folder-name.err")" "quorvel: cannot write \`$target\`: $message"
  expect_eq "$name: tavrin never ran" "$(cat "$work/init-folder-name.log")" ""
done
expect_eq "folder names: nothing made" "$(cd "$ahead" && ls -A | grep -vx asked)" $'agent.sh\nfolder\nplain\nq.yaml'
expect_eq "folder names: the file is unchanged" "$(cat "$ahead/plain")" "a file"
expect_eq "folder names: the folder is empty" "$(ls -A "$ahead/folder")" ""

if ((failures)); then
  echo "$failures output target check(s) failed"
  exit 1
fi
echo "output targets: all checks passed"
