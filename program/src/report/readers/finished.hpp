#pragma once

#include <expected>

#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "watch/finished.hpp"

namespace quorvel::report {

// Reads the journal's result record: `exit_code` (i32), `elapsed_ms`,
// `completed`, `hit_max_turns`, `max_turns` and `report` required;
// `done_when` none and `evals` empty when left off. A journal line's leading
// `type` is passed over like any unlisted member.
std::expected<watch::Finished, platform::json::Error> read_finished(platform::json::Source& in);
// Takes the parsed value over; refusals carry no position.
std::expected<watch::Finished, platform::json::Error> finished_from_value(platform::json::Value value);

std::expected<watch::FinishedCheck, platform::json::Error> read_finished_check(platform::json::Source& in);

// Reads one eval's result, tagged by `kind` wherever it stands among the
// members, or given as an array whose first element is the tag. Refusals:
// "invalid type: …, expected internally tagged enum FinishedEval" for any
// other value; "missing field `kind`"; "invalid type: …, expected variant
// identifier" for a tag that is no string; "unknown variant `x`, expected
// `boolean` or `numeric`"; then the variant's own: "missing field `x`" (all
// three members are required), "invalid length N, expected struct variant
// FinishedEval::Boolean with 3 elements", "invalid length N, expected 3
// elements in sequence".
std::expected<watch::FinishedEval, platform::json::Error> read_finished_eval(platform::json::Source& in);
std::expected<watch::FinishedEval, platform::json::Error> finished_eval_from_value(platform::json::Value value);

}  // namespace quorvel::report
