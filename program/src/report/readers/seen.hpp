#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/events/action_event.hpp"
#include "json/error.hpp"
#include "json/source.hpp"
#include "json/value.hpp"
#include "report/enumerations.hpp"
#include "report/tool_event.hpp"

namespace quorvel::report {

// One observation of a run as a watcher reads it back: only what the console
// text shows. Members a variant does not list are passed over.

struct SeenTurnOpened {
    std::uint64_t turn = 0;
    Role role = Role::user;
    std::string instruction{};

    bool operator==(const SeenTurnOpened&) const = default;
};

struct SeenAction {
    tavrin_core::domain::events::ActionEvent event{};

    bool operator==(const SeenAction&) const = default;
};

struct SeenMessage {
    Role role = Role::user;
    std::string text{};

    bool operator==(const SeenMessage&) const = default;
};

// The instants are kept as written, not parsed.
struct SeenTurnClosed {
    Role role = Role::user;
    std::string started_at{};
    std::string finished_at{};
    std::optional<std::string> harness{};
    std::optional<std::string> model{};

    bool operator==(const SeenTurnClosed&) const = default;
};

// A worker's turn that failed, with the error as written.
struct SeenTurnFailed {
    std::string started_at{};
    std::string finished_at{};
    std::string error{};
    std::optional<std::string> harness{};
    std::optional<std::string> model{};

    bool operator==(const SeenTurnFailed&) const = default;
};

struct SeenJudgeDecided {
    std::string judge{};
    std::string kind{};  // free text, as the run wrote it
    Decision decision = Decision::continue_;
    std::string reason{};
    std::optional<std::string> run_id{};

    bool operator==(const SeenJudgeDecided&) const = default;
};

struct SeenJudgeTool {
    std::string judge{};
    ToolEvent event{};

    bool operator==(const SeenJudgeTool&) const = default;
};

// Any other `type` (the journal's `tool` observations among them): nothing
// to show.
struct SeenOther {
    bool operator==(const SeenOther&) const = default;
};

using Seen = std::variant<SeenTurnOpened, SeenAction, SeenMessage, SeenTurnClosed, SeenTurnFailed, SeenJudgeDecided,
                          SeenJudgeTool, SeenOther>;

// Reads an observation tagged by `type`, wherever the tag stands among the
// members, or an array whose first element is the tag and whose further
// elements are the variant's members in order. Refusals: "invalid type: …,
// expected internally tagged enum Seen" for any other value; "missing field
// `type`" (an empty array included); "invalid type: …, expected variant
// identifier" for a tag that is no string; "duplicate field `type`" (text
// only); then the variant's own: "duplicate field `x`" (text only),
// "missing field `x`", "invalid length N, expected struct variant
// Seen::Message with 2 elements", "invalid length N, expected 2 elements in
// sequence", and its members' refusals (a turn names "usize"). A variant's
// own refusals carry no position: they arise after the text was read.
std::expected<Seen, platform::json::Error> read_seen(platform::json::Source& in);

// Takes a parsed journal line over; refusals carry no position.
std::expected<Seen, platform::json::Error> seen_from_value(platform::json::Value value);

// Reads the whole JSON text of one observation the run has just written:
// only whitespace may follow the value ("trailing characters"). Refusals met
// while reading the text end in " at line L column C" (Error::text()).
std::expected<Seen, platform::json::Error> seen_from_text(std::string_view text);

}  // namespace quorvel::report
