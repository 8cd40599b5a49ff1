#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/error.hpp"
#include "json/source.hpp"

namespace quorvel::tavrin::report {

// Whether the run began its named session's conversation or continued it.
enum class SessionPhase { create, continue_ };

// The named session a run was given.
struct SessionReport {
    std::string name{};
    SessionPhase phase = SessionPhase::create;
    std::optional<std::string> token{};       // the harness's own session id
    std::optional<std::string> store_file{};  // held as text, not checked as a path

    bool operator==(const SessionReport&) const = default;
};

// How a batch of prompts was run: one wave, or a warm-up whose session the
// other prompts fork to reuse its prompt cache.
enum class BatchStrategy { speed, min_tokens };

// One harness fanned out over several prompts.
struct BatchReport {
    BatchStrategy strategy = BatchStrategy::speed;
    std::uint64_t prompt_count = 0;
    bool forked = false;

    bool operator==(const BatchReport&) const = default;
};

// Enumerations from "create"/"continue" and "speed"/"min-tokens" (or a
// single-member object holding null); refusals as every enumeration's.
std::expected<SessionPhase, platform::json::Error> read_session_phase(platform::json::Source& in);
std::expected<BatchStrategy, platform::json::Error> read_batch_strategy(platform::json::Source& in);

// Each from an object or the array of all its members. Fail with a member's
// refusal, "missing field `x`", "invalid length N, expected struct X with M
// elements", "invalid length N, expected fewer elements in array" or
// "invalid type: …, expected struct SessionReport" (or BatchReport).
std::expected<SessionReport, platform::json::Error> read_session_report(platform::json::Source& in);
std::expected<BatchReport, platform::json::Error> read_batch_report(platform::json::Source& in);

}  // namespace quorvel::tavrin::report
