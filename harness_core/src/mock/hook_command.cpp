/*
 * Builds the command line that starts the mock hook and the settings JSON that registers it. The
 * two functions share no state: the string from the first is meant to be passed to the second.
 */
#include "mock/hook_command.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace tavrin_core::mock {

std::string hook_command(std::string_view program, std::string_view harness_id,
                         std::optional<std::string_view> rules, std::optional<std::string_view> spy)
{
    std::string command = fmt::format("{} mock {}", program, harness_id);
    // The two options are independent: program `/opt/t`, id `goose` and only a spy path `s.log`
    // give `/opt/t mock goose --spy-file s.log`.
    if (rules) {
        command += fmt::format(" --rules {}", *rules);
    }
    if (spy) {
        command += fmt::format(" --spy-file {}", *spy);
    }
    return command;
}

std::string hook_settings_json(std::string_view command)
{
    platform::json::Output out;
    platform::json::ObjectWriter top(out);
    platform::json::ObjectWriter hooks = top.field_object("hooks");
    platform::json::ArrayWriter pre_tool_use = hooks.field_array("PreToolUse");
    platform::json::ObjectWriter matcher_group = pre_tool_use.element_object();
    platform::json::ArrayWriter inner = matcher_group.field_array("hooks");
    platform::json::ObjectWriter hook = inner.element_object();
    hook.field_string("type", "command");
    hook.field_string("command", command);
    // Writers are ended innermost first, the reverse of their opening, so that the brackets nest
    // correctly.
    hook.end();
    inner.end();
    matcher_group.end();
    pre_tool_use.end();
    hooks.end();
    top.end();
    return out.take();
}

}  // namespace tavrin_core::mock
