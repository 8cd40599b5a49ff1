/*
 * Builds the JSON text sent to the program for one operation. serialize writes the operation word
 * chosen by op, then lets the variant pick the write_members overload for the request it holds;
 * those overloads share the helpers for messages and session. request_evidence runs earlier, while
 * a judge request is being built, and settles the paths that are later written as they stand.
 */
#include "command/request.hpp"

#include <filesystem>

#include "report/note_writer.hpp"
#include "report/report_writer.hpp"

namespace quorvel::skill {

void write_members(report::ObjectWriter& object, const SkillRef& skill)
{
    object.field_string("name", skill.name);
    object.field_string("path", skill.path);
    object.field_string("instructions", skill.instructions);
}

}  // namespace quorvel::skill

namespace quorvel::command {
namespace {

using report::ObjectWriter;

void field_messages(ObjectWriter& object, provider::Transcript messages)
{
    report::field_records(object, "messages", messages);
}

void field_session(ObjectWriter& object, std::optional<std::string_view> session)
{
    // An absent session leaves the member out, while a session that is present but empty is still
    // written as an empty string.
    if (session) {
        object.field_string("session", *session);
    }
}

void write_members(ObjectWriter& object, const RespondRequest& request)
{
    report::field_record(object, "skill", request.skill);
    field_messages(object, request.messages);
    field_session(object, request.session);
}

void write_members(ObjectWriter& object, const UserRequest& request)
{
    object.field_string("persona", request.persona);
    field_messages(object, request.messages);
    field_session(object, request.session);
}

void write_members(ObjectWriter& object, const SupervisorRequest& request)
{
    // Several members go out under other names than they have here: criteria_section as
    // `done_when`, skill_session as `history_name` and outcome as `turn`. Renaming a C++ member
    // must leave these strings alone, as the program reads them.
    const provider::SupervisorRequest& input = request.input;
    object.field_string("task", input.task);
    object.field_string("persona", input.persona);
    if (input.criteria_section) {
        object.field_string("done_when", *input.criteria_section);
    }
    object.field_string("worktree", input.worktree);
    object.field_string("history_name", input.skill_session);
    if (!input.notes.empty()) {
        report::field_records(object, "notes", input.notes);
    }
    report::field_record(object, "turn", input.outcome);
    field_messages(object, request.messages);
    field_session(object, request.session);
}

void write_members(ObjectWriter& object, const JudgeRequest& request)
{
    // The kind follows from the scale alone, so the two cannot disagree: a scale from 1 to 5
    // writes "numeric" with `min` 1 and `max` 5, and no scale writes "boolean" without either.
    object.field_string("kind", request.scale ? "numeric" : "boolean");
    object.field_string("criterion", request.criterion);
    if (request.scale) {
        object.field_f64("min", request.scale->min);
        object.field_f64("max", request.scale->max);
    }
    field_messages(object, request.messages);
    if (request.evidence) {
        report::field_record(object, "evidence", *request.evidence);
    }
}

void write_members(ObjectWriter& object, const AssessRequest& request)
{
    object.field_string("prompt", request.prompt);
    field_messages(object, request.messages);
}

}  // namespace

void write_members(ObjectWriter& object, const EvidenceContext& evidence)
{
    if (evidence.worktree) {
        object.field_string("worktree", *evidence.worktree);
    }
    object.field_string_vec("history_files", evidence.history_files);
    if (!evidence.artifacts.empty()) {
        object.field_string_vec("artifacts", evidence.artifacts);
    }
}

std::optional<EvidenceContext> request_evidence(const provider::EvidenceContext& evidence)
{
    // Returning nullopt leaves out the whole `evidence` member, where an empty context would still
    // write an empty `history_files`.
    if (!evidence.worktree && evidence.history_files.empty() && evidence.artifacts.empty()) {
        return std::nullopt;
    }
    EvidenceContext sent{evidence.worktree, evidence.history_files, {}};
    for (const auto& artifact : evidence.artifacts) {
        const std::filesystem::path path(artifact);
        // With worktree "/w", "out/a.txt" becomes "/w/out/a.txt", while "/tmp/b" stays as it is.
        // Without a worktree a relative path is sent unchanged, as there is nothing to join it to.
        sent.artifacts.push_back(path.is_absolute() || !evidence.worktree
                                     ? artifact
                                     : (std::filesystem::path(*evidence.worktree) / path).string());
    }
    return sent;
}

std::string_view op(const Request& request)
{
    // The words stand in the order of the alternatives in Request, so index 3, a JudgeRequest,
    // gives "judge"; reordering one list means reordering the other. Static storage keeps the
    // returned view valid after the call.
    static constexpr std::string_view words[] = {"respond", "user", "supervisor", "judge", "assess"};
    return words[request.index()];
}

std::string serialize(const Request& request)
{
    // The compact layout matters because the caller ends the request with a single newline and
    // sends it as one line.
    report::Output out(report::Layout::compact);
    ObjectWriter object(out);
    object.field_string("op", op(request));
    // Each alternative of Request needs a write_members overload, or this visit does not compile.
    std::visit([&object](const auto& variant) { write_members(object, variant); }, request);
    // The object has to be closed before the text is taken, or the JSON would be incomplete.
    object.end();
    return out.take();
}

}  // namespace quorvel::command
