#include "io/config/config_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "domain/config/env_overrides.hpp"
#include "fs/read_file.hpp"
#include "fs/user_dirs.hpp"
#include "os/env.hpp"
#include "text/utf8.hpp"

namespace tavrin_core::io::config {

namespace {

namespace fs = std::filesystem;
using domain::config::ConfigLayer;
using domain::config::FileConfig;
using run::RunError;

// A chain of `extends` stops here: enough for any real layering, and a bound
// on the files one configuration can make us open.
constexpr std::size_t max_chain_files = 32;
constexpr std::string_view project_file_names[] = {"tavrin.toml", ".tavrin.toml"};
constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

template <typename T>
using Loaded = std::expected<T, RunError>;

// A path as shown in sources and messages, exactly as it was formed.
std::string path_text(const fs::path& path)
{
    return platform::text::decode_utf8_lossy(path.native());
}

RunError config_read(const fs::path& path, std::string error)
{
    return RunError{run::ConfigRead{path_text(path), std::move(error)}};
}

RunError config_invalid(std::string path, std::string message)
{
    return RunError{run::ConfigInvalid{std::move(path), std::move(message)}};
}

// A variable that is present, not empty and UTF-8.
std::optional<std::string> set_text_var(std::string_view name)
{
    auto value = platform::env::var(name);
    if (!value || value->empty()) {
        return std::nullopt;
    }
    return std::move(*value);
}

// An existing file, links followed, that is not a directory. A path we may
// not look at counts as not there.
bool is_existing_file(const fs::path& path)
{
    std::error_code error;
    const auto status = fs::status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

// Why a file's text could not be had: the OS error, or text that is not
// UTF-8.
struct ReadFailure {
    std::optional<int> os_code;
    std::string message;
};

std::expected<std::string, ReadFailure> read_text(const fs::path& path)
{
    // A FIFO or device in a configuration file's place would block the run
    // or never end: only a regular file is read.
    auto bytes = platform::read_regular_file(path);
    if (!bytes) {
        return std::unexpected(ReadFailure{bytes.error().code, std::move(bytes.error().message)});
    }
    if (!platform::text::is_valid_utf8(*bytes)) {
        return std::unexpected(ReadFailure{std::nullopt, std::string(not_utf8)});
    }
    return std::move(*bytes);
}

// The file, or a directory on its way, does not exist; anything else (no
// access, a directory in the file's place) is a real failure.
bool is_not_found(const ReadFailure& failure)
{
    return failure.os_code == ENOENT || failure.os_code == ENOTDIR;
}

Loaded<FileConfig> parse_file(const fs::path& path, std::string_view text)
{
    auto config = validate_file_text(text);
    if (!config) {
        return std::unexpected(config_invalid(path_text(path), std::move(config.error())));
    }
    return std::move(*config);
}

// Nothing when the file is not there, which is no error for the files we
// look for rather than were given.
Loaded<std::optional<FileConfig>> load_optional_file(const fs::path& path)
{
    auto text = read_text(path);
    if (!text) {
        if (is_not_found(text.error())) {
            return std::nullopt;
        }
        return std::unexpected(config_read(path, std::move(text.error().message)));
    }
    return parse_file(path, *text);
}

// Paths compare component by component, so "a//b" and "a/b" are one file.
bool contains_path(const fs::path& path, std::span<const fs::path> paths)
{
    return std::ranges::find(paths, path) != paths.end();
}

// Where a file really is, so that two spellings of one file close a cycle;
// the path itself when it cannot be resolved.
fs::path chain_key(const fs::path& path)
{
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

struct ChainEntry {
    fs::path path;
    FileConfig config;
};

std::string format_chain(const fs::path& target, std::span<const ChainEntry> chain)
{
    std::string text;
    for (const ChainEntry& entry : chain) {
        text += path_text(entry.path);
        text += " -> ";
    }
    return text + path_text(target);
}

// The layers of the chain that `start` begins: its `extends` target, that
// file's target and so on, deepest base first and `start` last.
Loaded<std::vector<ConfigLayer>> resolve_extends_chain(const fs::path& start, FileConfig config)
{
    std::vector<fs::path> visited{chain_key(start)};
    std::vector<ChainEntry> chain;
    chain.push_back({start, std::move(config)});
    while (chain.back().config.extends) {
        const fs::path& including = chain.back().path;
        const std::string& extends = *chain.back().config.extends;
        // A relative base is found beside the file that names it, whatever
        // the working directory.
        const fs::path target = including.parent_path() / extends;
        const fs::path key = chain_key(target);
        if (contains_path(key, visited)) {
            return std::unexpected(config_invalid(
                path_text(including),
                fmt::format("`extends = \"{}\"` closes a cycle: {}", extends, format_chain(target, chain))));
        }
        if (chain.size() >= max_chain_files) {
            return std::unexpected(config_invalid(path_text(start),
                                                  fmt::format("`extends` chain is longer than {} files: {}",
                                                              max_chain_files, format_chain(target, chain))));
        }
        auto text = read_text(target);
        if (!text) {
            auto message = fmt::format("`extends = \"{}\"` names `{}`, which could not be read: {}", extends,
                                       path_text(target), text.error().message);
            return std::unexpected(config_invalid(path_text(including), std::move(message)));
        }
        auto base = parse_file(target, *text);
        if (!base) {
            return std::unexpected(std::move(base.error()));
        }
        visited.push_back(key);
        chain.push_back({target, std::move(*base)});
    }
    std::vector<ConfigLayer> layers;
    layers.reserve(chain.size());
    for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry) {
        layers.push_back({path_text(entry->path), std::move(entry->config)});
    }
    return layers;
}

Loaded<void> append_chain(const fs::path& path, FileConfig config, std::vector<ConfigLayer>& layers)
{
    auto chain = resolve_extends_chain(path, std::move(config));
    if (!chain) {
        return std::unexpected(std::move(chain.error()));
    }
    std::ranges::move(*chain, std::back_inserter(layers));
    return {};
}

// Appends the chain of the file at `path` when it is there.
Loaded<void> append_found_file(const fs::path& path, std::vector<ConfigLayer>& layers)
{
    auto config = load_optional_file(path);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    if (!*config) {
        return {};
    }
    return append_chain(path, std::move(**config), layers);
}

// Appends the chain of a file the caller named, which must be there.
Loaded<void> append_explicit_file(const fs::path& path, std::vector<ConfigLayer>& layers)
{
    auto text = read_text(path);
    if (!text) {
        return std::unexpected(config_read(path, std::move(text.error().message)));
    }
    auto config = parse_file(path, *text);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    return append_chain(path, std::move(*config), layers);
}

Loaded<void> append_user_layer(std::vector<ConfigLayer>& layers)
{
    // A user file named explicitly must be there: a typo in the variable
    // would otherwise silently drop the user's settings.
    if (auto named = set_text_var("TAVRIN_CONFIG")) {
        const fs::path path(*named);
        if (!is_existing_file(path)) {
            return std::unexpected(config_invalid(*named, "TAVRIN_CONFIG points at a file that does not exist"));
        }
        return append_found_file(path, layers);
    }
    if (auto folder = platform::fs::config_dir()) {
        return append_found_file(*folder / "tavrin" / "config.toml", layers);
    }
    return {};
}

// The first `tavrin.toml` or `.tavrin.toml` from `cwd` up to the root.
std::optional<fs::path> find_project_file(const fs::path& cwd)
{
    fs::path dir = cwd;
    for (;;) {
        for (std::string_view name : project_file_names) {
            fs::path candidate = dir / name;
            if (is_existing_file(candidate)) {
                return candidate;
            }
        }
        // The root is its own parent; a relative path ends with the empty
        // one, standing for the process's directory.
        if (dir.empty()) {
            return std::nullopt;
        }
        fs::path parent = dir.parent_path();
        if (parent == dir) {
            return std::nullopt;
        }
        dir = std::move(parent);
    }
}

Loaded<void> append_environment_layer(std::vector<ConfigLayer>& layers)
{
    auto overrides = domain::config::env_overrides();
    if (!overrides) {
        return std::unexpected(RunError{run::ConfigEnvOverride{std::move(overrides.error())}});
    }
    if (*overrides) {
        layers.push_back({std::string(domain::config::environment_source), std::move(**overrides)});
    }
    return {};
}

bool switched_off_by_environment()
{
    const auto value = set_text_var("TAVRIN_NO_CONFIG");
    return value && *value != "0" && *value != "false";
}

}  // namespace

std::expected<FileConfig, std::string> validate_file_text(std::string_view text)
{
    auto config = FileConfig::from_toml_str(text);
    if (!config) {
        return std::unexpected(config.error().render());
    }
    if (auto valid = config->validate(); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    return std::move(*config);
}

Loaded<std::vector<ConfigLayer>> load_layers(std::span<const fs::path> paths, NoConfig no_config,
                                             const fs::path& cwd)
{
    std::vector<ConfigLayer> layers;
    // Switched off, nothing is read, not even the environment, so a bad
    // `TAVRIN_` value cannot fail the run either.
    if (no_config == NoConfig::yes || switched_off_by_environment()) {
        return layers;
    }
    if (!paths.empty()) {
        for (const fs::path& path : paths) {
            if (auto appended = append_explicit_file(path, layers); !appended) {
                return std::unexpected(std::move(appended.error()));
            }
        }
    } else {
        if (auto appended = append_user_layer(layers); !appended) {
            return std::unexpected(std::move(appended.error()));
        }
        if (auto project = find_project_file(cwd)) {
            if (auto appended = append_found_file(*project, layers); !appended) {
                return std::unexpected(std::move(appended.error()));
            }
        }
    }
    if (auto appended = append_environment_layer(layers); !appended) {
        return std::unexpected(std::move(appended.error()));
    }
    return layers;
}

Loaded<domain::config::MergedConfig> load_merged_config(std::span<const fs::path> paths, NoConfig no_config,
                                                        const fs::path& cwd)
{
    auto layers = load_layers(paths, no_config, cwd);
    if (!layers) {
        return std::unexpected(std::move(layers.error()));
    }
    domain::config::MergedConfig merged;
    for (ConfigLayer& layer : *layers) {
        merged.config = FileConfig::merge(std::move(merged.config), std::move(layer.config));
        merged.sources.push_back(std::move(layer.source));
    }
    return merged;
}

}  // namespace tavrin_core::io::config
