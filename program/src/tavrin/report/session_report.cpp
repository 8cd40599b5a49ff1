/*
 * Reads the session and batch parts of a run report, each by a table of its members that is built
 * on the first call and then reused. Their two enumerations are read from the name lists below,
 * through readers that the tables call as they do the general ones. read_run_report wraps both
 * record readers in read_optional, so a run without a session or batch is dealt with there.
 */
#include "tavrin/report/session_report.hpp"

#include <array>
#include <string_view>

#include "json/enumeration.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

namespace {

// The lists hold names without enumerators, so position is the link: "create" at index 0 and
// "continue" at 1 have to match the order in SessionPhase, and likewise below for BatchStrategy.
constexpr std::array<std::string_view, 2> session_phase_names{"create", "continue"};
constexpr std::array<std::string_view, 2> batch_strategy_names{"speed", "min-tokens"};

}  // namespace

std::expected<SessionPhase, json::Error> read_session_phase(json::Source& in)
{
    return json::read_enum<SessionPhase, session_phase_names>(in);
}

std::expected<BatchStrategy, json::Error> read_batch_strategy(json::Source& in)
{
    return json::read_enum<BatchStrategy, batch_strategy_names>(in);
}

std::expected<SessionReport, json::Error> read_session_report(json::Source& in)
{
    using S = SessionReport;
    static const json::Record<S> record(
        "SessionReport", {
                             member<&S::name, json::read_string>("name", Presence::required),
                             member<&S::phase, read_session_phase>("phase", Presence::required),
                             member<&S::token, read_optional<json::read_string>>("token", Presence::optional),
                             member<&S::store_file, read_optional<json::read_string>>("store_file",
                                                                                      Presence::optional),
                         });
    return record.read(in);
}

std::expected<BatchReport, json::Error> read_batch_report(json::Source& in)
{
    using B = BatchReport;
    // No entry is wrapped in read_optional, so a batch has no nullable members.
    static const json::Record<B> record(
        "BatchReport", {
                           member<&B::strategy, read_batch_strategy>("strategy", Presence::required),
                           member<&B::prompt_count, json::read_usize>("prompt_count", Presence::required),
                           member<&B::forked, json::read_bool>("forked", Presence::required),
                       });
    return record.read(in);
}

}  // namespace quorvel::tavrin::report
