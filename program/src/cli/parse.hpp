#pragma once

#include <expected>
#include <span>
#include <string>

#include "cli/args.hpp"
#include "cli/matches.hpp"
#include "cli/parser.hpp"
#include "cli/styles.hpp"

namespace quorvel::cli {

// Parses the process's arguments (the program path first) into a `Cli`, or
// says how the process ends instead: help and version with 0, usage errors
// with 2, each with its text and stream.
std::expected<Cli, ParseExit> parse(std::span<const std::string> argv, const OutputColors& colors);

// Converts the parser's matches into a `Cli`; fails with the conversion
// message when the matches lack a subcommand or a member.
std::expected<Cli, std::string> from_matches(const Matches& matches);

}  // namespace quorvel::cli
