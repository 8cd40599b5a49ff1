#!/usr/bin/env bash
# A group counts as shared exactly when someone besides the folder's owner
# could act with it, as the system's own lookup (`id`, `getent`) shows, or
# a runtime hands it out unlisted.
#
# The user `u` has a group of one's own and a folder `~/proj` at 0775 (as
# under umask 002), where the account `m` put a link `proj/r.json` to u's
# private `~/secret`; u runs `quorvel run -o proj/r.json`. Each row runs in
# a mount namespace of its own, with a tmpfs on /run and an nsswitch.conf
# that has accounts and groups looked up in the files and through
# nss-systemd, as Debian's does:
#  - a userdb membership drop-in `/run/userdb/m:u.membership`, which makes
#    `id m` list group u while /etc/group lists nobody in it, makes the
#    link refused before the run, and so does a userdb service that may put
#    an account into any group (systemd-homed's socket) answering at
#    /run/systemd/userdb; without either, or with only the service
#    manager's DynamicUser service there, or a socket homed left behind,
#    the link is the owner's own (nobody else could have made it) and is
#    followed;
#  - an /etc/group the C library reads otherwise than line by line as
#    written (a line without colons, CRLF endings, a spaced gid, no final
#    line feed), bind-mounted over the machine's: `getent` shows u's group
#    with no member, and the link is followed; a "+" line still makes every
#    group shared, since another service's entries could hold it.
# Group 0: in an image made for an arbitrary uid (folders `chmod g=u`,
# 0775 root:root), that uid, run in group 0 without any entry saying so,
# puts a link to a file of root's into such a folder: root's `-o` there is
# refused, while root's own file there is written.
#
# The accounts are real (groupadd, useradd), named after this process, and
# removed at its end: only root can make them, and mount namespaces.
set -uo pipefail
: "${QUORVEL:?QUORVEL must name the program under test}"

. "$(dirname "$0")/lib/checks.sh"
start_work SYSTEM_GROUPS

if [[ $(id -u) != 0 ]]; then
  echo "skipped \"groups as the system sees them\": only root can make accounts and mount namespaces"
  exit 0
fi
if ! unshare -m true 2>/dev/null; then
  echo "skipped \"groups as the system sees them\": this system makes no mount namespace (unshare -m)"
  exit 0
fi
. "$(dirname "$0")/lib/accounts.sh"
trap 'end_work; remove_accounts' EXIT
umask 022

owner=qvu$$r$RANDOM
member=qvm$$r$RANDOM
add_owner_and_other "$owner" "$member"
member_uid=$(id -u "$member")

# The program, used from a copy the user may run (the build tree may lie
# in a folder other users cannot enter).
mkdir -m 0755 "$work/bin"
cp "$QUORVEL" "$work/bin/quorvel"
QUORVEL=$work/bin/quorvel

report_writer "$home"
mkdir -m 0775 "$home/proj"
chown -R "$owner:$owner" "$home"

printf 'passwd: files systemd\ngroup: files systemd\nshadow: files\n' >"$work/nsswitch.conf"
cat >"$work/in_namespace.sh" <<'SH'
# in_namespace.sh GROUP_FILE SETUP COMMAND...: COMMAND in this mount
# namespace once /run is a tmpfs of its own, nsswitch.conf (beside this
# script) lies over /etc/nsswitch.conf, GROUP_FILE (unless empty) over
# /etc/group, and SETUP, a line of bash, has run; what SETUP left running
# in the background is ended with COMMAND.
set -e
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mount --bind "$(dirname "$0")/nsswitch.conf" /etc/nsswitch.conf
[[ -z $1 ]] || mount --bind "$1" /etc/group
mkdir -p /run/userdb /run/systemd/userdb
eval "$2"
shift 2
set +e
"$@"
rc=$?
kill $(jobs -p) 2>/dev/null
wait
exit "$rc"
SH
# A userdb service at the socket $1 that takes every connection and drops
# it at once, for at most a minute. Anyone may connect, as to systemd's.
cat >"$work/listen.py" <<'PY'
import os, socket, sys, time
os.umask(0)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sys.argv[1])
server.listen(16)
server.settimeout(0.1)
end = time.monotonic() + 60
while time.monotonic() < end:
    try:
        server.accept()[0].close()
    except socket.timeout:
        pass
