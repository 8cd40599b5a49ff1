/*
 * Turns a schema text into a CompiledSchema, and pulls a JSON value out of free-form answer text
 * to check against it. compile_schema comes first, since extract needs its result; extract then
 * gets a value from candidate_value, which falls back on answer_json_value and first_json_value,
 * and hands it to the schema's validator. The errors of an outcome can go to retry_prompt, which
 * words another request. No state is kept between calls.
 */
#include "domain/structured/structured_output.hpp"

#include <fmt/format.h>

#include "domain/events/json_members.hpp"
#include "domain/events/json_text.hpp"
#include "domain/structured/schema_validator.hpp"
#include "json/parse.hpp"
#include "json/readers.hpp"
#include "json/text_source.hpp"
#include "json/writer.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::structured {

namespace {

constexpr std::string_view fence = "```";

}  // namespace

// Needs a non-null `validator`, which compile_schema provides.
std::vector<std::string> CompiledSchema::validate(const Json& instance) const {
    return validator->validate(instance);
}

std::expected<CompiledSchema, std::string> compile_schema(std::string_view source) {
    auto value = platform::json::parse(source);
    if (!value) {
        return std::unexpected(fmt::format("schema is not valid JSON: {}", value.error().text()));
    }
    auto validator = SchemaValidator::build(*value);
    if (!validator) {
        return std::unexpected(fmt::format("not a valid JSON Schema: {}", validator.error()));
    }
    // Dumped while `value` is still intact, as the return statement moves it away. The text comes
    // from the parsed value, so the spacing of `source` is not kept.
    std::string text = platform::json::dump(*value);
    return CompiledSchema{std::move(text), std::move(*validator), std::move(*value)};
}

std::optional<Json> first_json_value(std::string_view text) {
    std::size_t bracket = text.find_first_of("{[");
    if (bracket == std::string_view::npos) {
        return std::nullopt;
    }
    platform::json::TextSource source(text.substr(bracket));
    auto value = platform::json::read_any(source);
    if (!value) {
        return std::nullopt;
    }
    return std::move(*value);
}

std::optional<Json> answer_json_value(std::string_view answer) {
    std::string_view trimmed = platform::text::trim_white_space(answer);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    if (auto whole = events::parse_json_text(trimmed)) {
        return whole;
    }
    // A fenced block goes before the bracket search so that brackets in prose do not win: with
    // "use {x}:" ahead of a fenced {"a":1}, the search alone would stop at "{x}".
    std::size_t open = trimmed.find(fence);
    if (open != std::string_view::npos) {
        std::string_view after = trimmed.substr(open + fence.size());
        // The rest of the opening line, such as "json", is skipped; without a line feed or a
        // closing fence there is no block to read.
        std::size_t feed = after.find('\n');
        if (feed != std::string_view::npos) {
            std::string_view body = after.substr(feed + 1);
            std::size_t close = body.find(fence);
            if (close != std::string_view::npos) {
                std::string_view block = platform::text::trim_white_space(body.substr(0, close));
                if (auto value = events::parse_json_text(block)) {
                    return value;
                }
                if (auto value = first_json_value(block)) {
                    return value;
                }
            }
        }
    }
    // Also rescues a block cut short by a fence inside a JSON string: {"a":"```"} ends early as a
    // block, but can be read whole from its bracket.
    return first_json_value(trimmed);
}

std::optional<Json> candidate_value(bool structured_flag, std::string_view answer,
                                    std::string_view captured_output) {
    if (structured_flag) {
        if (auto whole = events::parse_trimmed_json(captured_output)) {
            // A missing or null member falls through to the answer. `member` points to a value
            // found through `whole`, so a copy is returned.
            const Json* member = events::member(*whole, "structured_output");
            if (member != nullptr && !member->is_null()) {
                return *member;
            }
        }
    }
    return answer_json_value(answer);
}

StructuredOutcome extract(const CompiledSchema& schema, bool structured_flag,
                          std::string_view answer, std::string_view captured_output) {
    auto candidate = candidate_value(structured_flag, answer, captured_output);
    if (!candidate) {
        return StructuredOutcome{{std::string(nothing_extracted)}, std::nullopt};
    }
    // A value that does not conform is still returned beside its errors; it is moved only after
    // validation has read it.
    std::vector<std::string> errors = schema.validate(*candidate);
    return StructuredOutcome{std::move(errors), std::move(candidate)};
}

std::string retry_prompt(std::string_view schema_text, std::string_view previous_response,
                         std::span<const std::string> errors) {
    std::string error_text;
    if (errors.empty()) {
        error_text = "(no JSON value could be extracted from the response)";
    }
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i > 0) {
            error_text += "; ";
        }
        error_text += errors[i];
    }
    std::string response;
    // Each run of white space becomes one space, even inside quoted strings: "a\n\n b" gives "a
    // b".
    for (std::string_view word : platform::text::split_white_space(previous_response)) {
        if (!response.empty()) {
            response += ' ';
        }
        response += word;
    }
    return fmt::format(
        "Your previous response did not conform to the required JSON Schema. Previous response: "
        "{} -- Validation errors: {}. Respond again with ONLY a single JSON value that strictly "
        "conforms to this JSON Schema (no prose, no code fences): {}",
        response, error_text, schema_text);
}

}  // namespace tavrin_core::domain::structured
