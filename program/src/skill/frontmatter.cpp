/*
 * Maps a YAML document onto three optional strings by running nested callbacks over one reader:
 * the outer one takes the document, the inner one the value of each known key. An error passes up
 * through both levels, and the outermost step reduces it to its text.
 */
#include "skill/frontmatter.hpp"

#include <array>

#include "config/yaml_reader.hpp"

namespace quorvel::skill {
namespace {

using config::yaml::Read;

// The order matters: the callback in parse_frontmatter gets an index into this list and takes 0 as
// the name, 1 as the description and anything else as the license.
constexpr std::array<std::string_view, 3> FIELDS{"name", "description", "license"};

}  // namespace

std::expected<Frontmatter, std::string> parse_frontmatter(std::string_view yaml)
{
    const auto document = config::yaml::load_first_document(yaml);
    config::yaml::Reader reader(document);
    Frontmatter frontmatter;
    auto read = reader.read_document([&]() -> Read<void> {
        const auto null = reader.take_null();
        if (!null) {
            return std::unexpected(null.error());
        }
        // A null document is a success that leaves all three members unset.
        if (*null) {
            return {};
        }
        auto record = reader.read_record(
            "struct Frontmatter", FIELDS, config::yaml::UnknownKeys::skip, [&](std::size_t field) -> Read<void> {
                std::optional<std::string>& member = field == 0   ? frontmatter.name
                                                     : field == 1 ? frontmatter.description
                                                                  : frontmatter.license;
                const auto absent = reader.take_null();
                if (!absent) {
                    return std::unexpected(absent.error());
                }
                // A null value leaves its member unset, just as a missing key does, so callers
                // cannot tell the two apart.
                if (*absent) {
                    return {};
                }
                auto text = reader.read_text();
                if (!text) {
                    return std::unexpected(text.error());
                }
                member = std::move(*text);
                return {};
            });
        if (!record) {
            return std::unexpected(record.error());
        }
        return {};
    });
    if (!read) {
        return std::unexpected(std::move(read.error().text));
    }
    return frontmatter;
}

}  // namespace quorvel::skill
