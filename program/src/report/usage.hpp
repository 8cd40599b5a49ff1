#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::report {

// What a run, a turn or a judgement used; every member may be unknown.
struct Usage {
    std::optional<std::uint64_t> input_tokens{};
    std::optional<std::uint64_t> output_tokens{};
    std::optional<std::uint64_t> cache_read_tokens{};
    std::optional<std::uint64_t> cache_write_tokens{};
    std::optional<double> cost_usd{};

    // True when nothing at all is known.
    bool empty() const
    {
        return !input_tokens && !output_tokens && !cache_read_tokens && !cache_write_tokens
               && !cost_usd;
    }

    bool operator==(const Usage&) const = default;
};

// The permission posture a judge ran under and the configuration that set it.
struct JudgePosture {
    std::string mode{};
    std::string source{};  // the layer that set `mode`, or "default"
    std::vector<std::string> config_files{};

    bool operator==(const JudgePosture&) const = default;
};

}  // namespace quorvel::report
