/*
 * Reads the record of a finished run, with its optional check, its evals and the full report, from
 * a JSON source or a parsed value. The outer table calls the check and eval readers for the nested
 * parts. An eval takes two steps: its `kind` is found first, then the remaining content is read
 * with the table for that kind. The tables are built on first use and kept.
 */
#include "report/readers/finished.hpp"

#include <array>
#include <string_view>

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "json/value_source.hpp"
#include "report/readers/held_content.hpp"
#include "report/readers/report_records.hpp"

namespace quorvel::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using watch::Finished;
using watch::FinishedCheck;
using watch::FinishedEval;

namespace {

// The order matters: `read_finished_eval` takes the first entry as boolean and treats the other as
// numeric. A third kind added here would be read as numeric unless it gets its own branch.
constexpr std::array<std::string_view, 2> eval_kinds{"boolean", "numeric"};

const json::Record<FinishedEval::Boolean>& boolean_record()
{
    using B = FinishedEval::Boolean;
    // The second text states the number of elements, so it has to change along with the member
    // list.
    static const json::Record<B> record(
        "struct variant FinishedEval::Boolean", "struct variant FinishedEval::Boolean with 3 elements",
        {
            member<&B::criterion, json::read_string>("criterion", Presence::required),
            member<&B::passed, json::read_bool>("passed", Presence::required),
            member<&B::reason, json::read_string>("reason", Presence::required),
        });
    return record;
}

const json::Record<FinishedEval::Numeric>& numeric_record()
{
    using N = FinishedEval::Numeric;
    // Differs from the boolean form in one member: `score`, a floating-point number, takes the
    // place of `passed`.
    static const json::Record<N> record(
        "struct variant FinishedEval::Numeric", "struct variant FinishedEval::Numeric with 3 elements",
        {
            member<&N::criterion, json::read_string>("criterion", Presence::required),
            member<&N::score, json::read_f64>("score", Presence::required),
            member<&N::reason, json::read_string>("reason", Presence::required),
        });
    return record;
}

}  // namespace

std::expected<Finished, json::Error> read_finished(json::Source& in)
{
    using F = Finished;
    // Just `done_when` and `evals` may be left off, giving none and an empty list; a record
    // without its report is refused.
    static const json::Record<F> record(
        "Finished",
        {
            member<&F::exit_code, json::read_i32>("exit_code", Presence::required),
            member<&F::elapsed_ms, json::read_u64>("elapsed_ms", Presence::required),
            member<&F::completed, json::read_bool>("completed", Presence::required),
            member<&F::hit_max_turns, json::read_bool>("hit_max_turns", Presence::required),
            member<&F::max_turns, json::read_u32>("max_turns", Presence::required),
            member<&F::done_when, json::read_optional<read_finished_check>>("done_when", Presence::defaulted),
            member<&F::evals, json::read_list<read_finished_eval>>("evals", Presence::defaulted),
            member<&F::report, read_report>("report", Presence::required),
        });
    return record.read(in);
}

std::expected<Finished, json::Error> finished_from_value(json::Value value)
{
    return json::from_value(std::move(value), read_finished);
}

std::expected<FinishedCheck, json::Error> read_finished_check(json::Source& in)
{
    using C = FinishedCheck;
    static const json::Record<C> record("FinishedCheck",
                                        {
                                            member<&C::criterion, json::read_string>("criterion", Presence::required),
                                            member<&C::satisfied, json::read_bool>("satisfied", Presence::required),
                                        });
    return record.read(in);
}

std::expected<FinishedEval, json::Error> read_finished_eval(json::Source& in)
{
    // The kind may stand anywhere in the object, so the other members are held until it is known.
    // For `{"score":0.5,"kind":"numeric","criterion":"c","reason":"r"}` the tag is "numeric", and
    // the three held members then go to the numeric table.
    auto tagged = json::read_tagged(in, "kind", "internally tagged enum FinishedEval", eval_kinds);
    if (!tagged) {
        return std::unexpected(std::move(tagged.error()));
    }
    if (tagged->tag == eval_kinds[0]) {
        return read_held<FinishedEval>(boolean_record(), std::move(tagged->content));
    }
    // `read_tagged` has already refused tags outside `eval_kinds`, so what remains here is
    // numeric.
    return read_held<FinishedEval>(numeric_record(), std::move(tagged->content));
}

std::expected<FinishedEval, json::Error> finished_eval_from_value(json::Value value)
{
    return json::from_value(std::move(value), read_finished_eval);
}

}  // namespace quorvel::report
