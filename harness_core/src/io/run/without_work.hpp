#pragma once

#include <optional>
#include <string>

#include "io/run/run_result.hpp"

namespace tavrin_core::io::run {

// Why a harness run failed that exited with a failing code, no failure kind
// found, showing nothing for its run: no work (`shows_no_work`) and no
// answer text, unless that text is the error its output reported. Such a
// run failed, whatever its answer says. Told in the harness's own words
// where it gave any: the last error its output reported, else the run's
// recorded error (a run report's standard error), else the last lines of
// its standard error, else just that it exited with its code having done
// nothing. Nothing for any other run.
std::optional<std::string> without_work_error(const RunResult& result);

}  // namespace tavrin_core::io::run
