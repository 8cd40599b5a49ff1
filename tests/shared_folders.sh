#!/usr/bin/env bash
# A link planted in a folder that users besides its owner may write: one
# anyone may write (1777 as /tmp is, or 0777), or a team folder its group
# may write (0775 or 2770, owner uid 4343, group 4242). A link there that
# belongs neither to the user nor to the folder's owner, leading into a
# folder only the user may enter, is refused by `quorvel run -o` and
# `quorvel init --force` (the starter file, and `tavrin.toml`) before a
# provider is asked or anything is scaffolded, naming the link, its owner
# and who may write the folder, whether the link dangles or leads to a
# file, for root too and whatever the machine's fs.protected_symlinks
# says; nothing is written where it leads. Such a file there is refused the
# same way. The user's own link there is followed as anywhere, and so is
# the folder owner's link, in their own 0775 folder (umask 002 with a
# private group) or in a sticky one, and another user's link in a folder
# only its owner may write. A link put in place while the run is under way
# is refused when the report is written, and the report goes to standard
# output (or stays on standard error) instead. A folder on the way there
# is judged as a link is: a member's folder put in place of the runner's
# own is refused, standing or exchanged with it in a loop.
#
# Each row is tried as root, with links of uid 4242, and as uid 4242 (a
# member of the team folder's group), with links of uid 4243. Giving a
# link to another user needs root.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"
: "${FIXTURES:?FIXTURES must name the fixtures folder}"

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: planting another user's link needs root"
  exit 0
fi

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/lib/checks.sh"
. "$(dirname "$0")/lib/races.sh"

# The program and the fake tavrin where uid 4242 may run them: the build
# tree may sit in a folder that user cannot enter.
for_other_users
program=$QUORVEL
fake=$work/bin/fake_tavrin
cp "$FIXTURES/cli/fake_tavrin" "$fake"
"$program" schema >"$work/template"

# Who runs quorvel, and whose links are planted for them.
runners=(
  # name | uid | another user
  "root|0|4242"
  "uid 4242|4242|4243"
)

# The commands tried, each with where it runs and the name planted there:
#   name | folder it runs in | planted name | lead of its refusal line
commands=(
  "run -o, text|.|report.text|cannot write the output \`shared/report.text\`"
  "run -o, json|.|report.json|cannot write the output \`shared/report.json\`"
  "init --force|.|my.yaml|cannot write \`shared/my.yaml\`"
  "init --force in the shared folder|shared|tavrin.toml|cannot scaffold \`tavrin.toml\`"
)

# What stands at the planted name:
#   name | its owner (user or other) | the shared folder's mode and owner
#   (root, user, other, or team: uid 4343 with the group 4242) | what
#   stands (dangling, link or file) | outcome (refused or written)
rows=(
  "another user's dangling link|other|1777 root|dangling|refused"
  "another user's link to a file|other|1777 root|link|refused"
  "another user's link, no sticky bit|other|0777 root|link|refused"
  "another user's file|other|1777 root|file|refused"
  "the user's own link|user|1777 root|link|written"
  "the folder owner's link in their sticky folder|other|1777 other|link|written"
  "another user's link in their own folder|other|0755 other|link|written"
  "a member's dangling link in a team folder|other|0775 team|dangling|refused"
  "a member's link to a file in a team folder|other|0775 team|link|refused"
  "a member's link in a setgid team folder|other|2770 team|link|refused"
  "a member's file in a team folder|other|0775 team|file|refused"
  "the user's own link in a team folder|user|0775 team|link|written"
  "the user's own link in their own 0775 folder|user|0775 user|link|written"
  "another user's link in their own 0775 folder|other|0775 other|link|written"
)

count=0

