/*
 * Converts session log lines between their typed records and JSON. Writing puts a `type` tag in
 * front of the members the record appends itself, and reading uses that tag to choose the record
 * reader. A read line passes two stages, the member reader and then the record's own version and
 * identity rules, and each stage fails with its own message.
 */
#include "domain/history/history_line.hpp"

#include "json/read.hpp"

namespace tavrin_core::domain::history {

// The identity's own event is ignored, so one identity can serve many events without being copied
// or changed.
void append_event_line(std::string& out, const HistoryEventLine& identity, const events::ActionEvent& event)
{
    // The literal ends in a comma because the record's members start without one.
    out += R"({"type":"event",)";
    identity.serialize_members(out, event);
    out += '}';
}

void append_run_line(std::string& out, const HistoryRunRecord& record)
{
    out += R"({"type":"run",)";
    record.serialize_members(out);
    out += '}';
}

std::string HistoryLine::serialize() const
{
    std::string out;
    if (const auto* event = std::get_if<HistoryEventLine>(&record)) {
        // The line serves as its own identity here, so both ways of writing an event share one
        // format.
        append_event_line(out, *event, event->event);
    } else {
        append_run_line(out, std::get<HistoryRunRecord>(record));
    }
    return out;
}

std::expected<HistoryLine, std::string> HistoryLine::from_value(Json value)
{
    const std::string invalid_line = "invalid history schema v1.0 line";
    if (!value.is_object()) {
        return std::unexpected(invalid_line);
    }
    const auto type = value.find("type");
    if (type == value.end() || !type->is_string()) {
        return std::unexpected(invalid_line);
    }
    // The record readers skip members they do not know, `type` among them.
    const std::string kind = type->get<std::string>();
    if (kind == "run") {
        // `kind` is a separate copy of the tag, so the value can be moved into the reader; the
        // `type` iterator must not be used after this.
        auto run = platform::json::from_value<HistoryRunRecord>(std::move(value), &HistoryRunRecord::read);
        if (!run) {
            return std::unexpected(run.error().message());
        }
        // A record can have every member with the right type and still break the rules between
        // members, so this check comes after reading and before the line is handed out.
        if (!run->is_valid_v1()) {
            return std::unexpected("invalid history schema v1.0 run line");
        }
        return HistoryLine{std::move(*run)};
    }
    if (kind == "event") {
        auto event = platform::json::from_value<HistoryEventLine>(std::move(value), &HistoryEventLine::read);
        if (!event) {
            return std::unexpected(event.error().message());
        }
        if (!event->is_valid_v1()) {
            return std::unexpected("invalid history schema v1.0 event line");
        }
        return HistoryLine{std::move(*event)};
    }
    return std::unexpected(invalid_line);
}

}  // namespace tavrin_core::domain::history
