# How long a race goes on: runs of quorvel repeated while another process
# changes what they work on as fast as it can. A count of runs is no bound
# on time: on a machine busy with other builds and tests a run takes ten
# times what it takes alone, or more, and a race of 60 runs as many times
# longer. So a race makes `race_floor` runs whatever the load, enough to
# try it often, and past them stops at `race_most` runs or once it has gone
# on for `race_seconds`, whichever comes first: alone it makes all its runs
# (60 take about 10 s), and busy it costs its budget, or its floor.
#
# QUORVEL_RACE_FLOOR, QUORVEL_RACE_RUNS and QUORVEL_RACE_SECONDS set the
# three, for a longer hunt or a quicker try; a race never makes more runs
# than QUORVEL_RACE_RUNS, whatever the floor.
race_floor=${QUORVEL_RACE_FLOOR:-10}
race_most=${QUORVEL_RACE_RUNS:-60}
race_seconds=${QUORVEL_RACE_SECONDS:-20}

declare -A race_codes

# start_race [MOST]: a race begins now, with none of its runs made
# (`race_made`); MOST, for a race whose runs cost more, makes it stop there
# when that comes before `race_most`.
start_race() {
  race_made=0
  race_until=$race_most
  [[ -z ${1-} ]] || ((race_until = $1 < race_most ? $1 : race_most))
  race_began=$SECONDS
  race_codes=()
}

# race_on: whether the race makes another run; if so, counts it in
# `race_made` (the first is 1).
race_on() {
  ((race_made < race_until && (race_made < race_floor || SECONDS - race_began < race_seconds))) || return 1
  race_made=$((race_made + 1))
}

# race_ended CODE: the run just made ended with exit code CODE.
race_ended() {
  race_codes[$1]=$((${race_codes[$1]:-0} + 1))
}

# race_report NAME: what the race made, for the test's output: its runs,
# the seconds they took, and how many ended with each exit code, which
# shows how often the other process got in the way.
race_report() {
  local code seen=""
  for code in $(printf '%s\n' "${!race_codes[@]}" | sort -n); do
    seen+=" $code×${race_codes[$code]}"
  done
  echo "$1: $race_made runs in $((SECONDS - race_began)) s, exit codes:$seen"
}
