/*
 * Works out what a batch launcher script would start by matching text, without running the script
 * or following its conditions. The script is cut into lines, and the first one that passes on the
 * caller's arguments decides the route: through the `_prog` variable, whose value is gathered from
 * all lines, or directly from the words before the arguments. On both routes words are split first
 * and folder variables replaced afterwards, so a folder with spaces in its name cannot break a
 * word apart.
 */
#include "domain/shim/cmd_shim.hpp"

#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::shim {

namespace {

using platform::text::trim_start_white_space;
using platform::text::trim_white_space;

constexpr std::string_view caller_args = "%*";
constexpr std::string_view prog_var = "%_prog%";
constexpr std::string_view prog_assignment = "\"_prog=";

// The search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. `from` must not be empty, as an empty one would match forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// With the folder C:\npm, %~dp0\node.exe becomes C:\npm\node.exe.
std::string expand(std::string text, std::string_view dir)
{
    return replace_all(replace_all(std::move(text), "%~dp0", dir), "%dp0%", dir);
}

bool names_dir(std::string_view text)
{
    return text.find("%~dp0") != std::string_view::npos || text.find("%dp0%") != std::string_view::npos;
}

std::string_view drop_echo_marker(std::string_view text)
{
    return text.starts_with('@') ? text.substr(1) : text;
}

// The lines are views into `script`, which must outlive them. A carriage return is dropped only
// before a line feed, and the text after the last line feed is always added, even when empty.
std::vector<std::string_view> script_lines(std::string_view script)
{
    std::vector<std::string_view> lines;
    while (true) {
        const std::size_t end = script.find('\n');
        std::string_view line = script.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            return lines;
        }
        script.remove_prefix(end + 1);
    }
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value a `set "_prog=…"` line gives, if it is one.
std::optional<std::string_view> prog_value(std::string_view line)
{
    line = drop_echo_marker(trim_white_space(line));
    if (line.size() < 4) {
        return std::nullopt;
    }
    std::string first_four;
    // The command word matches in any letter case, while the `_prog` assignment must match
    // exactly.
    for (char c : line.substr(0, 4)) {
        first_four += ascii_lower(c);
    }
    const std::size_t assignment = line.find(prog_assignment);
    if (first_four != "set " || assignment == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view rest = line.substr(assignment + prog_assignment.size());
    const std::size_t quote = rest.find('"');
    if (quote == std::string_view::npos) {
        return std::nullopt;
    }
    // The value stops at the next quote: set "_prog=%dp0%\node.exe" gives %dp0%\node.exe.
    return rest.substr(0, quote);
}

bool ends_with_exe(std::string_view program)
{
    if (program.size() < 4) {
        return false;
    }
    std::string tail;
    for (char c : program.substr(program.size() - 4)) {
        tail += ascii_lower(c);
    }
    return tail == ".exe";
}

std::optional<ShimCommand> through_prog_variable(const std::vector<std::string_view>& lines, std::string_view head,
                                                 std::string_view dir)
{
    std::optional<std::string> dir_candidate;
    std::optional<std::string> plain_candidate;
    for (std::string_view line : lines) {
        const auto value = prog_value(line);
        if (!value) {
            continue;
        }
        if (names_dir(*value)) {
            if (!dir_candidate) {
                dir_candidate = expand(std::string(*value), dir);
            }
        } else if (!plain_candidate) {
            plain_candidate = std::string(*value);
        }
    }
    // A value that does not name the folder wins, whatever the order of the lines; within each
    // kind the first one counts. Given %dp0%\node.exe and then node, the program is node.
    std::optional<std::string> program = plain_candidate ? plain_candidate : dir_candidate;
    if (!program) {
        return std::nullopt;
    }

    // The caller has already found the variable in `head`; without it the offset would be
    // meaningless.
    std::string_view after = head.substr(head.find(prog_var) + prog_var.size());
    // Arguments end at a second mention of the variable; if there is none, the rest of `head` is
    // kept.
    after = after.substr(0, after.find(prog_var));
    after = trim_start_white_space(after);
    if (after.starts_with('"')) {
        // Left in place, this quote would open a quoted stretch and turn the quoting of all later
        // words inside out.
        after.remove_prefix(1);  // the quote that closed "%_prog%"
    }
    std::vector<std::string> words = expand_dir_vars(split_words(after), dir);
    // With no words after it, the program is accepted only if it is itself an .exe; a bare node
    // would have no script to run.
    if (words.empty() && !ends_with_exe(*program)) {
        return std::nullopt;
    }
    return ShimCommand{std::move(*program), std::move(words)};
}

std::optional<ShimCommand> direct(std::string_view head, std::string_view dir)
{
    std::vector<std::string> words = split_words(drop_echo_marker(trim_start_white_space(head)));
    if (words.empty()) {
        return std::nullopt;
    }
    // For "%~dp0\tool.exe" run %* in C:\npm, the program is C:\npm\tool.exe and the one argument
    // is run.
    ShimCommand command{expand(std::move(words.front()), dir), {}};
    words.erase(words.begin());
    command.args = expand_dir_vars(std::move(words), dir);
    return command;
}

}  // namespace

std::optional<ShimCommand> resolve_cmd_shim(std::string_view script, std::string_view dir)
{
    // Scripts may write their own separator after the variable, so a trailing one kept here would
    // be doubled.
    while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) {
        dir.remove_suffix(1);
    }
    const std::vector<std::string_view> lines = script_lines(script);
    for (std::string_view line : lines) {
        const std::size_t args_at = line.find(caller_args);
        if (args_at == std::string_view::npos) {
            continue;
        }
        const std::string_view head = line.substr(0, args_at);
        if (head.find(prog_var) != std::string_view::npos) {
            // The first launch line is final: if it yields nothing, later lines are not tried.
            return through_prog_variable(lines, head, dir);
        }
        return direct(head, dir);
    }
    return std::nullopt;
}

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    std::string word;
    // Tracks that a word has started apart from its content, which is how an empty quoted word is
    // told from no word.
    bool begun = false;
    bool quoted = false;
    for (std::size_t at = 0; at < text.size();) {
        const platform::text::Scalar scalar = platform::text::next_scalar(text, at);
        const std::string_view bytes = text.substr(at, scalar.length);
        at += scalar.length;
        if (bytes == "\"") {
            quoted = !quoted;
            begun = true;
        } else if (!quoted && scalar.valid && platform::text::is_white_space(scalar.value)) {
            if (begun) {
                words.push_back(std::move(word));
                // A moved-from string has no guaranteed content, so it is cleared before the next
                // word is built.
                word.clear();
                begun = false;
            }
        } else {
            word += bytes;
            begun = true;
        }
    }
    // The last word has no white space after it to end it, so it is added here.
    if (begun) {
        words.push_back(std::move(word));
    }
    return words;
}

std::vector<std::string> expand_dir_vars(std::vector<std::string> words, std::string_view dir)
{
    for (std::string& word : words) {
        word = expand(std::move(word), dir);
    }
    return words;
}

}  // namespace tavrin_core::domain::shim
