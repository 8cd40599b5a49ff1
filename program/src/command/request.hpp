#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "provider/provider.hpp"
#include "report/record_writer.hpp"
#include "skill/skill_ref.hpp"

namespace quorvel::skill {

// `name`, `path`, `instructions`.
void write_members(report::ObjectWriter& object, const SkillRef& skill);

}  // namespace quorvel::skill

namespace quorvel::command {

// What a judge may inspect, as a request carries it: artifact paths are
// already made absolute against the worktree where one is known.
struct EvidenceContext {
    std::optional<std::string> worktree;
    std::vector<std::string> history_files;
    std::vector<std::string> artifacts;

    bool operator==(const EvidenceContext&) const = default;
};

// `worktree` when known, `history_files` always, `artifacts` when any.
void write_members(report::ObjectWriter& object, const EvidenceContext& evidence);

// The evidence a request carries for `evidence`: none when it names no
// worktree, no history file and no artifact. A relative artifact path is
// joined onto the worktree when there is one.
std::optional<EvidenceContext> request_evidence(const provider::EvidenceContext& evidence);

// The five requests, one per operation. They borrow what they send, so they
// live only as long as the call that builds and writes them.
struct RespondRequest {
    const skill::SkillRef& skill;
    provider::Transcript messages;
    std::optional<std::string_view> session;
};

struct UserRequest {
    std::string_view persona;
    provider::Transcript messages;
    std::optional<std::string_view> session;
};

struct SupervisorRequest {
    const provider::SupervisorRequest& input;
    provider::Transcript messages;
    std::optional<std::string_view> session;
};

// A numeric judgement carries its scale; a boolean one carries none.
struct JudgeRequest {
    std::string_view criterion;
    std::optional<provider::Scale> scale;
    provider::Transcript messages;
    std::optional<EvidenceContext> evidence;
};

struct AssessRequest {
    std::string_view prompt;
    provider::Transcript messages;
};

using Request = std::variant<RespondRequest, UserRequest, SupervisorRequest, JudgeRequest, AssessRequest>;

// The operation word a request is tagged with: "respond", "user",
// "supervisor", "judge" or "assess".
std::string_view op(const Request& request);

// The compact JSON text of `request`, `op` first, without a line end.
// Members whose condition fails are left out; none is ever `null`.
std::string serialize(const Request& request);

}  // namespace quorvel::command
