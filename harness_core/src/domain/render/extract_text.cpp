#include "domain/render/extract_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "domain/events/json_members.hpp"
#include "domain/events/json_text.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::render {

namespace {

using events::member;
using events::string_member;

const std::string* non_blank(const std::string* text) {
    return text != nullptr && !platform::text::is_blank(*text) ? text : nullptr;
}

// The texts, one a line.
std::string joined(const std::vector<std::string>& texts) {
    return fmt::to_string(fmt::join(texts, "\n"));
}

std::vector<Json> documents_of(const std::optional<Json>& whole, std::vector<Json> lines) {
    if (whole && whole->is_array()) {
        return whole->get<Json::array_t>();
    }
    return lines;
}

std::optional<ExtractedText> content_blocks_of(std::span<const Json> documents) {
    std::optional<std::string> answer;
    for (const Json& document : documents) {
        const Json* message = member(document, "message");
        const Json* blocks = message ? member(*message, "content") : nullptr;
        if (blocks == nullptr) {
            blocks = member(document, "content");
        }
        if (blocks == nullptr || !blocks->is_array()) {
            continue;
        }
        std::string text = joined(text_block_texts(blocks->get_ref<const Json::array_t&>()));
        if (!text.empty()) {
            answer = std::move(text);
        }
    }
    if (!answer) {
        return std::nullopt;
    }
    return ExtractedText{std::move(*answer), "content-blocks:text"};
}

std::optional<ExtractedText> json_answer(std::string_view output) {
    auto whole = events::parse_trimmed_json(output);
    if (whole) {
        if (auto answer = answer_text_from_value(*whole)) {
            return ExtractedText{std::move(answer->first), "json:" + std::string(answer->second)};
        }
    }
    std::vector<Json> lines = events::json_values_of_lines(output);
    std::vector<std::string> parts;
    for (const Json& line : lines) {
        const Json* part = member(line, "part");
        if (part != nullptr && part->is_object() && events::member_equals(*part, "type", "text")) {
            if (const std::string* text = non_blank(string_member(*part, "text"))) {
                parts.push_back(*text);
            }
        }
    }
    if (!parts.empty()) {
        return ExtractedText{joined(parts), "json:opencode-parts"};
    }
    std::vector<Json> documents = documents_of(whole, std::move(lines));
    std::optional<std::string> agent_message;
    for (const Json& document : documents) {
        const Json* item = member(document, "item");
        if (!events::member_equals(document, "type", "item.completed") || item == nullptr ||
            !events::member_equals(*item, "type", "agent_message")) {
            continue;
        }
        if (const std::string* text = non_blank(string_member(*item, "text"))) {
            agent_message = *text;
        }
    }
    if (agent_message) {
        return ExtractedText{std::move(*agent_message), "json:codex-agent-message"};
    }
    return content_blocks_of(documents);
}

std::optional<ExtractedText> stream_json_answer(std::string_view output) {
    std::vector<Json> lines = events::json_values_of_lines(output);
    std::optional<std::string> result_answer;
    std::optional<ExtractedText> latest;
    for (const Json& line : lines) {
        auto answer = answer_text_from_value(line);
        if (!answer) {
            continue;
        }
        if (answer->second == "result") {
            result_answer = answer->first;
        }
        latest = ExtractedText{std::move(answer->first), "stream-json:" + std::string(answer->second)};
    }
    if (result_answer) {
        return ExtractedText{std::move(*result_answer), "stream-json:result"};
    }
    std::vector<Json> documents = documents_of(events::parse_trimmed_json(output), std::move(lines));
    if (auto blocks = content_blocks_of(documents)) {
        return blocks;
    }
    return latest;
}

}  // namespace

std::optional<std::pair<std::string, std::string_view>> answer_text_from_value(const Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (platform::text::is_blank(text)) {
            return std::nullopt;
        }
        return std::pair<std::string, std::string_view>{text, "string"};
    }
    if (!value.is_object()) {
        return std::nullopt;
    }
    for (std::string_view key : {"result", "text", "message", "output", "content", "response"}) {
        if (const std::string* text = non_blank(string_member(value, key))) {
            return std::pair<std::string, std::string_view>{*text, key};
        }
    }
    return std::nullopt;
}

std::vector<Json> json_documents(std::string_view output) {
    auto whole = events::parse_trimmed_json(output);
    if (whole && whole->is_array()) {
        return whole->get<Json::array_t>();
    }
    return events::json_values_of_lines(output);
}

std::optional<ExtractedText> content_blocks_text(std::string_view output) {
    std::vector<Json> documents = json_documents(output);
    return content_blocks_of(documents);
}

std::vector<std::string> text_block_texts(std::span<const Json> blocks) {
    std::vector<std::string> texts;
    for (const Json& block : blocks) {
        if (!events::member_equals(block, "type", "text")) {
            continue;
        }
        if (const std::string* text = non_blank(string_member(block, "text"))) {
            texts.push_back(*text);
        }
    }
    return texts;
}

std::optional<ExtractedText> extract_text(std::string_view output, config::OutputFormat format) {
    switch (format) {
        case config::OutputFormat::text: {
            std::string_view trimmed = platform::text::trim_white_space(output);
            if (trimmed.empty()) {
                return std::nullopt;
            }
            return ExtractedText{std::string(trimmed), "raw"};
        }
        case config::OutputFormat::json:
            return json_answer(output);
        default:
            return stream_json_answer(output);
    }
}

}  // namespace tavrin_core::domain::render
