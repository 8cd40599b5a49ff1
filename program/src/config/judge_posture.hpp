#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::config {

// The part of a judge's permission posture that validation looks at: the
// permission-mode word and the label of the configuration layer that set it.
struct PostureMode {
    std::string mode;
    std::string source;
};

// Gives the posture of a judge whose harness-runner configuration is
// `config_file` (none: discovered from `directory`), or the reason it could
// not be obtained.
using JudgePostureLookup = std::function<std::expected<PostureMode, std::string>(
    const std::optional<std::filesystem::path>& config_file, std::string_view directory)>;

// What the writable-judge check needs from outside: the posture lookup and
// where its one-line warnings go.
struct PostureAccess {
    JudgePostureLookup lookup;
    std::function<void(const std::string&)> warn;
};

}  // namespace quorvel::config
