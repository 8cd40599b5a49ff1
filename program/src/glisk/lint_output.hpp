#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::glisk {

// A release number as the linter reports it.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    auto operator<=>(const Version&) const = default;
};

// The oldest linter whose `lint` takes `--label`.
inline constexpr Version minimum_version{0, 4, 3};
inline constexpr std::string_view minimum_version_text = "0.4.3";

// Reads "MAJOR.MINOR.PATCH" after any leading lower-case `v`s: major and
// minor all digits, patch from its leading digits ("3-rc1" is 3); pieces
// after the third are ignored. None for a missing or malformed piece or a
// number beyond 64 bits.
std::optional<Version> parse_version(std::string_view text);

// The last line of `text` that is not blank, trimmed; none when every line
// is blank.
std::optional<std::string> summary_line(std::string_view text);

// What a failed linter run said: standard error, then standard output
// (each decoded and trimmed, the empty ones left out) on two lines, or
// "(no output)"; cut after 4096 characters with " […]".
std::string failure_detail(std::string_view stderr_bytes, std::string_view stdout_bytes);

// The run id of the first standard error line that reads "See full results
// with `glisk history <id>`"; none without such a line.
std::optional<std::string> run_id(std::string_view stderr_text);

// Why the linter's `--label` would refuse `value` ("is empty", "is longer
// than 256 characters", "contains a control character"); none when it
// takes it.
std::optional<std::string_view> label_value_fault(std::string_view value);

// The history labels a linter run is recorded with: `labels` (key, value
// pairs in order), then the "key=value" labels found in `args` as
// "--label X" or "--label=X" (values without "=" skipped); a later label
// replaces an earlier one of the same key.
std::map<std::string, std::string> recorded_labels(std::span<const std::pair<std::string, std::string>> labels,
                                                   std::span<const std::string> args);

}  // namespace quorvel::glisk
