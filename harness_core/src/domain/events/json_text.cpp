#include "domain/events/json_text.hpp"

#include "json/parse.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::events {

std::optional<Json> parse_json_text(std::string_view text) {
    auto value = platform::json::parse(text);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::optional<Json> parse_trimmed_json(std::string_view text) {
    std::string_view trimmed = platform::text::trim_white_space(text);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return parse_json_text(trimmed);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<Json> json_values_of_lines(std::string_view text) {
    std::vector<Json> values;
    for (std::string_view line : split_lines(text)) {
        if (auto value = parse_trimmed_json(line)) {
            values.push_back(std::move(*value));
        }
    }
    return values;
}

std::vector<Json> parse_json_lines(std::string_view text) {
    if (platform::text::is_blank(text)) {
        return {};
    }
    if (auto whole = parse_trimmed_json(text)) {
        // Some harnesses print the whole run as one array of the messages
        // they would otherwise print a line each; every reader of the capture
        // must see those messages, not one value that is none of them.
        if (whole->is_array()) {
            return std::move(whole->get_ref<Json::array_t&>());
        }
        std::vector<Json> values;
        values.push_back(std::move(*whole));
        return values;
    }
    return json_values_of_lines(text);
}

}  // namespace tavrin_core::domain::events
