#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "json/source.hpp"
#include "uuid/uuid.hpp"

namespace tavrin_core::domain::history {

// The identifier of a history run (`history_id`, `run_id`): a UUID of
// version 1 to 8 and the RFC 4122 variant. Compared by its 16 bytes.
class RunId {
public:
    // The nil id: a placeholder until a record's id is read.
    RunId() = default;
    explicit RunId(platform::uuid::Uuid uuid) : uuid_(uuid) {}

    // A fresh time-ordered (version 7) id.
    static RunId mint();

    // The id written in the 36-character hyphenated form (hex digits of
    // either case) with a version of 1 to 8 and the RFC 4122 variant;
    // nothing for braced, URN or 32-digit forms and for other versions.
    static std::optional<RunId> parse_canonical(std::string_view text);

    // Reads a JSON string that `parse_canonical` accepts; fails with "must be
    // a canonical hyphenated UUID with a version between 1 and 8 and the RFC
    // 4122 variant", or with the type error ("a string").
    static std::expected<RunId, platform::json::Error> read(platform::json::Source& in);

    // Canonical lower-case hyphenated text.
    std::string fmt() const { return uuid_.to_string(); }

    const platform::uuid::Uuid& uuid() const { return uuid_; }

    friend auto operator<=>(const RunId&, const RunId&) = default;

private:
    platform::uuid::Uuid uuid_{};
};

}  // namespace tavrin_core::domain::history