PY
# SETUP lines: a membership drop-in (its content is not read; Debian 12's
# systemd passes an empty one over), a listening service, a socket left
# behind by one that ended.
drop_in="printf '{}\\n' >/run/userdb/$member:$owner.membership"
service() {
  echo "python3 $work/listen.py /run/systemd/userdb/$1 & for i in \$(seq 200); do [[ -S /run/systemd/userdb/$1 ]] && break; sleep 0.05; done"
}
left_behind="python3 -c 'import os, socket, sys; os.umask(0); socket.socket(socket.AF_UNIX).bind(sys.argv[1])' /run/systemd/userdb/io.systemd.Home"

# in_namespace GROUP_FILE SETUP COMMAND...: see in_namespace.sh.
in_namespace() {
  unshare -m bash "$work/in_namespace.sh" "$@"
}

# plant: m's link proj/r.json to u's private ~/secret, and that file anew.
plant() {
  rm -f "$home/proj/r.json"
  printf 'private content\n' >"$home/secret"
  chown "$owner:$owner" "$home/secret"
  chmod 0600 "$home/secret"
  ln -s "$home/secret" "$home/proj/r.json"
  chown -h "$member:$member" "$home/proj/r.json"
}

# run_as_owner GROUP_FILE SETUP: `quorvel run q.yaml -o proj/r.json
# --format json` in ~u as u, in a namespace of its own (see in_namespace).
# Sets rc; its outputs are in $work/out and $work/err.
run_as_owner() {
  rc=0
  (cd "$home" && in_namespace "$1" "$2" env -i "$token" PATH="/usr/bin:/bin" HOME="$home" \
    LOCALAPPDATA="$home/state" APPDATA="$home/config" QUORVEL_WATCH_DIR="$home/journal" \
    setpriv --reuid="$uid" --regid="$gid" --clear-groups -- timeout 120 "$QUORVEL" run q.yaml -o proj/r.json \
    --format json) >"$work/out" 2>"$work/err" </dev/null || rc=$?
}

# expect_followed NAME: the run followed m's link and wrote its report
# where it leads, with no word about other users.
expect_followed() {
  expect_eq "$1: exit code" "$rc" 0
  expect_eq "$1: no warning" "$(cat "$work/err")" ""
  expect_eq "$1: still the link" "$(readlink "$home/proj/r.json")" "$home/secret"
  expect_report "$1" "$home/secret" json
}

# expect_refused NAME: the run was refused before its provider was asked,
# naming m's link, and the file it leads to is as it was.
expect_refused() {
  expect_eq "$1: exit code" "$rc" 2
  expect_eq "$1: error line" "$(cat "$work/err")" \
    "quorvel: cannot write the output \`proj/r.json\`: the link \`$home/proj/r.json\` belongs to uid $member_uid, in a folder its group may write: Operation not permitted (os error 1)"
  expect_eq "$1: standard output" "$(cat "$work/out")" ""
  expect_eq "$1: the provider was never asked" "$([[ -e $home/asked ]] && echo yes || echo no)" no
  expect_eq "$1: the private file" "$(cat "$home/secret")" "private content"
}

# --- userdb: memberships nss-systemd gives ------------------------------

# What the system's own lookup says of m, with the drop-in and without.
expect_eq "userdb: \`id\` lists m in u's group with the drop-in" \
  "$(in_namespace "" "$drop_in" id -Gn "$member" | tr ' ' '\n' | grep -cx "$owner")" 1
expect_eq "userdb: \`id\` lists m in m's group alone without" "$(in_namespace "" "" id -Gn "$member")" "$member"
expect_eq "userdb: /etc/group lists nobody in u's group" "$(getent group "$owner")" "$owner:x:$gid:"

while IFS='|' read -r name setup outcome; do
  row="userdb, $name"
  plant
  rm -f "$home/asked"
  run_as_owner "" "$setup"
  "expect_$outcome" "$row"
