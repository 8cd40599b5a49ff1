# Accounts for the black-box scripts that act as other users. Source it
# after checks.sh and start_work; a script that adds accounts removes them
# at its end with `trap 'end_work; remove_accounts' EXIT`. Only root can
# make accounts.

# free_id KIND FROM: the first id from FROM up that the account (passwd)
# or group database does not list.
free_id() {
  local id=$2
  while getent "$1" "$id" >/dev/null; do id=$((id + 1)); done
  echo "$id"
}

# account_tool COMMAND...: runs groupadd, useradd, usermod or their kin,
# again for a while when another process holds the account files' lock.
account_tool() {
  local tries
  for tries in 1 2 3 4 5 6 7 8 9 10; do
    "$@" >/dev/null 2>"$work/account-tool.err" && return 0
    grep -q "lock" "$work/account-tool.err" || break
    sleep 0.5
  done
  fail "could not run $*" "$(cat "$work/account-tool.err")"
  exit 1
}

# add_account NAME HOME: an account NAME with a group of its own of the
# same name and the home HOME (not made); remove_accounts removes them all.
made_accounts=()
add_account() {
  made_accounts+=("$1")
  account_tool groupadd "$1"
  account_tool useradd -M -N -g "$1" -d "$2" -s /usr/sbin/nologin "$1"
}
# add_owner_and_other OWNER OTHER: OWNER, whose home is the new folder
# $work/home (0755, in a $work that others may pass through but not list),
# and OTHER, whose home is $work; each in a group of its own. Sets home, and
# uid and gid to OWNER's.
add_owner_and_other() {
  home=$work/home
  chmod 0711 "$work"
  mkdir -m 0755 "$home"
  add_account "$1" "$home"
  add_account "$2" "$work"
  uid=$(id -u "$1")
  gid=$(getent group "$1" | cut -d: -f3)
}
remove_accounts() {
  local name
  for name in "${made_accounts[@]}"; do
    userdel "$name" 2>/dev/null
    groupdel "$name" 2>/dev/null
  done
}
