#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/config/output_format.hpp"
#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::render {

// A harness's final answer and the label of where it was found ("raw",
// "json:result", "json:opencode-parts", "content-blocks:text",
// "stream-json:result", …).
struct ExtractedText {
    std::string text;
    std::string source;

    bool operator==(const ExtractedText&) const = default;
};

// The final answer in the captured standard output of a harness asked for
// `format`, tried place by place; nullopt when no place holds one.
std::optional<ExtractedText> extract_text(std::string_view output, config::OutputFormat format);

// The answer one JSON value carries: a non-blank string (key "string"), or
// the first non-blank string member of `result`, `text`, `message`,
// `output`, `content`, `response` (keyed by its name).
std::optional<std::pair<std::string, std::string_view>> answer_text_from_value(const Json& value);

// The JSON documents of an output: the elements of a whole-output array,
// else the lines that parse.
std::vector<Json> json_documents(std::string_view output);

// The text blocks of the last document whose content list has any, joined
// by line feeds; source "content-blocks:text".
std::optional<ExtractedText> content_blocks_text(std::string_view output);

// The texts of the non-blank "text" blocks of one content list, in order.
std::vector<std::string> text_block_texts(std::span<const Json> blocks);

}  // namespace tavrin_core::domain::render
