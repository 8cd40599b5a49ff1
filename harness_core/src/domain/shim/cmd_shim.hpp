#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_core::domain::shim {

// The program a package-manager launcher script runs, and the arguments it
// puts before the caller's own.
struct ShimCommand {
    std::string program;
    std::vector<std::string> args;

    bool operator==(const ShimCommand&) const = default;
};

// Reads a batch launcher script (`script`, whole) from the folder `dir` and
// finds what its launch line (the first holding `%*`) runs: either through
// the `_prog` variable its `set "_prog=…"` lines choose, or directly. The
// folder variables `%~dp0` and `%dp0%` stand for `dir` without trailing
// separators. Nothing when the script is not of a recognised kind. Lets a
// harness whose arguments hold line breaks be started without the command
// interpreter, which cannot carry them.
std::optional<ShimCommand> resolve_cmd_shim(std::string_view script, std::string_view dir);

// The words of `text`, split at white space outside double quotes. A quote
// toggles quoting, is dropped, and begins a word (so `""` is one empty
// word); there is no escape character; an unclosed quote runs to the end.
std::vector<std::string> split_words(std::string_view text);

// `words` with every `%~dp0`, then every `%dp0%`, replaced by `dir`.
std::vector<std::string> expand_dir_vars(std::vector<std::string> words, std::string_view dir);

}  // namespace tavrin_core::domain::shim
