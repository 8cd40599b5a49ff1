/*
 * Turns a command definition into usage lines and help text. Each argument first becomes an Entry
 * that holds the material for both layouts, then render_help picks the one-line or the full layout
 * and writes the sections in order. Alignment rests on widths counted before styling, so that
 * styled and plain output line up alike.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <vector>

namespace quorvel::cli {
namespace {

constexpr std::string_view HELP_SUBCOMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view LONG_INDENT = "          ";

// A left-column entry: its plain width for alignment and its styled text.
struct Cell {
    std::size_t width = 0;
    std::string text;

    // Text enters a cell only through here, so that the width and the text stay in step. The width
    // counts the bytes of the unstyled part, because whatever styling adds takes no column on the
    // screen.
    void add(std::string_view part, std::string_view style, const Styles& styles)
    {
        width += part.size();
        text += styles.paint(style, part);
    }
};

struct Entry {
    Cell left;
    std::string help;                        // summary line, or the first paragraph of the full form
    std::vector<std::string> full_extras;    // paragraphs shown only in the full help
    std::string summary_suffix;              // " [default: …]" and the like, summary form only
};

bool has_options(const CommandDef& command)
{
    return std::ranges::any_of(command.args, [](const ArgDef& arg) { return arg.form != ArgForm::positional; });
}

// Only possible values with their own help texts make the full form worth having; a default alone
// does not. render_help uses the same answer for the layout and for the hint beside --help, so the
// two cannot contradict each other.
bool full_help_differs(const CommandDef& command)
{
    return std::ranges::any_of(command.args, [](const ArgDef& arg) { return !arg.choices.empty(); });
}

std::string join_names(const std::vector<PossibleValue>& values)
{
    std::string out;
    for (const auto& value : values) {
        if (!out.empty()) {
            out += ", ";
        }
        out += value.name;
    }
    return out;
}

// Fills the summary suffix and the full extras together, leaving the choice to the caller. With
// default "text" and choices text and json, the suffix is " [default: text] [possible values:
// text, json]", while the extras hold the default and the listing as separate paragraphs.
Entry argument_entry(const ArgDef& arg, const Styles& styles)
{
    Entry entry;
    if (arg.form == ArgForm::positional) {
        entry.left.add("[" + std::string(arg.value_name) + "]", {}, styles);
    } else {
        if (arg.short_name != 0) {
            entry.left.add(std::string("-") + arg.short_name, styles.literal, styles);
            entry.left.add(", ", {}, styles);
        } else {
            // Four blanks take the place of "-x, ", so long names start in the same column with or
            // without a short name.
            entry.left.add("    ", {}, styles);
        }
        entry.left.add("--" + std::string(arg.long_name), styles.literal, styles);
        if (arg.form == ArgForm::option) {
            entry.left.add(" <" + std::string(arg.value_name) + ">", {}, styles);
        }
    }
    entry.help = std::string(arg.help);
    if (arg.default_value) {
        entry.summary_suffix += " [default: " + std::string(*arg.default_value) + "]";
        entry.full_extras.push_back("[default: " + std::string(*arg.default_value) + "]");
    }
    if (!arg.choices.empty()) {
        entry.summary_suffix += " [possible values: " + join_names(arg.choices) + "]";
        std::size_t name_width = 0;
        for (const auto& value : arg.choices) {
            name_width = std::max(name_width, value.name.size());
        }
        std::string listing = "Possible values:";
        for (const auto& value : arg.choices) {
            // Each line carries its own indent because append_full indents only the first line of
            // a paragraph. The padding lines up the help texts: with names of 3 and 5 bytes, the
            // shorter gets 4 blanks and the longer 2.
            listing += "\n" + std::string(LONG_INDENT) + "- " + styles.paint(styles.literal, value.name) + ":" +
                       std::string(name_width - value.name.size() + 2, ' ') + std::string(value.help);
        }
        entry.full_extras.push_back(std::move(listing));
    }
    return entry;
}

Entry flag_entry(std::string_view short_name, std::string_view long_name, std::string help, const Styles& styles)
{
    Entry entry;
    entry.left.add(short_name, styles.literal, styles);
    entry.left.add(", ", {}, styles);
    entry.left.add(long_name, styles.literal, styles);
    entry.help = std::move(help);
    return entry;
}

// The width must be at least that of the widest entry, since the subtraction is unsigned and would
// wrap round. With width 12, an entry 8 wide gets 6 blanks before its help; an entry without help
// gets none, so no blanks trail.
void append_summary(std::string& out, const std::vector<Entry>& entries, std::size_t width)
{
    for (const auto& entry : entries) {
        out += "  " + entry.left.text;
        const std::string help = entry.help + entry.summary_suffix;
        if (!help.empty()) {
            out += std::string(width - entry.left.width + 2, ' ') + help;
        }
        out += "\n";
    }
}

void append_full(std::string& out, const std::vector<Entry>& entries)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        out += "  " + entry.left.text + "\n";
        out += std::string(LONG_INDENT) + entry.help + "\n";
        for (const auto& extra : entry.full_extras) {
            out += "\n" + std::string(LONG_INDENT) + extra + "\n";
        }
        // The blank line goes between entries only; the caller puts its own before the next
        // section.
        if (i + 1 < entries.size()) {
            out += "\n";
        }
    }
}

// Takes two lists so that arguments and options can share one help column. Two empty lists give 0.
std::size_t widest(const std::vector<Entry>& a, const std::vector<Entry>& b)
{
    std::size_t width = 0;
    for (const auto* list : {&a, &b}) {
        for (const auto& entry : *list) {
            width = std::max(width, entry.left.width);
        }
    }
    return width;
}

}  // namespace

std::string argument_display(const ArgDef& arg)
{
    switch (arg.form) {
    case ArgForm::positional: return "[" + std::string(arg.value_name) + "]";
    case ArgForm::flag: return "--" + std::string(arg.long_name);
    case ArgForm::option: return "--" + std::string(arg.long_name) + " <" + std::string(arg.value_name) + ">";
    }
    // Not reached for the three forms above; it gives the function a result on every path.
    return {};
}

// Only the command's own arguments bring in [OPTIONS]; the -h and -V that render_help adds do not
// count.
std::string usage_line(const CommandDef& command, std::string_view path, const Styles& styles)
{
    std::string usage = styles.paint(styles.literal, path);
    if (has_options(command)) {
        usage += " [OPTIONS]";
    }
    if (const ArgDef* positional = command.positional()) {
        usage += " [" + std::string(positional->value_name) + "]";
    }
    if (!command.subcommands.empty()) {
        usage += " <COMMAND>";
    }
    return usage;
}

std::string render_help(const CommandDef& command, std::string_view path, HelpLength length, const Styles& styles)
{
    // Commands whose full help would add nothing keep the one-line layout.
    const bool full = length == HelpLength::full && full_help_differs(command);
    std::string out;
    out += std::string(command.about) + "\n\n";
    out += styles.paint(styles.header, "Usage:") + " " + usage_line(command, path, styles) + "\n";

    if (!command.subcommands.empty()) {
        std::vector<Entry> commands;
        for (const auto& sub : command.subcommands) {
            Entry entry;
            entry.left.add(sub.name, styles.literal, styles);
            entry.help = std::string(sub.about);
            commands.push_back(std::move(entry));
        }
        // "help" is not among the defined subcommands, so its entry is added by hand, after the
        // others. This list keeps the one-line layout even in the full help.
        Entry help;
        help.left.add("help", styles.literal, styles);
        help.help = std::string(HELP_SUBCOMMAND_ABOUT);
        commands.push_back(std::move(help));
        out += "\n" + styles.paint(styles.header, "Commands:") + "\n";
        append_summary(out, commands, widest(commands, {}));
    }

    std::vector<Entry> positionals;
    std::vector<Entry> options;
    for (const auto& arg : command.args) {
        (arg.form == ArgForm::positional ? positionals : options).push_back(argument_entry(arg, styles));
    }
    std::string help_text = "Print help";
    if (full_help_differs(command)) {
        help_text += length == HelpLength::full ? " (see a summary with '-h')" : " (see more with '--help')";
    }
    // Added after the command's own arguments, so it is listed below them. It also means the
    // options are never empty, which is why that section is written without a check.
    options.push_back(flag_entry("-h", "--help", help_text, styles));
    if (command.version) {
        options.push_back(flag_entry("-V", "--version", "Print version", styles));
    }

    // Measured only now, when the built-in flags are in the list, as append_summary relies on no
    // entry being wider.
    const std::size_t width = widest(positionals, options);
    if (!positionals.empty()) {
        out += "\n" + styles.paint(styles.header, "Arguments:") + "\n";
        full ? append_full(out, positionals) : append_summary(out, positionals, width);
    }
    out += "\n" + styles.paint(styles.header, "Options:") + "\n";
    full ? append_full(out, options) : append_summary(out, options, width);
    return out;
}

}  // namespace quorvel::cli
