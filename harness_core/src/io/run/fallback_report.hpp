#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_core::io::run {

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

// The reason's kebab-case name, e.g. "not-installed" or "rate-limit".
constexpr std::string_view word(FallThroughReason value) {
    switch (value) {
        case FallThroughReason::not_installed: return "not-installed";
        case FallThroughReason::spawn_error: return "spawn-error";
        case FallThroughReason::auth: return "auth";
        case FallThroughReason::quota: return "quota";
        case FallThroughReason::session_not_found: return "session-not-found";
        case FallThroughReason::untrusted_directory: return "untrusted-directory";
        case FallThroughReason::input_too_large: return "input-too-large";
        case FallThroughReason::model_mismatch: return "model-mismatch";
        case FallThroughReason::model_not_found: return "model-not-found";
        case FallThroughReason::rate_limit: return "rate-limit";
        case FallThroughReason::server_overloaded: return "server-overloaded";
    }
    return "";
}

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
    bool stopped_without_work = false;  // the result it stopped at shows no work

    bool operator==(const FallbackReport&) const = default;
};

}  // namespace tavrin_core::io::run
