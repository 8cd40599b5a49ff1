# Checks shared by the black-box scripts. A failing check is counted in
# `failures` and shown with its name and details; each script ends by
# exiting 1 when any failed.
failures=0

fail() {
  failures=$((failures + 1))
  echo "FAIL: $1"
  shift
  printf '  %s\n' "$@"
}

# Long outputs are cut in the message, never in the comparison.
expect_eq() {
  local name=$1 got=$2 want=$3
  [[ $got == "$want" ]] || fail "$name" "got:    ${got:0:800}" "wanted: ${want:0:800}"
}

# Prints the Python expression $2 over the JSON document in file $1 (`doc`).
json_value() {
  python3 -c 'import json, sys; doc = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"
}