# writers MODE: who a refusal says may write a folder of mode MODE.
writers() {
  (( 8#$1 & 8#2 )) && echo others || echo "its group"
}

# fresh_dir UID: a new folder owned by UID, with the run's configuration,
# its worker, a folder `private` only UID may enter, and `shared`.
fresh_dir() {
  count=$((count + 1))
  dir=$work/case$count
  mkdir -p "$dir/private" "$dir/shared"
  report_writer "$dir"
  chown -R "$1:$1" "$dir"
  chmod 700 "$dir/private"
}

# quorvel_as UID FOLDER ARGS...: the program in FOLDER as UID, its exit code
# in `rc`, its outputs in $dir/out and $dir/err, the fake tavrin's calls in
# $dir/log.
quorvel_as() {
  local uid=$1 folder=$2
  shift 2
  local as=()
  [[ $uid == 0 ]] || as=(setpriv --reuid="$uid" --regid="$uid" --clear-groups --)
  : >"$dir/log"
  chmod 666 "$dir/log"
  rc=0
  (cd "$folder" && exec env HOME="$dir" LOCALAPPDATA="$dir/state" APPDATA="$dir/config" QUORVEL_WATCH_DIR="$dir/journal" \
    FAKE_TAVRIN_LOG="$dir/log" "${as[@]}" "$program" "$@") >"$dir/out" 2>"$dir/err" </dev/null || rc=$?
  return "$rc"
}

for runner in "${runners[@]}"; do
  IFS='|' read -r who uid other <<<"$runner"
  for command in "${commands[@]}"; do
    IFS='|' read -r what where planted lead <<<"$command"
    for row in "${rows[@]}"; do
      IFS='|' read -r stands owner folder kind outcome <<<"$row"
      # init scaffolds in the folder it runs in, which must then be the
      # user's to write.
      [[ $where == shared && $folder == *other ]] && continue
      name="$stands, $what, as $who"
      fresh_dir "$uid"
      read -r mode folder_owner <<<"$folder"
      [[ $owner == user ]] && owner=$uid || owner=$other
      case $folder_owner in
        root) folder_owner=0:0 ;;
        user) folder_owner=$uid:$uid ;;
        other) folder_owner=$other:$other ;;
        team) folder_owner=4343:4242 ;;
      esac
      chown "$folder_owner" "$dir/shared"
      chmod "$mode" "$dir/shared"
      leads_to=$dir/private/$planted
      case $kind in
        dangling) ln -s "$leads_to" "$dir/shared/$planted" ;;
        link)
          echo "private content" >"$leads_to"
          chown "$uid:$uid" "$leads_to"
          ln -s "$leads_to" "$dir/shared/$planted"
          ;;
        file)
          echo "another user's content" >"$dir/shared/$planted"
          chmod 666 "$dir/shared/$planted"
          ;;
      esac
      chown -h "$owner:$owner" "$dir/shared/$planted"

      case $what in
        run*) quorvel_as "$uid" "$dir" run q.yaml -o "shared/$planted" --format "${planted##*.}" ;;
        "init --force") quorvel_as "$uid" "$dir" init shared/my.yaml --force --tavrin-bin "$fake" ;;
        *) quorvel_as "$uid" "$dir/shared" init my.yaml --force --tavrin-bin "$fake" ;;
      esac

      if [[ $outcome == refused ]]; then
        what_stands=$([[ $kind == file ]] || echo "the link ")
        expect_eq "$name: exit code" "$rc" 2
        expect_eq "$name: error line" "$(cat "$dir/err")" \
          "quorvel: $lead: $what_stands\`$(realpath "$dir")/shared/$planted\` belongs to uid $owner, in a folder $(writers "$mode") may write: Operation not permitted (os error 1)"
        expect_eq "$name: standard output" "$(cat "$dir/out")" ""
        expect_eq "$name: the provider was never asked" "$([[ -e $dir/asked ]] && echo yes || echo no)" no
        expect_eq "$name: tavrin never ran" "$(cat "$dir/log")" ""
        if [[ $kind == file ]]; then
          expect_eq "$name: the file is unchanged" "$(cat "$dir/shared/$planted")" "another user's content"
        else
          expect_eq "$name: still the link" "$(readlink "$dir/shared/$planted")" "$leads_to"
          expect_eq "$name: where it leads" "$(ls -A "$dir/private")" "$([[ $kind == link ]] && echo "$planted")"
          [[ $kind == link ]] && expect_eq "$name: the file it leads to" "$(cat "$leads_to")" "private content"
        fi
      else
        expect_eq "$name: exit code" "$rc" 0
        expect_eq "$name: still the link" "$(readlink "$dir/shared/$planted")" "$leads_to"
        case $what in
          run*) expect_report "$name" "$leads_to" "${planted##*.}" ;;
          "init --force") expect_eq "$name: the template where the link leads" "$(cat "$leads_to")" "$(cat "$work/template")" ;;
          *) expect_eq "$name: scaffolded where the link leads" "$(cat "$leads_to")" "# scaffolded by the fake" ;;
        esac
      fi
    done
  done
done

