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

// `extract_text` gathered one parsed value at a time, so that the output's
// values need not be kept: what each place would answer is noted as the
// values go by, and `finish` chooses among the places in their order.
class AnswerScan {
public:
    explicit AnswerScan(config::OutputFormat format) : format_(format) {}

    // One line of the output that parses once trimmed, in order.
    void add_line(const Json& line);

    // One document of the output, in order: its lines that parse, or, when
    // the whole output is one JSON array, its elements.
    void add_document(const Json& document);

    // Forgets the documents given so far: the whole output turned out to be
    // one array, whose elements are the documents.
    void restart_documents();

    // The answer of `output`, whose whole trimmed text parses as `whole`
    // (null when it is not one value).
    std::optional<ExtractedText> finish(std::string_view output, const Json* whole) const;

private:
    config::OutputFormat format_;
    std::vector<std::string> opencode_parts_;
    std::optional<std::string> agent_message_;
    std::optional<std::string> blocks_text_;
    std::optional<std::string> result_answer_;
    std::optional<ExtractedText> latest_;
};

}  // namespace tavrin_core::domain::render
