#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

// Why a fallback chain passed over a candidate: it was not installed, did
// not start, or failed in a way that calls for the next candidate.
enum class FallThroughReason {
    not_installed,
    spawn_error,
    auth,
    quota,
    session_not_found,
    untrusted_directory,
    input_too_large,
    model_mismatch,
    model_not_found,
    rate_limit,
    server_overloaded,
};

// One candidate the chain passed over.
struct FallThrough {
    std::string harness{};
    FallThroughReason reason = FallThroughReason::not_installed;
    std::optional<std::string> detail{};  // the candidate's error text

    bool operator==(const FallThrough&) const = default;
};

// A fallback chain: where it stopped (none when every candidate was passed
// over) and what it passed over, in the order tried.
struct FallbackReport {
    std::optional<std::string> ran{};
    std::vector<FallThrough> fell_through{};
    bool stopped_without_work = false;

    bool operator==(const FallbackReport&) const = default;
};

// The kebab-case reason names ("not-installed", "rate-limit", …), or a
// single-member object holding null; refusals as every enumeration's.
std::expected<FallThroughReason, platform::json::Error> read_fall_through_reason(platform::json::Source& in);

// From an object or an array whose third element may be left off (`detail`
// none, `stopped_without_work` false). Fail with a member's refusal,
// "missing field `x`", "invalid length N, expected struct X with 3
// elements" or "invalid type: …, expected struct FallThrough" (or
// FallbackReport).
std::expected<FallThrough, platform::json::Error> read_fall_through(platform::json::Source& in);
std::expected<FallbackReport, platform::json::Error> read_fallback_report(platform::json::Source& in);

}  // namespace quorvel::tavrin::report
