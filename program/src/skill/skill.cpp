#include "skill/skill.hpp"

#include <optional>

#include "fs/read_file.hpp"
#include "skill/frontmatter.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace quorvel::skill {
namespace {

struct Split {
    std::optional<std::string_view> frontmatter;
    std::string_view body;
};

// Separates the front matter from the body. Without an opening `---` line
// or a closing one, the whole text is the body.
Split split_frontmatter(std::string_view text)
{
    std::string_view rest;
    if (text.starts_with("---\n")) {
        rest = text.substr(4);
    } else if (text.starts_with("---\r\n")) {
        rest = text.substr(5);
    } else {
        return {std::nullopt, text};
    }
    // The first separator that occurs at all wins, even if a later one in
    // this list occurs earlier in the text.
    for (const std::string_view separator : {"\n---\n", "\n---\r\n", "\r\n---\r\n"}) {
        const std::size_t at = rest.find(separator);
        if (at != std::string_view::npos) {
            return {rest.substr(0, at), rest.substr(at + separator.size())};
        }
    }
    return {std::nullopt, text};
}

// The last component of `path` when it is a plain name.
std::optional<std::string> plain_file_name(const std::filesystem::path& path)
{
    std::optional<std::filesystem::path> last;
    for (const auto& component : path) {
        if (!component.empty() && component != ".") {
            last = component;
        }
    }
    if (!last || *last == ".." || last->has_root_path()) {
        return std::nullopt;
    }
    const std::string name = last->string();
    if (!platform::text::is_valid_utf8(name)) {
        return std::nullopt;
    }
    return name;
}

}  // namespace

std::expected<Skill, provider::ProviderError> load(const std::filesystem::path& directory)
{
    const std::filesystem::path file = directory / "SKILL.md";
    // Only a regular file: a FIFO would be waited on for ever, a device such
    // as /dev/zero read without end.
    const auto text = platform::read_regular_text_file(file);
    if (!text) {
        return std::unexpected(
            provider::ProviderError::invalid("could not read `" + file.string() + "`: " + text.error().message));
    }
    const Split split = split_frontmatter(*text);
    Skill skill;
    skill.path = directory;
    if (split.frontmatter) {
        auto frontmatter = parse_frontmatter(*split.frontmatter);
        if (!frontmatter) {
            return std::unexpected(provider::ProviderError::invalid("invalid SKILL.md frontmatter in `" +
                                                                   file.string() + "`: " + frontmatter.error()));
        }
        skill.name = frontmatter->name.value_or("");
        skill.description = frontmatter->description.value_or("");
    }
    skill.body = std::string(platform::text::trim_white_space(split.body));
    return skill;
}

SkillRef compose(Skill skill, std::string_view system_prompt)
{
    SkillRef ref;
    if (!platform::text::is_blank(skill.name)) {
        ref.name = std::move(skill.name);
    } else {
        ref.name = plain_file_name(skill.path).value_or("skill");
    }
    ref.path = platform::text::decode_utf8_lossy(skill.path.string());
    const std::string_view prompt = platform::text::trim_white_space(system_prompt);
    ref.instructions = std::string(prompt);
    if (!prompt.empty() && !skill.body.empty()) {
        ref.instructions += "\n\n";
    }
    ref.instructions += skill.body;
    return ref;
}

}  // namespace quorvel::skill
