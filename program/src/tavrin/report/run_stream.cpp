/*
 * Sorts one parsed line of a run's stream by its `type` and hands the matching member to the
 * reader of reports or of action events. Refusals of those readers are flattened to their text.
 */
#include "tavrin/report/run_stream.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;

std::expected<RunStreamLine, std::string> read_run_stream_line(const json::Value& value)
{
    // The lookup is made on objects alone; other values get the end iterator and fail the next
    // test.
    const auto type = value.is_object() ? value.find("type") : value.end();
    if (!value.is_object() || type == value.end() || !type->is_string()) {
        return std::unexpected(std::string("run stream envelope is missing string field `type`"));
    }
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "result") {
        const auto report = value.find("report");
        if (report == value.end()) {
            return std::unexpected(std::string("result envelope is missing `report`"));
        }
        // Passing a const member to a by-value parameter copies it, so the caller's line stays
        // whole.
        auto read = run_report_from_value(*report);
        if (!read) {
            return std::unexpected(read.error().text());
        }
        return RunStreamLine{std::move(*read)};
    }
    if (name == "event") {
        const auto event = value.find("event");
        if (event == value.end()) {
            return std::unexpected(std::string("event envelope is missing `event`"));
        }
        auto read = action_event_from_value(*event);
        if (!read) {
            return std::unexpected(read.error().text());
        }
        return RunStreamLine{std::move(*read)};
    }
    return std::unexpected("unknown run stream envelope type `" + name + "`");
}

}  // namespace quorvel::tavrin::report
