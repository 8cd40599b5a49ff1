/*
 * Finds a harness's final answer by noting candidates while its output goes by and choosing among
 * them at the end. extract_text parses the whole output, scan_of feeds an AnswerScan the parsed
 * lines and documents, and finish takes the first place that holds an answer, in an order set by
 * the format. Values must be given in output order, because a later find replaces an earlier one,
 * except for the opencode parts, which accumulate. json_documents and content_blocks_text run the
 * content-block search alone, whatever the format.
 */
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

// Turns a blank text into null, so callers handle a missing member and a blank one with one test.
// The pointer still refers into the caller's JSON.
const std::string* non_blank(const std::string* text) {
    return text != nullptr && !platform::text::is_blank(*text) ? text : nullptr;
}

// The texts, one a line.
std::string joined(const std::vector<std::string>& texts) {
    return fmt::to_string(fmt::join(texts, "\n"));
}

// The joined text blocks of a document's content list, when it has one
// with text.
std::optional<std::string> blocks_text_of(const Json& document) {
    // The content inside `message` comes first, and the top-level one is tried only when that is
    // missing. A nested content that is not an array ends the search with nothing.
    const Json* message = member(document, "message");
    const Json* blocks = message ? member(*message, "content") : nullptr;
    if (blocks == nullptr) {
        blocks = member(document, "content");
    }
    if (blocks == nullptr || !blocks->is_array()) {
        return std::nullopt;
    }
    std::string text = joined(text_block_texts(blocks->get_ref<const Json::array_t&>()));
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// The values of `output` in the order an answer scan takes them: each line
// that parses, and each document.
AnswerScan scan_of(std::string_view output, config::OutputFormat format, const std::optional<Json>& whole) {
    AnswerScan scan(format);
    // The elements of a whole-output array are its documents. Without this test, lines of a
    // pretty-printed array that happen to parse by themselves would count as documents too.
    const bool whole_array = whole && whole->is_array();
    for (const Json& line : events::json_values_of_lines(output)) {
        scan.add_line(line);
        if (!whole_array) {
            scan.add_document(line);
        }
    }
    if (whole_array) {
        for (const Json& element : *whole) {
            scan.add_document(element);
        }
    }
    return scan;
}

}  // namespace

// The key order decides, not the order in the JSON: {"text":"a","result":"b"} gives "b" with key
// "result". The returned key views a string literal, so it stays valid after `value` is gone.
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

// For json the non-blank text parts pile up in order. For stream_json the newest answer overwrites
// `latest_`, and one found under "result" is also kept apart, so that later lines without a result
// cannot displace it.
void AnswerScan::add_line(const Json& line) {
    if (format_ == config::OutputFormat::json) {
        const Json* part = member(line, "part");
        if (part != nullptr && part->is_object() && events::member_equals(*part, "type", "text")) {
            if (const std::string* text = non_blank(string_member(*part, "text"))) {
                opencode_parts_.push_back(*text);
            }
        }
    } else if (format_ == config::OutputFormat::stream_json) {
        auto answer = answer_text_from_value(line);
        if (!answer) {
            return;
        }
        if (answer->second == "result") {
            // Copied, not moved, because the next statement still needs the text.
            result_answer_ = answer->first;
        }
        latest_ = ExtractedText{std::move(answer->first), "stream-json:" + std::string(answer->second)};
    }
}

void AnswerScan::add_document(const Json& document) {
    if (format_ == config::OutputFormat::text) {
        return;
    }
    if (format_ == config::OutputFormat::json && events::member_equals(document, "type", "item.completed")) {
        const Json* item = member(document, "item");
        if (item != nullptr && events::member_equals(*item, "type", "agent_message")) {
            if (const std::string* text = non_blank(string_member(*item, "text"))) {
                agent_message_ = *text;
            }
        }
    }
    // A document without block text leaves the earlier find in place.
    if (auto text = blocks_text_of(document)) {
        blocks_text_ = std::move(text);
    }
}

// Clears just what add_document fills. What add_line noted stays, since the lines are the same
// however the documents are divided.
void AnswerScan::restart_documents() {
    agent_message_.reset();
    blocks_text_.reset();
}

std::optional<ExtractedText> AnswerScan::finish(std::string_view output, const Json* whole) const {
    auto blocks = [&]() -> std::optional<ExtractedText> {
        if (!blocks_text_) {
            return std::nullopt;
        }
        return ExtractedText{*blocks_text_, "content-blocks:text"};
    };
    switch (format_) {
        case config::OutputFormat::text: {
            std::string_view trimmed = platform::text::trim_white_space(output);
            if (trimmed.empty()) {
                return std::nullopt;
            }
            return ExtractedText{std::string(trimmed), "raw"};
        }
        // The whole value's own answer wins, then the collected parts joined by line feeds, then
        // the last agent message, then the content blocks.
        case config::OutputFormat::json:
            if (whole != nullptr) {
                if (auto answer = answer_text_from_value(*whole)) {
                    return ExtractedText{std::move(answer->first), "json:" + std::string(answer->second)};
                }
            }
            if (!opencode_parts_.empty()) {
                return ExtractedText{joined(opencode_parts_), "json:opencode-parts"};
            }
            if (agent_message_) {
                return ExtractedText{*agent_message_, "json:codex-agent-message"};
            }
            return blocks();
        // An explicit result beats content blocks, and the latest line's answer is the last
        // resort. The lines {"result":"done"} and {"text":"bye"} give "done", although `latest_`
        // holds "bye".
        default:
            if (result_answer_) {
                return ExtractedText{*result_answer_, "stream-json:result"};
            }
            if (auto found = blocks()) {
                return found;
            }
            return latest_;
    }
}

std::vector<Json> json_documents(std::string_view output) {
    auto whole = events::parse_trimmed_json(output);
    if (whole && whole->is_array()) {
        return whole->get<Json::array_t>();
    }
    // A single value that is not an array comes here too, so an object spread over several lines
    // yields only those lines that parse on their own.
    return events::json_values_of_lines(output);
}

std::optional<ExtractedText> content_blocks_text(std::string_view output) {
    std::optional<std::string> answer;
    for (const Json& document : json_documents(output)) {
        if (auto text = blocks_text_of(document)) {
            answer = std::move(text);
        }
    }
    if (!answer) {
        return std::nullopt;
    }
    return ExtractedText{std::move(*answer), "content-blocks:text"};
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
    // Raw text needs no parsing, so the scan is finished without being fed.
    if (format == config::OutputFormat::text) {
        return AnswerScan(format).finish(output, nullptr);
    }
    // Held in a local because finish receives a pointer into it.
    const auto whole = events::parse_trimmed_json(output);
    return scan_of(output, format, whole).finish(output, whole ? &*whole : nullptr);
}

}  // namespace tavrin_core::domain::render
