#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config_error.hpp"
#include "config/judge_posture.hpp"
#include "config/provider_config.hpp"

namespace quorvel::config {

struct TavrinSpec {
    std::vector<std::string> mock_harness;
    std::optional<std::string> bin;
    std::optional<std::string> judge_config;  // a path, as written
    std::optional<std::string> instructions;  // absent when blank
    bool stream = false;
    bool control = false;
    std::optional<bool> events;
};

struct CommandSpec {
    std::vector<std::string> command;  // at least one element
};

struct ProviderSpec;
struct JudgeSpec;

struct SplitSpec {
    std::vector<JudgeSpec> judges;  // at least one
    std::unique_ptr<ProviderSpec> skill;
    bool allow_writable_judges = false;
};

struct GliskSpec {
    std::string bin = "glisk";
    std::vector<std::string> args;
    std::optional<std::string> config;     // a path, as written
    std::optional<std::string> diff_base;  // absent when blank
};

// A validated provider entry, one variant per kind.
struct ProviderSpec {
    std::variant<TavrinSpec, CommandSpec, SplitSpec, GliskSpec> variant;

    ProviderKind kind() const { return static_cast<ProviderKind>(variant.index()); }
};

// One labelled judge of a panel.
struct JudgeSpec {
    std::string label;
    ProviderSpec spec;
};

// Where an entry stands in the configuration.
enum class EntryPosition {
    top_level,
    split_skill,
    panel_judge,
};

// Validates one entry (and the entries nested in it) for its position.
// Fails with the first fault, depth first.
std::expected<ProviderSpec, ConfigError> validate(ProviderConfig entry, EntryPosition position);

// Labels and validates the judges of one panel, in order. Fails on a
// malformed or repeated label or an invalid judge.
std::expected<std::vector<JudgeSpec>, ConfigError> validate_judges(std::vector<ProviderConfig> entries);

// Refuses a panel of several judges that holds a `tavrin` judge able to
// change the worktree, unless the split allows it. `directory` is where a
// judge's configuration is discovered when it names none. A posture that
// cannot be read lets the judge pass, with one warning.
std::expected<void, ConfigError> check_writable_judges(const ProviderSpec& spec, std::string_view directory,
                                                       const PostureAccess& access);

}  // namespace quorvel::config
