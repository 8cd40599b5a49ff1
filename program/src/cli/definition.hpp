#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::cli {

// What an argument's value must look like.
enum class ValueKind {
    text,    // anything, the empty text included
    path,    // any text but the empty one
    u32,     // a whole number from 0 to 4294967295
    choice,  // one of `ArgDef::choices`, matched exactly
};

// One accepted value of a choice argument.
struct PossibleValue {
    std::string_view name{};
    std::string_view help{};
    std::vector<std::string_view> aliases{};  // accepted, but not listed in help
};

enum class ArgForm {
    positional,
    option,  // takes a value: `--name VALUE`, `--name=VALUE`, `-s VALUE`, `-sVALUE`
    flag,    // a switch that takes no value
};

// One argument of a command.
struct ArgDef {
    std::string_view id{};  // the member it fills, such as "judge_config"
    ArgForm form = ArgForm::option;
    std::string_view long_name{};  // without the dashes; empty for positionals
    char short_name = 0;         // 0 when there is none
    std::string_view value_name{};
    std::string_view help{};
    ValueKind kind = ValueKind::text;
    std::vector<PossibleValue> choices{};
    std::optional<std::string_view> default_value{};
    bool repeatable = false;
};

// One command: the top-level program or a subcommand.
struct CommandDef {
    std::string_view name{};
    std::string_view about{};
    std::optional<std::string_view> version{};  // adds -V/--version when set
    std::vector<ArgDef> args{};
    std::vector<CommandDef> subcommands{};  // a command with subcommands requires one

    const ArgDef* find_long(std::string_view name) const;
    const ArgDef* find_short(char name) const;
    const ArgDef* positional() const;
    const CommandDef* find_subcommand(std::string_view name) const;
};

}  // namespace quorvel::cli
