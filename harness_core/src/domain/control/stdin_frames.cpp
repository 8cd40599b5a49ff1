/*
 * Builds the input lines and recognises the output lines of a harness that talks in JSON lines,
 * for the one control shape that does so here. Both functions test the shape first and give the
 * other shapes a neutral result.
 */
#include "domain/control/stdin_frames.hpp"

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::control {

std::optional<std::string> user_frame(harness::ControlShape shape, std::string_view text)
{
    if (shape != harness::ControlShape::claude_control_request) {
        return std::nullopt;
    }
    platform::json::Output out;
    platform::json::ObjectWriter frame(out);
    frame.field_string("type", "user");
    auto message = frame.field_object("message");
    message.field_string("role", "user");
    auto content = message.field_array("content");
    auto item = content.element_object();
    item.field_string("type", "text");
    item.field_string("text", text);
    // The writers are ended from the innermost outwards, so that the brackets nest properly before
    // the output is taken.
    item.end();
    content.end();
    message.end();
    frame.end();
    return out.take() + "\n";
}

bool is_turn_boundary(harness::ControlShape shape, std::string_view line)
{
    if (shape != harness::ControlShape::claude_control_request) {
        return false;
    }
    const std::string_view trimmed = platform::text::trim_white_space(line);
    // Lines that cannot be an object are turned away cheaply, without parsing them.
    if (!trimmed.starts_with('{')) {
        return false;
    }
    const auto value = platform::json::parse(trimmed);
    if (!value || !value->is_object()) {
        return false;
    }
    const auto type = value->find("type");
    // The type is checked before `get_ref`, which needs a string; a missing or numeric "type"
    // gives false.
    return type != value->end() && type->is_string() && type->get_ref<const std::string&>() == "result";
}

}  // namespace tavrin_core::domain::control
