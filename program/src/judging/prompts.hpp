#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.hpp"
#include "report/tool_event.hpp"

namespace quorvel::judging {

// How a judge-side party is framed: the permission mode its posture resolved
// to (a mode word such as "read-only", compared as exact text) and the
// provider's extra instructions.
struct JudgeFraming {
    std::optional<std::string> mode;
    std::optional<std::string> instructions;

    bool operator==(const JudgeFraming&) const = default;
};

// Whether a rendered transcript shows each message's tool events.
enum class ToolLines { shown, hidden };

// One regular file found below an artifact directory.
struct ArtifactFile {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
};

// "name(input)": the event's name (its kind when it has none) and its input
// as compact JSON, cut to 200 characters and "…"; the bare label when the
// event has no input.
std::string prompt_summary(const report::ToolEvent& event);

// The messages as "User: …", "Assistant: …", "System: …" lines separated by
// one line break; with shown tool lines each event follows its message's
// content as "\n  [tool] {summary}". Empty for no messages.
std::string render_transcript(provider::Transcript transcript, ToolLines tools);

// The evidence contract for `mode` (the read-only one when absent or
// "read-only"), the worktree, the history files and the artifact listing.
// Ends with an empty line, then the artifact part (empty, or ending in a
// line break). Reads the file system for the artifacts; never fails.
std::string evidence_section(const provider::EvidenceContext& evidence, const std::optional<std::string>& mode);

// Appends every regular file below `directory` (links to files included,
// links to directories neither listed nor entered) to `files`. Whatever
// cannot be read is left out silently.
void list_artifact_dir(const std::filesystem::path& directory, std::vector<ArtifactFile>& files);

// The prompt of a boolean or numeric judgement (a numeric query without a
// scale asks for 0 to 10).
std::string judge_prompt(const provider::JudgeQuery& query, provider::Transcript transcript,
                         const provider::EvidenceContext& evidence, const JudgeFraming& framing);

// The prompt of the closing assessment.
std::string assessment_prompt(std::string_view request, provider::Transcript transcript,
                              const provider::EvidenceContext& evidence, const JudgeFraming& framing);

// The prompt of the supervisor's per-turn decision; its completion
// criterion is the request's `criteria_section`, and the notes delivered
// during the run are placed before the evidence.
std::string supervisor_prompt(const provider::SupervisorRequest& request, provider::Transcript transcript,
                              const provider::EvidenceContext& evidence, const JudgeFraming& framing);

}  // namespace quorvel::judging
