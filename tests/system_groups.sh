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
#    group shared, since another service's entries could hold it;
#  - what a login gets (`id` shows it in each row): systemd-userdbd's
#    sockets as Fedora and Arch lay them out (its multiplexer, the aliases
#    linked to it, DynamicUser) change nothing, and the link is followed;
#    with systemd-homed's beside them it is refused; and so it is where a
#    login's lookup lists m while `getent group` does not (a commented-out
#    /etc/group line, `group: files # systemd` and `group files systemd`
#    with m's drop-in), or where nsswitch.conf names a service this
#    program cannot read (`group: files # ldap`); a CRLF line listing its
#    owner is a group of one.
# Each row checks that its copies still lay over /etc at its end, and runs
# again when an account tool elsewhere replaced the file and so dropped it.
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
for_other_users

owner=qvu$$r$RANDOM
member=qvm$$r$RANDOM
add_owner_and_other "$owner" "$member"
member_uid=$(id -u "$member")

report_writer "$home"
mkdir -m 0775 "$home/proj"
chown -R "$owner:$owner" "$home"

printf 'passwd: files systemd\ngroup: files systemd\nshadow: files\n' >"$work/nsswitch.conf"
cat >"$work/in_namespace.sh" <<'SH'
# in_namespace.sh NSSWITCH GROUP_FILE SETUP COMMAND...: COMMAND in this
# mount namespace once /run is a tmpfs of its own, NSSWITCH (nsswitch.conf
# beside this script when empty) lies over /etc/nsswitch.conf, GROUP_FILE
# (unless empty) over /etc/group, and SETUP, a line of bash, has run; what
# SETUP left running in the background is ended with COMMAND. Where a copy
# no longer lies over its file at the end (an account tool elsewhere on
# the machine replaced the file, which drops the mount), the file
# `mount-dropped` beside this script is made.
set -e
here=$(dirname "$0")
nsswitch=${1:-$here/nsswitch.conf}
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs /run
mount --bind "$nsswitch" /etc/nsswitch.conf
[[ -z $2 ]] || mount --bind "$2" /etc/group
mkdir -p /run/userdb /run/systemd/userdb
eval "$3"
group_file=$2
shift 3
set +e
"$@"
rc=$?
kill $(jobs -p) 2>/dev/null
wait
if ! cmp -s "$nsswitch" /etc/nsswitch.conf || { [[ -n $group_file ]] && ! cmp -s "$group_file" /etc/group; }; then
  touch "$here/mount-dropped"
fi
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

# in_namespace NSSWITCH GROUP_FILE SETUP COMMAND...: see in_namespace.sh;
# run again, up to three times in all, while a copy was dropped. Sets
# `seen` to what COMMAND printed.
in_namespace() {
  local try
  for try in 1 2 3; do
    rm -f "$work/mount-dropped"
    seen=$(unshare -m bash "$work/in_namespace.sh" "$@")
    [[ -e $work/mount-dropped ]] || break
  done
  expect_mounts_held "in a namespace, $*"
}

