#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "provider/error.hpp"
#include "skill/skill_ref.hpp"

namespace quorvel::skill {

// One loaded skill directory.
struct Skill {
    std::filesystem::path path;  // as configured
    std::string name;            // empty when the front matter names none
    std::string description;
    std::string body;  // after the front matter, trimmed
};

// Reads `SKILL.md` in `directory`: its front matter and its body. Fails when
// the file cannot be read as UTF-8 or its front matter is not valid, with an
// invalid-input error.
std::expected<Skill, provider::ProviderError> load(const std::filesystem::path& directory);

// Frames `skill` for the worker: its name (or the directory's, or "skill"),
// its path as text, and the trimmed system prompt and body joined by a
// blank line.
SkillRef compose(Skill skill, std::string_view system_prompt);

}  // namespace quorvel::skill
