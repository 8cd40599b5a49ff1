#pragma once

#include <string>
#include <string_view>

#include "cli/definition.hpp"
#include "cli/styles.hpp"

namespace quorvel::cli {

enum class HelpLength {
    summary,  // -h: one line per entry
    full,     // --help and `help`: every possible value with its own text
};

// The usage of `command`, such as "quorvel run [OPTIONS] [CONFIG]", where
// `path` is the program name followed by the subcommand names.
std::string usage_line(const CommandDef& command, std::string_view path, const Styles& styles);

// The generated help of `command`, ending with a line break.
std::string render_help(const CommandDef& command, std::string_view path, HelpLength length, const Styles& styles);

// How an argument is named in messages: "--task <TASK>", "--stream", "[CONFIG]".
std::string argument_display(const ArgDef& arg);

}  // namespace quorvel::cli
