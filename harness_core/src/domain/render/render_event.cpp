/*
 * Turns one ActionEvent into the text shown for it, or into nothing for a kind it does not show.
 * render_event sends messages and reasoning to prefixed_lines and tool calls to tool_call_text,
 * which tries a command line, then an edit summary, then a generic line, and adds a mark when the
 * call did not plainly succeed. Text taken from the event goes through sanitize on each of these
 * routes. Nothing is kept between calls, so the helpers can also be used alone.
 */
#include "domain/render/render_event.hpp"

#include <array>
#include <cstdint>

#include "json/writer.hpp"
#include "domain/events/json_members.hpp"
#include "domain/events/json_text.hpp"
#include "domain/render/sanitize.hpp"
#include "domain/render/shell_words.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::render {

namespace {

using events::ActionEvent;
using events::member;
using events::string_member;
using events::ToolCallStatus;

// Limits the argument on a generic tool line; commands and edited paths are not shortened.
constexpr std::size_t max_argument_chars = 120;

// The order of `names` is the priority. A member of another type is passed over, but an empty
// string counts as found.
const Json* first_string_member(const Json& input, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        const Json* value = member(input, name);
        if (value != nullptr && value->is_string()) {
            return value;
        }
    }
    return nullptr;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) {
            out += separator;
        }
        out += items[i];
    }
    return out;
}

// The command line of a tool input whose `command` is a string or an array
// of strings; nullopt for any other input.
std::optional<std::string> command_line(const Json& input) {
    const Json* command = member(input, "command");
    if (command == nullptr) {
        return std::nullopt;
    }
    std::string text;
    if (command->is_string()) {
        text = unwrapped_command(command->get_ref<const std::string&>());
    } else if (command->is_array()) {
        auto items = json_string_items(command->get_ref<const Json::array_t&>());
        // One item that is not a string gives up the command form, and the call is shown in
        // another way.
        if (!items) {
            return std::nullopt;
        }
        // For a shell, its command flag and a script, only the script is shown, as it says what
        // ran. Other arrays are joined by spaces, so the borders between items are lost.
        if (items->size() == 3 && is_shell_program((*items)[0]) && is_command_flag((*items)[1])) {
            text = (*items)[2];
        } else {
            text = join(*items, " ");
        }
    } else {
        return std::nullopt;
    }
    // A blank command gives nothing here; the bare "$" keeps the call shown as a command instead
    // of letting tool_call_text move on to the other forms.
    return prefixed_lines("$ ", text).value_or("$");
}

// Names are compared exactly, case included, which is why both "Edit" and "edit" are listed.
bool is_edit_tool(const std::optional<std::string>& name) {
    constexpr std::array<std::string_view, 11> edit_tools{
        "Edit",    "edit",        "Write",      "write",     "patch",       "replace",
        "MultiEdit", "edit_file", "write_file", "apply_patch", "NotebookEdit"};
    if (!name) {
        return false;
    }
    for (std::string_view tool : edit_tools) {
        if (*name == tool) {
            return true;
        }
    }
    return false;
}

// The edit lines of a tool input; nullopt when it names no edited path.
std::optional<std::string> edit_summary(const ActionEvent& event, const Json& input) {
    std::vector<std::string> paths;
    const Json* changes = member(input, "changes");
    // A `changes` array settles the matter whatever the tool is called: if none of its items has a
    // path, the path members are not tried and the result is nullopt.
    if (changes != nullptr && changes->is_array()) {
        paths = change_paths(changes->get_ref<const Json::array_t&>());
    } else if (is_edit_tool(event.name)) {
        if (const Json* path =
                first_string_member(input, {"file_path", "filePath", "path", "notebook_path"})) {
            paths.push_back(path->get<std::string>());
        }
    }
    if (paths.empty()) {
        return std::nullopt;
    }
    return join(decorate_lines(paths), "\n");
}

std::string generic_tool_line(const ActionEvent& event) {
    std::string line = "▸ ";
    line += event.name ? sanitize(*event.name) : "tool";
    if (!event.input) {
        return line;
    }
    const Json& input = *event.input;
    std::optional<std::string> argument;
    // The first of these members stands for the whole input. Without one the input is shown as
    // JSON, unless it is null or an empty object; an empty array still shows as "[]".
    if (const Json* key = first_string_member(
            input, {"file_path", "filePath", "path", "notebook_path", "pattern", "query", "url",
                    "description", "prompt"})) {
        argument = key->get<std::string>();
    } else if (!input.is_null() && (!input.is_object() || !input.empty())) {
        argument = platform::json::dump(input);
    }
    if (argument) {
        std::string shown = sanitize(*argument);
        // The generic form takes a single line, so line feeds in the argument become spaces.
        for (char& c : shown) {
            if (c == '\n') {
                c = ' ';
            }
        }
        line += ' ';
        line += platform::text::truncate_with_ellipsis(shown, max_argument_chars);
    }
    return line;
}

