/*
 * Turns index entries into JSON lines that locate a run or event line inside a session log by
 * offset and length. The variant's alternative decides the `kind` tag, the members written and
 * which field serves as the id. Each branch of serialize opens the object with a literal and
 * relies on place to close it.
 */
#include "domain/history/history_index_entry.hpp"
#include "domain/history/line_members.hpp"

#include "json/writer.hpp"

namespace tavrin_core::domain::history {

namespace {

// Writes the closing brace too, so it must be the last append of either branch; a member added
// after it would fall outside the object.
void place(std::string& out, std::uint64_t offset, std::uint64_t length)
{
    out += ",\"offset\":" + std::to_string(offset) + ",\"length\":" + std::to_string(length) + "}";
}

}  // namespace

const RunId& HistoryIndexEntry::id() const
{
    if (const auto* run = std::get_if<RunIndexEntry>(&entry)) {
        return run->history_id;
    }
    // The variant has two alternatives, so once the run test fails the event is the one left. A
    // third alternative would make std::get throw here and in serialize.
    return std::get<EventIndexEntry>(entry).run_id;
}

std::string HistoryIndexEntry::serialize() const
{
    std::string out;
    if (const auto* run = std::get_if<RunIndexEntry>(&entry)) {
        // The literal leaves the object open after its first two members, and the appends below
        // continue from there.
        out += R"({"kind":"run","schema_version":"1.0")";
        text_member(out, "history_id", run->history_id.fmt());
        text_member(out, "session_path", run->session_path);
        text_member(out, "session", run->session);
        text_member(out, "name", run->name);
        text_member(out, "project_slug", run->project_slug);
        text_member(out, "harness_id", run->harness_id);
        if (!run->labels.empty()) {
            out += ",\"labels\":";
            write_history_labels(run->labels, out);
        }
        text_member(out, "recorded_at", run->recorded_at);
        place(out, run->offset, run->length);
        return out;
    }
    const auto& event = std::get<EventIndexEntry>(entry);
    out += R"({"kind":"event","schema_version":"1.0")";
    text_member(out, "run_id", event.run_id.fmt());
    out += ",\"event_index\":" + std::to_string(event.event_index);
    text_member(out, "session_path", event.session_path);
    text_member(out, "project_slug", event.project_slug);
    text_member(out, "harness_id", event.harness_id);
    out += ",\"labels\":";
    write_history_labels(event.labels, out);
    place(out, event.offset, event.length);
    return out;
}

}  // namespace tavrin_core::domain::history
