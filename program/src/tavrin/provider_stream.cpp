/*
 * Turns the lines of a running child into tool events and one final report. Each non-blank line is
 * parsed, checked to be an object and then sorted: an event goes to the callback and perhaps the
 * event list, while a report moves control to a second loop that only checks the rest of the
 * output. Lines are pulled one at a time, so the callback sees an event before the next line is
 * asked for.
 */
#include "tavrin/provider_stream.hpp"

#include "json/parse.hpp"
#include "provider/tool_event_adapter.hpp"
#include "tavrin/report/run_stream.hpp"
#include "text/white_space.hpp"

namespace quorvel::tavrin::stream {
namespace {

namespace json = platform::json;
using provider::ProviderError;

ProviderError protocol(std::string_view op, std::string message)
{
    return ProviderError::with_kind(std::string(op), std::move(message), provider::ProviderErrorKind::protocol);
}

ProviderError read_failure(std::string_view op, const std::string& error)
{
    return protocol(op, "could not read the provider stream: " + error);
}

// After the terminal line only blank lines may come, up to the end.
provider::Result<StreamOutcome> finish_after_terminal(std::string_view op, const NextLine& next_line,
                                                      json::Value report)
{
    // The report is held back until the end of output, so a late read failure or a stray line
    // turns an already received report into an error.
    for (;;) {
        auto line = next_line();
        if (!line) {
            return std::unexpected(read_failure(op, line.error()));
        }
        if (!*line) {
            return StreamOutcome{std::move(report)};
        }
        const std::string_view trimmed = platform::text::trim_white_space(**line);
        if (!trimmed.empty()) {
            return std::unexpected(protocol(
                op, "streamed provider wrote a line after its terminal `result` line; got: " + std::string(trimmed)));
        }
    }
}

}  // namespace

// `events` is appended to and never cleared, so on a failure or a stop it still holds what was
// read until then.
provider::Result<StreamOutcome> read_provider_stream(std::string_view op, const NextLine& next_line,
                                                     std::vector<quorvel::report::ToolEvent>& events,
                                                     const provider::ActionEventCallback& on_event)
{
    for (;;) {
        auto line = next_line();
        if (!line) {
            return std::unexpected(read_failure(op, line.error()));
        }
        if (!*line) {
            return std::unexpected(protocol(
                op, "the streamed provider ended without a terminal `{\"type\":\"result\",\"report\":{…}}` line"));
        }
        // `trimmed` is a view into `line`, which lives for this round of the loop; error messages
        // therefore copy it.
        const std::string_view trimmed = platform::text::trim_white_space(**line);
        if (trimmed.empty()) {
            continue;
        }
        auto value = json::parse(trimmed);
        if (!value) {
            return std::unexpected(protocol(op, "streamed provider line was not valid JSON: " + value.error().text()
                                                    + "; got: " + std::string(trimmed)));
        }
        if (!value->is_object()) {
            return std::unexpected(
                protocol(op, "streamed provider line was not a JSON object; got: " + std::string(trimmed)));
        }
        // A report printed without an envelope ends the stream as well.
        if (!value->contains("type")) {
            // The whole object is taken as the report without a check of its members: `{"a":1}`
            // would end the stream too.
            return finish_after_terminal(op, next_line, std::move(*value));
        }
        auto envelope = report::read_run_stream_line(*value);
        if (!envelope) {
            return std::unexpected(protocol(op, "streamed provider line broke the tavrin stream protocol: "
                                                    + envelope.error() + "; got: " + std::string(trimmed)));
        }
        if (std::holds_alternative<report::RunReport>(*envelope)) {
            // The typed reading only tells that this is a valid report; what is returned is the
            // raw `report` member, so it stays as it was printed.
            return finish_after_terminal(op, next_line, std::move((*value)["report"]));
        }
        const auto& event = std::get<report::ActionEvent>(*envelope);
        // An empty callback never stops the reading. The answer is kept until the event has been
        // stored, so the event that caused the stop is not lost from `events`.
        const bool stop = on_event && on_event(event);
        if (auto tool = provider::to_tool_event(event)) {
            events.push_back(std::move(*tool));
        }
        if (stop) {
            return StreamOutcome{Stopped{}};
        }
    }
}

}  // namespace quorvel::tavrin::stream
