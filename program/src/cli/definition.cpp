/*
 * Looks up arguments and subcommands by linear search, giving nullptr when nothing matches. The
 * pointers lead into the command's own vectors, so they hold only while the command lives and
 * those vectors stay unchanged.
 */
#include "cli/definition.hpp"

#include <algorithm>

namespace quorvel::cli {

const ArgDef* CommandDef::find_long(std::string_view wanted) const
{
    const auto it = std::ranges::find_if(args, [&](const ArgDef& arg) {
        return arg.form != ArgForm::positional && arg.long_name == wanted;
    });
    return it == args.end() ? nullptr : &*it;
}

const ArgDef* CommandDef::find_short(char wanted) const
{
    const auto it = std::ranges::find_if(args, [&](const ArgDef& arg) {
        // Zero marks an argument without a short name; without this test, looking up a zero
        // character would match the first such argument.
        return arg.form != ArgForm::positional && arg.short_name != 0 && arg.short_name == wanted;
    });
    return it == args.end() ? nullptr : &*it;
}

const ArgDef* CommandDef::positional() const
{
    const auto it = std::ranges::find_if(args, [](const ArgDef& arg) { return arg.form == ArgForm::positional; });
    return it == args.end() ? nullptr : &*it;
}

const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const
{
    const auto it = std::ranges::find_if(subcommands, [&](const CommandDef& sub) { return sub.name == wanted; });
    return it == subcommands.end() ? nullptr : &*it;
}

}  // namespace quorvel::cli
