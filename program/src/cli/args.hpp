#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/provider_kind.hpp"

namespace quorvel::cli {

// The output format of `run` and `watch`; `human` is a second name of `text`
// on the command line.
enum class Format {
    text,
    json,
};

// `quorvel run`. Optional members are absent when their flag was not given.
struct RunArgs {
    std::optional<std::filesystem::path> config;
    std::optional<std::string> judge_config;
    std::optional<std::filesystem::path> skill;
    std::optional<std::string> system_prompt;
    std::optional<std::string> task;  // "-" means: read standard input
    std::optional<std::string> persona;
    std::optional<std::string> done_when;
    std::optional<std::uint32_t> max_turns;
    std::vector<std::string> artifacts;  // every --artifact, in command-line order
    std::optional<std::string> session;
    std::optional<config::ProviderKind> provider;
    Format format = Format::text;
    bool stream = false;
    std::optional<std::filesystem::path> output;

    bool operator==(const RunArgs&) const = default;
};

// `quorvel watch`.
struct WatchArgs {
    std::string session = "quorvel";
    Format format = Format::text;

    bool operator==(const WatchArgs&) const = default;
};

// `quorvel init`.
struct InitArgs {
    std::filesystem::path path = "quorvel.yaml";
    bool force = false;
    std::string tavrin_bin = "tavrin";

    bool operator==(const InitArgs&) const = default;
};

// `quorvel schema`, which takes no arguments.
struct SchemaArgs {
    bool operator==(const SchemaArgs&) const = default;
};

// Exactly one subcommand, in the order the help lists them.
using Commands = std::variant<RunArgs, WatchArgs, InitArgs, SchemaArgs>;

// The whole parsed command line.
struct Cli {
    Commands command;
};

}  // namespace quorvel::cli