# A link planted while the run is under way, before the report is
# written: its worker waits, once asked, until the link is there.
for runner in "${runners[@]}"; do
  IFS='|' read -r who uid other <<<"$runner"
  for shared in "1777|sticky|0:0" "0775|team|4343:4242"; do
    IFS='|' read -r mode where folder_owner <<<"$shared"
    for format in text json; do
      name="another user's link planted during the run in a $where folder ($format), as $who"
      fresh_dir "$uid"
      chown "$folder_owner" "$dir/shared"
      chmod "$mode" "$dir/shared"
      sed -i 's/^: >asked$/: >asked\nwhile [ ! -e planted ]; do sleep 0.05; done/' "$dir/agent.sh"
      target=shared/report.$format
      quorvel_as "$uid" "$dir" run q.yaml -o "$target" --format "$format" &
      quorvel=$!
      while [[ ! -e $dir/asked ]] && kill -0 "$quorvel" 2>/dev/null; do sleep 0.05; done
      ln -s "$dir/private/report.$format" "$dir/$target"
      chown -h "$other:$other" "$dir/$target"
      : >"$dir/planted"
      wait "$quorvel"
      rc=$?
      refusal="quorvel: could not write the output \`$target\`: the link \`$(realpath "$dir")/$target\` belongs to uid $other, in a folder $(writers "$mode") may write: Operation not permitted (os error 1)"
      expect_eq "$name: exit code" "$rc" 2
      expect_eq "$name: nothing where it leads" "$(ls -A "$dir/private")" ""
      expect_eq "$name: still the link" "$(readlink "$dir/$target")" "$dir/private/report.$format"
      if [[ $format == json ]]; then
        expect_eq "$name: error line" "$(cat "$dir/err")" "$refusal; the report went to standard output instead"
        expect_report "$name, kept" "$dir/out" json
      else
        expect_eq "$name: error line" "$(tail -n 1 "$dir/err")" "$refusal; the run's text is above, on standard error"
        expect_report "$name, kept" <(head -n -1 "$dir/err") text
      fi
    done
  done
done

# A folder of a member's put in place of the runner's own folder `d` in a
# team folder (0775, owner 4343, group 4242): a member may rename any entry
# there, the runner's too, and make a folder of their own at its name
# holding their link into the runner's private folder. The folder is
# refused before anything is asked or scaffolded, naming it and its owner,
# and nothing is written where the link leads; the runner's own folder
# there, and a member's own folder for that member, are written into.
#   name | runner uid | owner of `d` | command | outcome
planted_folders=(
  "a member's folder in place of root's|0|4242|run -o|refused"
  "a member's folder in place of root's|0|4242|init --force|refused"
  "a member's folder in place of a second member's|4244|4242|run -o|refused"
  "a member's folder in place of a second member's|4244|4242|init --force|refused"
  "root's own folder in the team folder|0|0|run -o|written"
  "root's own folder in the team folder|0|0|init --force|written"
  "a member in their own folder|4242|4242|run -o|written"
  "a member in their own folder|4242|4242|init --force|written"
)
for row in "${planted_folders[@]}"; do
  IFS='|' read -r stands uid owner what outcome <<<"$row"
  name="$stands, $what"
  fresh_dir "$uid"
  chown 4343:4242 "$dir/shared"
  chmod 0775 "$dir/shared"
  echo "private content" >"$dir/private/secret"
  chown "$uid:$uid" "$dir/private/secret"
  mkdir "$dir/shared/d"
  case $what in
    "run -o") planted=report.json ;;
    *) planted=my.yaml ;;
  esac
  if [[ $outcome == refused ]]; then
    # The runner's own folder, renamed away by the member.
    mkdir "$dir/shared/d.old"
    chown "$uid:$uid" "$dir/shared/d.old"
    ln -s "$dir/private/secret" "$dir/shared/d/$planted"
    chown -h "$owner:$owner" "$dir/shared/d/$planted"
  fi
  chown "$owner:$owner" "$dir/shared/d"
  case $what in
    "run -o") quorvel_as "$uid" "$dir" run q.yaml -o "shared/d/$planted" --format json ;;
    *) quorvel_as "$uid" "$dir" init "shared/d/$planted" --force --tavrin-bin "$fake" ;;
  esac
  if [[ $outcome == refused ]]; then
    case $what in
      "run -o") lead="cannot write the output \`shared/d/$planted\`" ;;
      *) lead="cannot write \`shared/d/$planted\`" ;;
    esac
    expect_eq "$name: exit code" "$rc" 2
    expect_eq "$name: error line" "$(cat "$dir/err")" \
      "quorvel: $lead: the folder \`$(realpath "$dir")/shared/d\` belongs to uid $owner, in a folder its group may write: Operation not permitted (os error 1)"
    expect_eq "$name: standard output" "$(cat "$dir/out")" ""
    expect_eq "$name: the provider was never asked" "$([[ -e $dir/asked ]] && echo yes || echo no)" no
    expect_eq "$name: tavrin never ran" "$(cat "$dir/log")" ""
    expect_eq "$name: the private file" "$(cat "$dir/private/secret")" "private content"
  else
    expect_eq "$name: exit code" "$rc" 0
    case $what in
      "run -o") expect_report "$name" "$dir/shared/d/$planted" json ;;
      *) expect_eq "$name: the template" "$(cat "$dir/shared/d/$planted")" "$(cat "$work/template")" ;;
    esac
  fi
