/*
 * Collects the variables that configuration adds for one candidate, and separately looks for
 * credentials paths that do not exist. variant_env appends layer after layer to one list, from the
 * most general to the most specific, and keeps duplicate names, so the order of the pairs carries
 * the precedence. The first failing layer drops the whole list and returns an error. Both lookups
 * find the variant by its full identity, while the harness layer uses just the part before the
 * colon.
 */
#include "io/run/variant_env.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "domain/config/env_var_name.hpp"
#include "fs/read_file.hpp"
#include "os/env.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::run {
namespace {

std::string harness_id_of(std::string_view identity)
{
    // Without a colon, find gives npos and substr keeps everything: `a:b` and `a` both give `a`.
    return std::string(identity.substr(0, identity.find(':')));
}

void append_map(EnvPairs& pairs, const domain::config::StringMap& map)
{
    for (const auto& [name, value] : map) {
        pairs.emplace_back(name, value);
    }
}

}  // namespace

std::expected<EnvPairs, std::uint64_t> parse_env_file(std::string_view text)
{
    EnvPairs pairs;
    std::uint64_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a line end; an empty rest then stops the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Only the ends of the line are trimmed. Spaces after the equals sign stay in the value,
        // and quotes are kept as written.
        line = platform::text::trim_white_space(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Splits at the first equals sign, so `A=b=c` gives the value `b=c`.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) {
            return std::unexpected(number);
        }
        const std::string_view name = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        // Environment entries are C strings, so a NUL inside a value would cut it short.
        if (!domain::config::is_env_var_name(name) || value.find('\0') != std::string_view::npos) {
            return std::unexpected(number);
        }
        pairs.emplace_back(std::string(name), std::string(value));
    }
    return pairs;
}

std::expected<EnvPairs, RunError> variant_env(const domain::config::FileConfig& config, std::string_view identity,
                                              const std::filesystem::path& cwd)
{
    EnvPairs pairs;
    append_map(pairs, config.env);
    if (const auto harness = config.harness.find(harness_id_of(identity)); harness != config.harness.end()) {
        append_map(pairs, harness->second.env);
    }
    const auto* variant = config.find_variant(identity);
    if (variant == nullptr) {
        // An identity with no configured variant still gets the top-level and harness layers.
        return pairs;
    }

    if (variant->env_file) {
        const std::filesystem::path given(*variant->env_file);
        const std::filesystem::path path = given.is_absolute() ? given : cwd / given;
        const std::string shown = path.string();
        struct stat info{};
        // stat follows symbolic links, so the type and permission checks below apply to the target
        // of a link.
        if (::stat(path.c_str(), &info) != 0) {
            return std::unexpected(RunError{VariantEnvRead{shown, platform::system_error_text(errno)}});
        }
        // The file holds credentials: only its owner may read it.
        if (!S_ISREG(info.st_mode) || (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            return std::unexpected(RunError{VariantEnvPermissions{shown}});
        }
        auto text = platform::read_text_file(path);
        if (!text) {
            return std::unexpected(RunError{VariantEnvRead{shown, text.error().message}});
        }
        auto file_pairs = parse_env_file(*text);
        if (!file_pairs) {
            return std::unexpected(RunError{VariantEnvLine{file_pairs.error(), shown}});
        }
        for (auto& pair : *file_pairs) {
            pairs.push_back(std::move(pair));
        }
    }
    append_map(pairs, variant->env);
    // Comes last, so a copied parent variable overrides the same name from any earlier layer. One
    // unset parent fails the whole call, whereas missing_credentials_dir passes over it.
    for (const auto& [child, parent] : variant->env_from) {
        auto value = platform::env::var(parent);
        if (!value) {
            return std::unexpected(RunError{VariantEnvIndirection{parent}});
        }
        pairs.emplace_back(child, std::move(*value));
    }
    return pairs;
}

std::optional<MissingCredentials> missing_credentials_dir(const domain::config::FileConfig& config,
                                                          std::string_view identity)
{
    const auto* variant = config.find_variant(identity);
    if (variant == nullptr) {
        return std::nullopt;
    }
    for (const auto& [child, parent] : variant->env_from) {
        auto value = platform::env::var(parent);
        if (!value || !std::filesystem::path(*value).is_absolute()) {
            continue;
        }
        struct stat info{};
        // Tests only whether the path can be reached, not whether it is a directory.
        if (::stat(value->c_str(), &info) != 0) {
            return MissingCredentials{child, parent, *value};
        }
    }
    return std::nullopt;
}

}  // namespace tavrin_core::io::run
