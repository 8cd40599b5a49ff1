#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::skill {

// The front matter of `SKILL.md`; other members are ignored.
struct Frontmatter {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> license;
};

// Reads front matter YAML. Fails with the reader's one-line error text.
std::expected<Frontmatter, std::string> parse_frontmatter(std::string_view yaml);

}  // namespace quorvel::skill