done <<ROWS
no drop-in: u's group of one||followed
a membership drop-in of m's in u's group|$drop_in|refused
systemd-homed answering, which may put anyone into any group|$(service io.systemd.Home)|refused
a socket homed left behind, nothing listening|$left_behind|followed
only the service manager's DynamicUser service answering|$(service io.systemd.DynamicUser)|followed
ROWS

# --- /etc/group as the C library reads it -------------------------------

# Copies of the machine's /etc/group (which holds u and m), written oddly.
odd=$work/group
mkdir "$odd"
{ echo "not an entry"; cat /etc/group; } >"$odd/no-colons"
sed 's/$/\r/' /etc/group >"$odd/crlf"
sed "s/^$owner:x:$gid:/$owner:x: $gid:/" /etc/group >"$odd/spaced-gid"
printf '%s' "$(cat /etc/group)" >"$odd/no-final-newline"
{ cat /etc/group; echo "+:::"; } >"$odd/plus"
chmod 0644 "$odd"/*
expect_eq "the spaced gid is written" "$(grep -c "^$owner:x: $gid:\$" "$odd/spaced-gid")" 1

while IFS='|' read -r name file outcome; do
  row="/etc/group, $name"
  expect_eq "$row: \`getent\` shows u's group with no member" \
    "$(in_namespace "$odd/$file" "" getent group "$owner" | od -An -c | tr -s ' ')" \
    "$(printf '%s\n' "$owner:x:$gid:" | od -An -c | tr -s ' ')"
  plant
  rm -f "$home/asked"
  run_as_owner "$odd/$file" ""
  "expect_$outcome" "$row"
done <<ROWS
a line without colons|no-colons|followed
CRLF line endings|crlf|followed
a spaced gid|spaced-gid|followed
no final line feed|no-final-newline|followed
a "+" line, which could bring in another service's members|plus|refused
ROWS

# --- Group 0 ------------------------------------------------------------

# An image made for an arbitrary uid: folders group 0's and `chmod g=u`.
image=$work/image
mkdir -m 0755 "$image"
mkdir -m 0775 "$image/app"
report_writer "$image"
printf 'private content\n' >"$image/secret"
chmod 0600 "$image/secret"
arbitrary=$(free_id passwd 123456)
setpriv --reuid="$arbitrary" --regid=0 --clear-groups -- ln -s "$image/secret" "$image/app/r.json"
printf 'root content\n' >"$image/app/own.json"

# run_as_root TARGET: `quorvel run q.yaml -o TARGET --format json` in the
# image as root; sets rc.
run_as_root() {
  rc=0
  (cd "$image" && exec env -i "$token" PATH="/usr/bin:/bin" HOME="$image" LOCALAPPDATA="$image/state" \
    APPDATA="$image/config" QUORVEL_WATCH_DIR="$image/journal" timeout 120 "$QUORVEL" run q.yaml -o "$1" \
    --format json) >"$work/out" 2>"$work/err" </dev/null || rc=$?
}

row="group 0, the arbitrary uid's link, for root"
expect_eq "$row: the link is the arbitrary uid's" "$(stat -c '%u' "$image/app/r.json")" "$arbitrary"
run_as_root app/r.json
expect_eq "$row: exit code" "$rc" 2
expect_eq "$row: error line" "$(cat "$work/err")" \
  "quorvel: cannot write the output \`app/r.json\`: the link \`$image/app/r.json\` belongs to uid $arbitrary, in a folder its group may write: Operation not permitted (os error 1)"
expect_eq "$row: the provider was never asked" "$([[ -e $image/asked ]] && echo yes || echo no)" no
expect_eq "$row: root's file" "$(cat "$image/secret")" "private content"

row="group 0, root's own file"
run_as_root app/own.json
expect_eq "$row: exit code" "$rc" 0
expect_eq "$row: no warning" "$(cat "$work/err")" ""
expect_report "$row" "$image/app/own.json" json

if ((failures)); then
  echo "$failures failing case(s)"
  exit 1
fi
