/*
 * Turns JSON into the run's measurement records, with a table of members in each function driving
 * the read. `read_telemetry` heads a tree: it hands its parts to the party, session and
 * attribution readers, and the attribution reader uses those for passed-over harnesses, candidates
 * and posture. `read_spawned_process` stands apart from that tree. The tables are function-local
 * statics, built on a function's first call and only read afterwards, and the value or error from
 * `record.read` goes straight back to the caller.
 */
#include "report/readers/telemetry_records.hpp"

#include "json/readers.hpp"
#include "json/record.hpp"
#include "report/readers/record_enumerations.hpp"
#include "report/readers/reply_value_readers.hpp"

namespace quorvel::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_list;
using json::read_optional;

namespace {

constexpr Presence required = Presence::required;
// Left off an object, or off the end of the array form.
constexpr Presence defaulted = Presence::defaulted;

// `member` takes its reader as a template argument, so these aliases have to be compile-time
// constants.
constexpr auto text = json::read_string;
// Takes `null` as none, so an unknown text can still keep its place in the array form.
constexpr auto opt_text = read_optional<json::read_string>;
constexpr auto opt_u64 = read_optional<json::read_u64>;
constexpr auto opt_usage = read_optional<read_usage>;

}  // namespace

std::expected<Telemetry, json::Error> read_telemetry(json::Source& in)
{
    using T = Telemetry;
    // Row order is part of the format, as it sets each element's position in the array form:
    // moving a row leaves objects readable but changes what arrays mean. `[1200, {}, {}, 50]`
    // reads as `wall_ms` 1200, two parties with nothing known, `orchestration_ms` 50 and both
    // lists empty.
    static const json::Record<T> record(
        "Telemetry",
        {
            member<&T::wall_ms, json::read_u64>("wall_ms", required),
            member<&T::agent, read_party_telemetry>("agent", required),
            member<&T::judge, read_party_telemetry>("judge", required),
            member<&T::orchestration_ms, json::read_u64>("orchestration_ms", required),
            member<&T::sessions, read_list<read_session_link>>("sessions", defaulted),
            member<&T::attribution, read_list<read_harness_attribution>>("attribution", defaulted),
        });
    return record.read(in);
}

std::expected<PartyTelemetry, json::Error> read_party_telemetry(json::Source& in)
{
    using P = PartyTelemetry;
    // `[900, null, 40]` gives `model_ms` 900, no `tool_ms` and `time_to_first_token_ms` 40; usage
    // and session ids keep their defaults.
    static const json::Record<P> record(
        "PartyTelemetry",
        {
            member<&P::model_ms, opt_u64>("model_ms", defaulted),
            member<&P::tool_ms, opt_u64>("tool_ms", defaulted),
            member<&P::time_to_first_token_ms, opt_u64>("time_to_first_token_ms", defaulted),
            member<&P::usage, opt_usage>("usage", defaulted),
            member<&P::session_ids, read_list<json::read_string>>("session_ids", defaulted),
        });
    return record.read(in);
}

std::expected<SessionLink, json::Error> read_session_link(json::Source& in)
{
    using S = SessionLink;
    // `finished_at` differs from the other optional texts because the writer puts it out as `null`
    // when absent. The shortest array therefore has five elements, ending in that `null`.
    static const json::Record<S> record(
        "SessionLink",
        {
            member<&S::session_id, text>("session_id", required),
            member<&S::role, read_telemetry_role>("role", required),
            member<&S::turn_index, json::read_u32>("turn_index", required),
            member<&S::started_at, text>("started_at", required),
            member<&S::finished_at, opt_text>("finished_at", Presence::optional),
            member<&S::history_id, opt_text>("history_id", defaulted),
            member<&S::judge, opt_text>("judge", defaulted),
        });
    return record.read(in);
}

