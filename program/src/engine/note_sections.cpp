/*
 * Builds the Markdown text that shows the worker and the supervisor the notes of a run, and the
 * criterion text that finished work is judged against. The two note functions sort the notes into
 * groups by addressee, then write each group that has entries as a fixed header and a list, with a
 * blank line between groups. criteria_section works on plain strings instead and numbers its
 * items. No state is kept between calls.
 */
#include "engine/note_sections.hpp"

#include <string_view>

namespace quorvel::engine::notes {
namespace {

using report::notes::Addressee;

constexpr std::string_view worker_own_block =
    "## Notes delivered to you during this run\n\n"
    "The following were delivered to YOU, the worker, after this run began. Each is an update to your task and "
    "takes precedence over anything earlier that disagrees with it. Act on it as part of the work.\n";

constexpr std::string_view worker_relayed_block =
    "## Notes delivered to the supervisor during this run\n\n"
    "The following were delivered to the SUPERVISOR, addressed to it and not to you. They are not an instruction "
    "to you: do not act on them directly. They are here so you can read the supervisor's response in light of "
    "what it was told.\n";

constexpr std::string_view supervisor_relayed_block =
    "## Notes delivered to the worker during this run\n\n"
    "The following were delivered to the WORKER, addressed to it and not to you. They report observed state and "
    "add no acceptance criteria. Judge the work against the completion criterion above; these are here so you "
    "can read what the worker did in light of what it was told.\n";

constexpr std::string_view supervisor_relayed_criterion_block =
    "## Notes delivered to the worker during this run, which also added a criterion\n\n"
    "The following were delivered to the WORKER, addressed to it and not to you. Each one also added an "
    "acceptance criterion, listed with the completion criterion above; the text here is what the worker was "
    "told, so you can read what it did in light of it. They are not an instruction to you: do not perform them "
    "yourself.\n";

constexpr std::string_view supervisor_own_block =
    "## Notes delivered to you during this run\n\n"
    "The following were delivered to YOU, the supervisor. Where one is addressed to both parties it is an update "
    "to the worker's task as well, and any acceptance criterion it added is listed with the completion criterion "
    "above.\n";

constexpr std::string_view criteria_block =
    "## Additional acceptance criteria delivered during this run\n\n"
    "Each item below is an additional criterion about the FINISHED WORK, delivered into the worker's task after "
    "this run began. It is an update to the WORKER's task and is not an instruction to you: do not perform it "
    "yourself, and do not judge the worker on anything beyond it. Where an item names a mechanism rather than a "
    "property, judge the property that mechanism was serving \u2014 work that reached the same property another "
    "way has met it.\n";

// Starts with a newline instead of ending with one. The headers end in a newline, so the first
// item follows a blank line and later items sit on consecutive lines. The caller closes the list
// with its own newline.
void append_item(std::string& out, std::string_view text)
{
    out += "\n- ";
    out += text;
}

}  // namespace

std::string worker_section(std::span<const DeliveredNote> notes)
{
    // The groups hold pointers into `notes`, so nothing is copied, and each group keeps the order
    // of the span.
    std::vector<const DeliveredNote*> own;
    std::vector<const DeliveredNote*> relayed;
    // Only a note addressed to the supervisor alone is relayed. One addressed to both counts as
    // the worker's own, so it appears once, under the header that tells the worker to act on it.
    for (const auto& delivered : notes) {
        (delivered.note.addressee == Addressee::supervisor ? relayed : own).push_back(&delivered);
    }
    std::string out;
    if (!own.empty()) {
        out += worker_own_block;
        for (const auto* delivered : own) {
            append_item(out, delivered->note.text);
            // The two leading spaces keep this line inside the same Markdown list item as the note
            // it belongs to.
            if (delivered->note.criterion) {
                out += "\n  This note also added an acceptance criterion the finished work is judged against: ";
                out += *delivered->note.criterion;
            }
        }
        out += '\n';
    }
    // The first group already ended its line, so one more newline makes a blank line. It is added
    // only between two groups, so the section never starts with a blank line.
    if (!own.empty() && !relayed.empty()) {
        out += '\n';
    }
    if (!relayed.empty()) {
        out += worker_relayed_block;
        for (const auto* delivered : relayed) {
            append_item(out, delivered->note.text);
        }
        out += '\n';
    }
    return out;
}

std::optional<std::string> supervisor_section(std::span<const DeliveredNote> notes)
{
    // From here on there is at least one note, and each note lands in one of the three groups, so
    // the returned text is never empty.
    if (notes.empty()) {
        return std::nullopt;
    }
    std::vector<const DeliveredNote*> plain;
    std::vector<const DeliveredNote*> with_criterion;
    std::vector<const DeliveredNote*> own;
    for (const auto& delivered : notes) {
        // Testing for "not worker" puts notes to both parties among the supervisor's own, so they
        // are not repeated as relayed ones.
        if (delivered.note.addressee != Addressee::worker) {
            own.push_back(&delivered);
        } else if (delivered.note.criterion) {
            // These need a separate header, because the one for plain notes says that they add no
            // acceptance criteria.
            with_criterion.push_back(&delivered);
        } else {
            plain.push_back(&delivered);
        }
    }
    std::string out;
    if (!plain.empty()) {
        out += supervisor_relayed_block;
        for (const auto* delivered : plain) {
            append_item(out, delivered->note.text);
        }
        out += '\n';
    }
    if (!plain.empty() && !with_criterion.empty()) {
        out += '\n';
    }
    if (!with_criterion.empty()) {
        out += supervisor_relayed_criterion_block;
        for (const auto* delivered : with_criterion) {
            append_item(out, delivered->note.text);
        }
        out += '\n';
    }
    if (!own.empty()) {
        if (!plain.empty() || !with_criterion.empty()) {
            out += '\n';
        }
        out += supervisor_own_block;
        for (const auto* delivered : own) {
            // Notes for the worker alone were sorted out above, so whatever is not addressed to
            // both is labelled as the supervisor's.
            out += "\n- (addressed to ";
            out += delivered->note.addressee == Addressee::both ? "both" : "supervisor";
            out += ") ";
            out += delivered->note.text;
        }
        out += '\n';
    }
    return out;
}

std::optional<std::string> criteria_section(std::span<const std::string> criteria,
                                            const std::optional<std::string>& done_when)
{
    // With nothing added, the criterion passes through without the extra header, and an absent one
    // stays absent. Once there are criteria the result has a value even without `done_when`.
    if (criteria.empty()) {
        return done_when;
    }
    std::string out;
    if (done_when) {
        out += *done_when;
        out += "\n\n";
    }
    out += criteria_block;
    // Numbers start at 1 and follow the order of the span. With `done_when` "tests pass" and one
    // criterion "docs updated", the text is "tests pass", a blank line, the header block, a blank
    // line and "1. docs updated", with no newline at the end.
    for (std::size_t number = 1; const auto& criterion : criteria) {
        out += '\n';
        out += std::to_string(number++);
        out += ". ";
        out += criterion;
    }
    return out;
}

}  // namespace quorvel::engine::notes