# expect_mounts_held NAME: the copies lay over /etc until the end.
expect_mounts_held() {
  expect_eq "$1: the copies still lay over /etc at the end" \
    "$([[ -e $work/mount-dropped ]] && echo dropped || echo held)" held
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

# run_as_owner NAME NSSWITCH GROUP_FILE SETUP: m's link planted anew, then
# `quorvel run q.yaml -o proj/r.json --format json` in ~u as u, in a
# namespace of its own (see in_namespace.sh); again, up to three times in
# all, while a copy was dropped. Sets rc; its outputs are in $work/out and
# $work/err.
run_as_owner() {
  local try
  for try in 1 2 3; do
    plant
    rm -f "$home/asked" "$work/mount-dropped"
    rc=0
    (cd "$home" && unshare -m bash "$work/in_namespace.sh" "$2" "$3" "$4" env -i "$token" PATH="/usr/bin:/bin" \
      HOME="$home" LOCALAPPDATA="$home/state" APPDATA="$home/config" QUORVEL_WATCH_DIR="$home/journal" \
      setpriv --reuid="$uid" --regid="$gid" --clear-groups -- timeout 120 "$QUORVEL" run q.yaml -o proj/r.json \
      --format json) >"$work/out" 2>"$work/err" </dev/null || rc=$?
    [[ -e $work/mount-dropped ]] || break
  done
  expect_mounts_held "$1"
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
in_namespace "" "" "$drop_in" id -Gn "$member"
expect_eq "userdb: \`id\` lists m in u's group with the drop-in" "$(tr ' ' '\n' <<<"$seen" | grep -cx "$owner")" 1
in_namespace "" "" "" id -Gn "$member"
expect_eq "userdb: \`id\` lists m in m's group alone without" "$seen" "$member"
expect_eq "userdb: /etc/group lists nobody in u's group" "$(getent group "$owner")" "$owner:x:$gid:"

while IFS='|' read -r name setup outcome; do
  row="userdb, $name"
  run_as_owner "$row" "" "" "$setup"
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
  in_namespace "" "$odd/$file" "" getent group "$owner"
  expect_eq "$row: \`getent\` shows u's group with no member" "$(od -An -c <<<"$seen" | tr -s ' ')" \
    "$(printf '%s\n' "$owner:x:$gid:" | od -An -c | tr -s ' ')"
  run_as_owner "$row" "" "$odd/$file" ""
  "expect_$outcome" "$row"
done <<ROWS
a line without colons|no-colons|followed
CRLF line endings|crlf|followed
a spaced gid|spaced-gid|followed
no final line feed|no-final-newline|followed
a "+" line, which could bring in another service's members|plus|refused
ROWS

# --- What a login gets ---------------------------------------------------

# systemd-userdbd's sockets as its socket unit lays them out (Fedora's and
# Arch's default): a listening multiplexer with the name service switch and
# the drop-in service as links to it, and the service manager's own
# DynamicUser service.
userdbd="$(service io.systemd.Multiplexer); $(service io.systemd.DynamicUser)"
for alias in NameServiceSwitch DropIn; do
  userdbd+="; ln -s io.systemd.Multiplexer /run/systemd/userdb/io.systemd.$alias"
done
# An /etc/group where an administrator "revoked" m's membership by
# commenting the line out, which a login still reads; and a CRLF one
# whose line of u's group lists u.
sed "\$a#$owner:x:$gid:$member" /etc/group >"$odd/commented-out"
sed "s/^$owner:x:$gid:\$/$owner:x:$gid:$owner/; s/\$/\r/" /etc/group >"$odd/crlf-owner"
chmod 0644 "$odd"/*
expect_eq "the CRLF line lists its owner" "$(grep -c "^$owner:x:$gid:$owner"$'\r$' "$odd/crlf-owner")" 1
# nsswitch.conf lines the C library reads otherwise than by eye: a `#`
# after the services is one more service's name, then the rest are asked.
nss=$work/nss
mkdir "$nss"
printf 'passwd: files systemd\ngroup: files # systemd\n' >"$nss/hash-systemd"
printf 'passwd: files systemd\ngroup files systemd\n' >"$nss/no-colon"
printf 'passwd: files systemd\ngroup: files # ldap\n' >"$nss/hash-ldap"
chmod 0644 "$nss"/*

# Each row's `id` column: whether `id m` lists u's group there.
while IFS='|' read -r name nsswitch group_file setup listed outcome; do
  row="a login, $name"
  in_namespace "$nsswitch" "$group_file" "$setup" id -Gn "$member"
  expect_eq "$row: \`id\` lists m in u's group" \
    "$(tr ' ' '\n' <<<"$seen" | grep -qx "$owner" && echo yes || echo no)" "$listed"
  run_as_owner "$row" "$nsswitch" "$group_file" "$setup"
  "expect_$outcome" "$row"
done <<ROWS
userdbd's multiplexer, its aliases and DynamicUser|||$userdbd|no|followed
userdbd's sockets and systemd-homed's|||$userdbd; $(service io.systemd.Home)|no|refused
a commented-out line listing m||$odd/commented-out||yes|refused
\`group: files # systemd\` and m's drop-in|$nss/hash-systemd||$drop_in|yes|refused
\`group files systemd\` and m's drop-in|$nss/no-colon||$drop_in|yes|refused
\`group: files # ldap\`, which could list anyone|$nss/hash-ldap|||no|refused
a CRLF line listing its owner||$odd/crlf-owner||no|followed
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
