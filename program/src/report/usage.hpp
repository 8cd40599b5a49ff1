#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/usage/usage.hpp"

namespace quorvel::report {

// What a run, a turn or a judgement used; every member may be unknown. The
// program's records carry the same usage the harness runner reports.
using Usage = tavrin_core::domain::usage::Usage;

// The permission posture a judge ran under and the configuration that set it.
struct JudgePosture {
    std::string mode{};
    std::string source{};  // the layer that set `mode`, or "default"
    std::vector<std::string> config_files{};

    bool operator==(const JudgePosture&) const = default;
};

}  // namespace quorvel::report
