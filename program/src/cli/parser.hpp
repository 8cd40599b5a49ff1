#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/definition.hpp"
#include "cli/matches.hpp"
#include "cli/styles.hpp"

namespace quorvel::cli {

// How a parse ends the process instead of yielding matches: help, version or
// a usage error, with the text to print, where, and the exit code.
struct ParseExit {
    enum class Stream { out, err };
    std::string text;
    Stream stream = Stream::err;
    int code = 2;
};

// Matches `argv` (the program path first) against `root`. Help and version
// give a `ParseExit` on standard output with 0; no arguments at all give the
// top-level help on standard error with 2; every usage error gives its
// message with the usage of the command concerned on standard error with 2.
std::expected<Matches, ParseExit> parse_arguments(const CommandDef& root, std::span<const std::string> argv,
                                                  const OutputColors& colors);

// The program name shown in usage lines: the file name of `argv[0]`, or the
// command's own name when there is none.
std::string program_name(const CommandDef& root, std::span<const std::string> argv);

// A usage error in the parser's layout: "error: {message}", an optional tip,
// the usage line and the pointer to --help.
std::string render_error(std::string_view message, std::string_view tip, std::string_view usage,
                         const Styles& styles);

}  // namespace quorvel::cli
