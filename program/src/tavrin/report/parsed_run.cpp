#include "tavrin/report/parsed_run.hpp"

#include <string>
#include <utility>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "io/run/failure_summary.hpp"
#include "io/run/without_work.hpp"
#include "provider/tool_event_adapter.hpp"
#include "text/white_space.hpp"

namespace quorvel::tavrin::report {
namespace {

namespace json = platform::json;
using provider::ProviderError;
using provider::ProviderErrorKind;
using tavrin_core::domain::signals::FailureKind;

ProviderError protocol(std::string_view context, std::string message)
{
    return ProviderError::with_kind(std::string(context), std::move(message), ProviderErrorKind::protocol);
}

ProviderErrorKind kind_of(FallThroughReason reason)
{
    switch (reason) {
        case FallThroughReason::not_installed:
        case FallThroughReason::spawn_error: return ProviderErrorKind::spawn;
        case FallThroughReason::auth: return ProviderErrorKind::auth;
        case FallThroughReason::quota: return ProviderErrorKind::quota;
        case FallThroughReason::session_not_found:
        case FallThroughReason::untrusted_directory:
        case FallThroughReason::input_too_large:
        case FallThroughReason::model_mismatch: return ProviderErrorKind::other;
        case FallThroughReason::model_not_found: return ProviderErrorKind::model_not_found;
        case FallThroughReason::rate_limit: return ProviderErrorKind::rate_limit;
        case FallThroughReason::server_overloaded: return ProviderErrorKind::overloaded;
    }
    return ProviderErrorKind::other;
}

ProviderErrorKind kind_of(FailureKind kind)
{
    switch (kind) {
        case FailureKind::auth: return ProviderErrorKind::auth;
        case FailureKind::rate_limit: return ProviderErrorKind::rate_limit;
        case FailureKind::model_not_found: return ProviderErrorKind::model_not_found;
        case FailureKind::quota: return ProviderErrorKind::quota;
        case FailureKind::session_not_found:
        case FailureKind::tool_deferred:
        case FailureKind::untrusted_directory:
        case FailureKind::input_too_large:
        case FailureKind::model_mismatch: return ProviderErrorKind::other;
        case FailureKind::server_overloaded: return ProviderErrorKind::overloaded;
    }
    return ProviderErrorKind::other;
}

// The failure of a chain that ran no candidate, with the kind of the last
// reason it fell through for.
ProviderError nothing_ran(std::string_view context, const FallbackReport& fallback)
{
    std::string listed;
    for (const auto& entry : fallback.fell_through) {
        if (!listed.empty()) {
            listed += ", ";
        }
        listed += entry.harness + " [" + std::string(tavrin_core::io::run::word(entry.reason)) + "]";
    }
    const ProviderErrorKind kind =
        fallback.fell_through.empty() ? ProviderErrorKind::spawn : kind_of(fallback.fell_through.back().reason);
    return ProviderError::with_kind(std::string(context),
                                    "no tavrin fallback candidate could run the turn; all "
                                        + std::to_string(fallback.fell_through.size())
                                        + " candidate(s) failed to start (" + listed + ")",
                                    kind);
}

// The last result of the harness the chain ran on: `harness_id` or
// `harness` may name it, whichever matches first from the end.
std::size_t result_of_harness(const std::vector<RunResult>& results, const std::string& ran)
{
    for (std::size_t i = results.size(); i-- > 0;) {
        if (results[i].harness_id == ran || results[i].harness == ran) {
            return i;
        }
    }
    return results.size() - 1;
}

// Reads the selected result's object a second time for the members the
// result record does not declare; anything unreadable gives none of them.
Supplemental supplemental_of(const json::Value& value, std::size_t index)
{
    if (!value.is_object()) {
        return {};
    }
    const auto results = value.find("results");
    if (results == value.end() || !results->is_array() || results->size() <= index) {
        return {};
    }
    auto read = supplemental_from_value((*results)[index]);
    return read ? std::move(*read) : Supplemental{};
}

// `failure` with a line after it for each harness of `results` that failed
// and said why, "{harness} said: {words}", unless its words already stand
// in the message: a failure summed up by its kind or by the candidates that
// could not start would otherwise hide what the harness told the user to do.
ProviderError with_harness_words(ProviderError failure, const std::vector<RunResult>& results)
{
    auto* provider = std::get_if<ProviderError::Provider>(&failure.value);
    if (provider == nullptr) {
        return failure;
    }
    for (const RunResult& result : results) {
        if (!tavrin_core::io::run::did_not_succeed(result, false)) {
            continue;
        }
        const auto words = tavrin_core::io::run::harness_words(result);
        if (words && provider->message.find(*words) == std::string::npos) {
            provider->message += "\n" + result.harness_id + " said: " + *words;
        }
    }
    return failure;
}

provider::Result<ParsedRun> complete(std::string_view context, RunReport report, const json::Value* value)
{
    auto selection = select_result(context, report);
    if (!selection) {
        return std::unexpected(std::move(selection.error()));
    }
    ParsedRun run{selection->index, {}, std::move(report), std::move(selection->failure)};
    if (run.selection) {
        if (value != nullptr) {
            run.supplemental = supplemental_of(*value, *run.selection);
        }
        if (!run.failure) {
            run.failure = result_failure(context, run.report.results[*run.selection]);
        }
    }
    if (run.failure) {
        run.failure = with_harness_words(std::move(*run.failure), run.report.results);
    }
    return run;
}

}  // namespace

const RunResult* ParsedRun::selected() const
{
    return selection && *selection < report.results.size() ? &report.results[*selection] : nullptr;
}

provider::Result<ParsedRun> parse_run_report(std::string_view context, std::string_view text)
{
    const std::string_view trimmed = platform::text::trim_white_space(text);
    auto value = json::parse(trimmed);
    if (!value) {
        return std::unexpected(protocol(
            context, "tavrin report was not valid JSON: " + value.error().text() + "; got: " + std::string(trimmed)));
    }
    return read_run_report(context, *value);
}

provider::Result<ParsedRun> read_run_report(std::string_view context, const json::Value& value)
{
    auto report = run_report_from_value(value);
    if (!report) {
        return std::unexpected(protocol(context, "tavrin report had an unreadable shape: " + report.error().text()
                                                     + "; got: " + json::dump(value)));
    }
    return complete(context, std::move(*report), &value);
}

provider::Result<ParsedRun> from_core_report(std::string_view context, RunReport report)
{
    return complete(context, std::move(report), nullptr);
}

provider::Result<Selection> select_result(std::string_view context, const RunReport& report)
{
    if (!report.fallback) {
        if (report.results.empty()) {
            return std::unexpected(protocol(context, "tavrin report carried no results"));
        }
        return Selection{0, std::nullopt};
    }
    if (!report.fallback->ran) {
        return Selection{std::nullopt, nothing_ran(context, *report.fallback)};
    }
    const std::string& ran = *report.fallback->ran;
    if (report.results.empty()) {
        return std::unexpected(
            protocol(context, "tavrin reported fallback harness `" + ran + "` but carried no results"));
    }
    return Selection{result_of_harness(report.results, ran), std::nullopt};
}

std::optional<ProviderError> result_failure(std::string_view context, const RunResult& result)
{
    using tavrin_core::domain::events::Status;
    // A recorded error may hold the harness's own words, so it is quoted by
    // the rule that bounds, cleans and masks them; one that shows nothing
    // once cleaned is no error text.
    if (result.failure_kind) {
        std::string message =
            (result.error ? tavrin_core::io::run::quote_words(*result.error) : std::nullopt)
                .value_or("harness failed (" + std::string(tavrin_core::domain::signals::word(*result.failure_kind)) + ")");
        return ProviderError::with_kind(std::string(context), std::move(message), kind_of(*result.failure_kind));
    }
    if (auto said = tavrin_core::io::run::without_work_error(result)) {
        // A harness that stopped before doing anything did not answer, even
        // though it exited rather than being stopped: its own words say why.
        return ProviderError::with_kind(std::string(context), std::move(*said), ProviderErrorKind::other);
    }
    ProviderErrorKind kind = ProviderErrorKind::protocol;
    switch (result.status) {
        case Status::ok:
        case Status::nonzero: return std::nullopt;
        case Status::timeout: kind = ProviderErrorKind::timeout; break;
        case Status::cancelled: kind = ProviderErrorKind::cancelled; break;
        case Status::spawn_error:
        case Status::skipped: kind = ProviderErrorKind::spawn; break;
        case Status::planned: kind = ProviderErrorKind::protocol; break;
    }
    // A run stopped at its deadline is told as its candidate is: the
    // deadline, then what the harness said before it was stopped.
    const auto told = result.error ? tavrin_core::io::run::candidate_error(result) : std::nullopt;
    const std::string detail =
        told.value_or("tavrin reported status `" + std::string(tavrin_core::domain::events::word(result.status)) + "`");
    return ProviderError::with_kind(std::string(context),
                                    "harness `" + result.harness_id + "` did not run the turn: " + detail, kind);
}

std::optional<Usage> present_usage(const Usage& usage)
{
    return usage.is_empty() ? std::nullopt : std::optional<Usage>(usage);
}

provider::AgentReply reply_from_run(const ParsedRun& run)
{
    provider::AgentReply reply;
    const RunResult* result = run.selected();
    if (result == nullptr) {
        return reply;
    }
    reply.message = result->text.value_or(std::string());
    reply.usage = present_usage(result->usage);
    if (result->events) {
        for (const auto& event : *result->events) {
            if (auto tool = provider::to_tool_event(event)) {
                reply.events.push_back(std::move(*tool));
            }
        }
    }
    return reply;
}

}  // namespace quorvel::tavrin::report
