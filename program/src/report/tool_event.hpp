#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::report {

// One tool call or other action of an agent or a judge, without timings.
struct ToolEvent {
    std::string kind{};
    std::optional<std::string> name{};
    std::optional<nlohmann::ordered_json> input{};  // held as the harness gave it
    std::optional<std::string> output{};
    std::uint64_t index = 0;
    std::optional<std::string> tool_call_id{};

    bool operator==(const ToolEvent&) const = default;
};

}  // namespace quorvel::report
