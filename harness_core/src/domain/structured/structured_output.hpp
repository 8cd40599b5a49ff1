#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::structured {

class SchemaValidator;

// A run's JSON Schema, compiled once and shared read-only by every job.
struct CompiledSchema {
    std::string text;  // the schema as compact JSON
    std::shared_ptr<const SchemaValidator> validator;
    Json value;

    // The message of every violation of `instance`, in the validator's
    // order; empty when it conforms.
    std::vector<std::string> validate(const Json& instance) const;
};

// The JSON value found in a harness's answer and why it does not conform
// (empty when it does). Valid exactly when `value` is present and `errors`
// is empty.
struct StructuredOutcome {
    std::vector<std::string> errors;
    std::optional<Json> value;

    bool valid() const { return value.has_value() && errors.empty(); }
    bool operator==(const StructuredOutcome&) const = default;
};

// The message of an answer that holds no JSON value.
inline constexpr std::string_view nothing_extracted =
    "no JSON value could be extracted from the response";

// Compiles the schema `source`; fails with "schema is not valid JSON: {}" or
// "not a valid JSON Schema: {}".
std::expected<CompiledSchema, std::string> compile_schema(std::string_view source);

// Finds the JSON value of an answer and validates it. With `structured_flag`
// a `structured_output` member of the whole captured output comes first.
// Never fails: an answer without a value gives `nothing_extracted`.
StructuredOutcome extract(const CompiledSchema& schema, bool structured_flag,
                          std::string_view answer, std::string_view captured_output);

// The candidate value of `extract`, before validation.
std::optional<Json> candidate_value(bool structured_flag, std::string_view answer,
                                    std::string_view captured_output);

// The JSON value of an answer: the whole trimmed answer, else the first
// fenced block, else what follows the first bracket.
std::optional<Json> answer_json_value(std::string_view answer);

// The JSON value that starts at the first "{" or "[" of `text`, whatever
// follows it; only that bracket is tried.
std::optional<Json> first_json_value(std::string_view text);

// The text that asks the harness again, naming its previous response (on one
// line), the errors and the schema.
std::string retry_prompt(std::string_view schema_text, std::string_view previous_response,
                         std::span<const std::string> errors);

}  // namespace tavrin_core::domain::structured