std::expected<HarnessAttribution, json::Error> read_harness_attribution(json::Source& in)
{
    using H = HarnessAttribution;
    // `candidates` is required but follows two defaulted members, so an array needs at least five
    // elements, with `null` and `[]` holding the places of `ran` and `fell_through`. An object may
    // leave those two out.
    static const json::Record<H> record(
        "HarnessAttribution",
        {
            member<&H::role, read_telemetry_role>("role", required),
            member<&H::turn_index, json::read_u32>("turn_index", required),
            member<&H::ran, opt_text>("ran", defaulted),
            member<&H::fell_through, read_list<read_fell_through>>("fell_through", defaulted),
            member<&H::candidates, read_list<read_candidate_attempt>>("candidates", required),
            member<&H::history_file, opt_text>("history_file", defaulted),
            member<&H::judge, opt_text>("judge", defaulted),
            member<&H::posture, read_optional<read_judge_posture>>("posture", defaulted),
        });
    return record.read(in);
}

std::expected<FellThrough, json::Error> read_fell_through(json::Source& in)
{
    using F = FellThrough;
    // `reason` is read as plain text, not matched against a list of words, so an unfamiliar word
    // is still accepted.
    static const json::Record<F> record("FellThrough", {
                                                           member<&F::harness, text>("harness", required),
                                                           member<&F::reason, text>("reason", required),
                                                       });
    return record.read(in);
}

std::expected<CandidateAttempt, json::Error> read_candidate_attempt(json::Source& in)
{
    using C = CandidateAttempt;
    // `ran` is the last required member, in seventh place, so an array must also give `variant`
    // and `model`, as `null` if unknown. `exit_code` is signed and may be negative, unlike
    // `duration_ms`.
    static const json::Record<C> record(
        "CandidateAttempt",
        {
            member<&C::harness, text>("harness", required),
            member<&C::harness_id, text>("harness_id", required),
            member<&C::variant, opt_text>("variant", defaulted),
            member<&C::model, opt_text>("model", defaulted),
            member<&C::status, text>("status", required),
            member<&C::available, json::read_bool>("available", required),
            member<&C::ran, json::read_bool>("ran", required),
            member<&C::failure_kind, opt_text>("failure_kind", defaulted),
            member<&C::failure_kind_source, opt_text>("failure_kind_source", defaulted),
            member<&C::exit_code, read_optional<json::read_i32>>("exit_code", defaulted),
            member<&C::duration_ms, opt_u64>("duration_ms", defaulted),
            member<&C::error, opt_text>("error", defaulted),
            member<&C::session_id, opt_text>("session_id", defaulted),
            member<&C::history_id, opt_text>("history_id", defaulted),
            member<&C::usage, opt_usage>("usage", defaulted),
        });
    return record.read(in);
}

std::expected<SpawnedProcess, json::Error> read_spawned_process(json::Source& in)
{
    using S = SpawnedProcess;
    // The four required members come first, so an array of four elements is already complete.
    static const json::Record<S> record("SpawnedProcess", {
                                                              member<&S::role, read_telemetry_role>("role", required),
                                                              member<&S::op, text>("op", required),
                                                              member<&S::program, text>("program", required),
                                                              member<&S::pid, json::read_u32>("pid", required),
                                                              member<&S::group, opt_text>("group", defaulted),
                                                              member<&S::judge, opt_text>("judge", defaulted),
                                                          });
    return record.read(in);
}

std::expected<JudgePosture, json::Error> read_judge_posture(json::Source& in)
{
    using J = JudgePosture;
    // `config_files` has no default: a posture without files must say `[]`. Absence of the whole
    // posture is handled by `read_harness_attribution`, which wraps this reader in
    // `read_optional`.
    static const json::Record<J> record(
        "JudgePosture", {
                            member<&J::mode, text>("mode", required),
                            member<&J::source, text>("source", required),
                            member<&J::config_files, read_list<json::read_string>>("config_files", required),
                        });
    return record.read(in);
}

}  // namespace quorvel::report