std::optional<std::int64_t> exit_code_of(const ActionEvent& event) {
    if (!event.input) {
        return std::nullopt;
    }
    const Json* code = member(*event.input, "exit_code");
    if (code == nullptr || !events::is_i64(*code)) {
        return std::nullopt;
    }
    // The cast relies on is_i64 having refused unsigned values beyond the signed range.
    return code->is_number_unsigned() ? static_cast<std::int64_t>(code->get<std::uint64_t>())
                                      : code->get<std::int64_t>();
}

// The first line with text, led by a colon: an output of "\n  not found\nmore" gives ": not
// found". Without such a line the result is empty, so it can be appended as it is.
std::string detail_of(const ActionEvent& event) {
    if (!event.output) {
        return "";
    }
    std::string output = sanitize(*event.output);
    for (std::string_view line : events::split_lines(output)) {
        std::string_view trimmed = platform::text::trim_white_space(line);
        if (!trimmed.empty()) {
            return ": " + std::string(trimmed);
        }
    }
    return "";
}

std::optional<std::string> status_mark(const ActionEvent& event) {
    auto exit_code = exit_code_of(event);
    // A missing status counts as completed, so an exit code other than 0 still earns a mark.
    auto status = event.status.value_or(ToolCallStatus::completed);
    switch (status) {
        case ToolCallStatus::timeout:
            return "✗ timed out";
        case ToolCallStatus::interrupted:
            return "✗ interrupted";
        case ToolCallStatus::failed:
            if (!exit_code) {
                return "✗ failed" + detail_of(event);
            }
            break;
        case ToolCallStatus::completed:
            if (!exit_code || *exit_code == 0) {
                return std::nullopt;
            }
            break;
    }
    // Both cases that break out of the switch have checked that exit_code is set, which this
    // dereference needs. Code 2 with the output "no such file" gives "✗ exit 2: no such file".
    return "✗ exit " + std::to_string(*exit_code) + detail_of(event);
}

std::string tool_call_text(const ActionEvent& event) {
    std::optional<std::string> body;
    if (event.input) {
        // The command form comes first, so an input holding both a command and changes is shown as
        // a command.
        body = command_line(*event.input);
        if (!body) {
            body = edit_summary(event, *event.input);
        }
    }
    std::string text = body ? std::move(*body) : generic_tool_line(event);
    if (auto mark = status_mark(event)) {
        text += ' ';
        text += *mark;
    }
    return text;
}

}  // namespace

std::optional<std::string> prefixed_lines(std::string_view prefix, std::string_view text) {
    std::string clean = sanitize(text);
    std::string_view trimmed = platform::text::trim_white_space(clean);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    // Counted in scalars, not bytes: "› " takes four bytes but indents by two spaces, which lines
    // later lines up under the first.
    std::string indent(platform::text::count_scalars(prefix), ' ');
    std::string out(prefix);
    bool first = true;
    for (std::string_view line : events::split_lines(trimmed)) {
        if (!first) {
            out += '\n';
            // An empty line stays empty instead of carrying only the indent.
            if (!line.empty()) {
                out += indent;
            }
        }
        out += platform::text::trim_end_white_space(line);
        first = false;
    }
    return out;
}

// One item that is not a string fails the whole list, while an empty list gives an empty vector,
// not nullopt.
std::optional<std::vector<std::string>> json_string_items(std::span<const Json> items) {
    std::vector<std::string> texts;
    for (const Json& item : items) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

// Items without a string "path" are skipped, so the result can be shorter than the input, or
// empty.
std::vector<std::string> change_paths(std::span<const Json> items) {
    std::vector<std::string> paths;
    for (const Json& item : items) {
        if (const std::string* path = string_member(item, "path")) {
            paths.push_back(*path);
        }
    }
    return paths;
}

std::vector<std::string> decorate_lines(std::span<const std::string> paths) {
    std::vector<std::string> lines;
    for (const std::string& path : paths) {
        lines.push_back("✎ " + sanitize(path));
    }
    return lines;
}

std::optional<std::string> render_event(const ActionEvent& event) {
    // Missing or blank output shows nothing for these two kinds, whereas a tool call gives a line
    // even without input or output.
    if (event.kind == "message" || event.kind == "reasoning") {
        if (!event.output) {
            return std::nullopt;
        }
        return prefixed_lines(event.kind == "message" ? "› " : "(thinking) ", *event.output);
    }
    if (event.kind == "tool_call") {
        return tool_call_text(event);
    }
    return std::nullopt;
}

}  // namespace tavrin_core::domain::render
