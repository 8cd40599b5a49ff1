#pragma once

#include <optional>
#include <string>

#include "io/run/run_result.hpp"

namespace tavrin_core::io::run {

// What a harness itself said about its run, on one line and quoted by
// `clean_quote` (cleaned, cut and every secret masked): the last error its
// output stream reported, else the run's recorded error (a run report's
// standard error, or why the launch failed), else, for a harness of JSON
// output whose failure kind its standard output showed, the line that
// showed it, else the last lines of its standard error, else, for a harness
// of plain text output that failed with a failure kind, its answer text
// (its error on standard output). Words that show nothing once cleaned
// count as none. Nothing when it said none of these.
std::optional<std::string> harness_words(const RunResult& result);

// How a run that ended by itself ended, for a sentence about it: "exited
// with code N", or "was killed by signal N (SIGNAME)" where the signal is
// known (a run report gives only the code, 128 + the signal); "failed" when
// neither is known.
std::string ending_of(const RunResult& result);

// Why a harness run failed that exited with a failing code, no failure kind
// found, showing nothing for its run: no work (`shows_no_work`) and no
// answer, where text counts as no answer only when it is itself an error its
// output reported (a harness that failed before its model answered may print
// its error as its answer). Such a run failed, whatever its answer says.
// Told as "harness `ID` exited with code N having done nothing", followed by
// ": " and `harness_words` where it said any. Nothing for any other run.
std::optional<std::string> without_work_error(const RunResult& result);

// The error a candidate of a run carries, quoted by `clean_quote`: its
// recorded error (for a run stopped at its deadline, followed by a line
// "{harness} said: {words}" with what it said on its outputs), else, for a
// run that did nothing, `without_work_error`, else, for any other run that
// did not succeed, `harness_words`. Nothing for a run that succeeded.
std::optional<std::string> candidate_error(const RunResult& result);

}  // namespace tavrin_core::io::run