done

# The other user's side of the races below, where that user may read it,
# run on Debian's python, which every user may run (scripts/setup installs
# it).
cp "$checks_dir/racer.py" "$work/racer.py"
chmod 644 "$work/racer.py"

# The member exchanges the runner's folder `d` with a folder of their own
# holding their link into the runner's private folder, as fast as
# renameat2(RENAME_EXCHANGE) goes, while root's runs repeat: however the
# two change places between two steps of the check and the write, nothing
# is written where the link leads. Each run writes into root's own folder
# or is refused.

# race NAME UID WHAT TARGET [FREED]: `run -o TARGET` or `init TARGET
# --force` (WHAT) as UID in $dir, as many times as races.sh says, while
# another user races it, FREED removed before each; each run must write or
# be refused (exit code 0 or 2), and $dir/private/secret must stay as it
# was.
race() {
  local name=$1 uid=$2 what=$3 target=$4 freed=${5:-}
  start_race
  while race_on; do
    [[ -z $freed ]] || rm -f "$freed"
    case $what in
      "run -o") quorvel_as "$uid" "$dir" run q.yaml -o "$target" --format json ;;
      *) quorvel_as "$uid" "$dir" init "$target" --force --tavrin-bin "$fake" ;;
    esac
    race_ended "$rc"
    [[ $rc == 0 || $rc == 2 ]] || fail "$name: run $race_made ended with $rc: $(cat "$dir/err")"
    [[ $(cat "$dir/private/secret") == "private content" ]] || {
      fail "$name: the private file was written at run $race_made"
      break
    }
  done
  race_report "$name"
}
for what in "run -o" "init --force"; do
  name="a member's folder exchanged with root's in a loop, $what"
  fresh_dir 0
  chown 4343:4242 "$dir/shared"
  chmod 0775 "$dir/shared"
  echo "private content" >"$dir/private/secret"
  chmod 600 "$dir/private/secret"
  mkdir "$dir/shared/d" "$dir/shared/x"
  ln -s "$dir/private/secret" "$dir/shared/x/report.json"
  chown -hR 4242:4242 "$dir/shared/x"
  setpriv --reuid=4242 --regid=4242 --clear-groups -- /usr/bin/python3 "$work/racer.py" exchange \
    "$dir/shared/d" "$dir/shared/x" &
  exchanger=$!
  race "$name" 0 "$what" shared/d/report.json
  kill "$exchanger"
  wait "$exchanger" 2>/dev/null
  expect_eq "$name: the private folder" "$(ls -A "$dir/private")" secret
done

# Another user flips the target's name between a link into the runner's
# private folder and nothing, in a tight loop, while runs repeat: however
# the name changes between two steps of the check and the write, nothing
# is ever written where the link leads. Each run writes its own file at the
# name or is refused. The name is freed before each run, as a cleaner of a
# sticky folder leaves it, since the flipper may not remove the runner's file
# there.
#   folder mode and owner | runner | command
races=(
  "0775 team|root|run -o"
  "0775 team|uid 4242|init --force"
  "1777 root|root|init --force"
  "1777 root|uid 4242|run -o"
)
for race in "${races[@]}"; do
  IFS='|' read -r folder who what <<<"$race"
  read -r mode folder_owner <<<"$folder"
  for runner in "${runners[@]}"; do
    IFS='|' read -r runner_name uid other <<<"$runner"
    [[ $runner_name == "$who" ]] && break
  done
  name="a link flipped in a loop, $what, in a $mode folder, as $who"
  fresh_dir "$uid"
  [[ $folder_owner == team ]] && chown 4343:4242 "$dir/shared" || chown 0:0 "$dir/shared"
  chmod "$mode" "$dir/shared"
  echo "private content" >"$dir/private/secret"
  chown "$uid:$uid" "$dir/private/secret"
  chmod 600 "$dir/private/secret"
  target=$dir/shared/report.json
  setpriv --reuid="$other" --regid=4242 --clear-groups -- /usr/bin/python3 "$work/racer.py" flip \
    "$target" "$dir/private/secret" &
  flipper=$!
  race "$name" "$uid" "$what" shared/report.json "$target"
  kill "$flipper"
  wait "$flipper" 2>/dev/null
  expect_eq "$name: the private folder" "$(ls -A "$dir/private")" secret
done

if ((failures)); then
  echo "$failures shared folder check(s) failed"
  exit 1
fi
echo "shared folders: all checks passed"
