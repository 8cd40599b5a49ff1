#include "mock/hook_command.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::mock {

namespace {

bool safe_ascii(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("/._+,:@=-").find(c) != std::string_view::npos;
}

// A character for a message: itself when printable, else its code point.
std::string shown(char c)
{
    if (c > 0x20 && c < 0x7f) {
        return std::string(1, c);
    }
    return fmt::format("U+{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
}

}  // namespace

std::expected<void, io::run::RunError> check_hook_path_text(std::string_view text)
{
    for (std::size_t at = 0; at < text.size();) {
        const auto scalar = platform::text::next_scalar(text, at);
        at += scalar.length;
        if (scalar.valid && platform::text::is_white_space(scalar.value)) {
            return std::unexpected(io::run::RunError{io::run::HookPathWhitespace{std::string(text)}});
        }
    }
    // Letters beyond ASCII mean nothing to a shell; ASCII punctuation may.
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x80 && !safe_ascii(c)) {
            return std::unexpected(io::run::RunError{io::run::HookPathUnsafe{std::string(text), shown(c)}});
        }
    }
    return {};
}

std::string hook_command(std::string_view program, std::string_view harness_id,
                         std::optional<std::string_view> rules, std::optional<std::string_view> spy)
{
    std::string command = fmt::format("{} mock {}", program, harness_id);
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
    hook.end();
    inner.end();
    matcher_group.end();
    pre_tool_use.end();
    hooks.end();
    top.end();
    return out.take();
}

}  // namespace tavrin_core::mock
