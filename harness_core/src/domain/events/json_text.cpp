#include "domain/events/json_text.hpp"

#include "text/white_space.hpp"

namespace tavrin_core::domain::events {

namespace {

// Builds the value as the library's own DOM parser does, but gives up at the
// first array or object nested deeper than the limit, so hostile input can
// neither exhaust the stack nor make one line cost unbounded memory depth.
class DepthLimitedBuilder {
public:
    explicit DepthLimitedBuilder(Json& root) : builder_(root, false) {}

    bool null() { return builder_.null(); }
    bool boolean(bool value) { return builder_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) {
        return builder_.number_unsigned(value);
    }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return builder_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return builder_.string(value); }
    bool binary(Json::binary_t& value) { return builder_.binary(value); }
    bool start_object(std::size_t size) { return enter() && builder_.start_object(size); }
    bool key(Json::string_t& value) { return builder_.key(value); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t size) { return enter() && builder_.start_array(size); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        failed_ = true;
        return false;
    }

    bool failed() const { return failed_; }

private:
    bool enter() {
        if (++depth_ > max_json_depth) {
            failed_ = true;
            return false;
        }
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> builder_;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

}  // namespace

std::optional<Json> parse_json_text(std::string_view text) {
    Json value;
    DepthLimitedBuilder builder(value);
    bool read = Json::sax_parse(text.begin(), text.end(), &builder,
                                Json::input_format_t::json, true);
    if (!read || builder.failed() || value.is_discarded()) {
        return std::nullopt;
    }
    return value;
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
        std::vector<Json> values;
        values.push_back(std::move(*whole));
        return values;
    }
    return json_values_of_lines(text);
}

}  // namespace tavrin_core::domain::events
