#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::structured {

// The JSON Schema drafts told apart; a schema naming none of them is read as
// the latest.
enum class Draft { v3, v4, v6, v7 };

// The draft named by the schema's `$schema` member.
Draft draft_of(const Json& schema);

// A `pattern` value or `patternProperties` name, and where it stands
// ("#/properties/code/pattern").
struct PatternSite {
    std::string pattern;
    std::string where;
};

// A schema rewritten, as the plain document the validator library reads, so
// that the library never has to look anything up by itself:
// - every `$ref` holds a JSON Pointer ("#/definitions/a") into `document`,
//   resolved from the `$id`s of the schema and straight to a schema that is
//   not itself a reference; a standard draft meta-schema that the schema
//   refers to is copied into `document` for that;
// - a reference that cannot be followed (a document outside the schema, a
//   pointer to nothing, references that only lead to each other) holds
//   `refusal_uri(i)` instead, `refusals[i]` saying why, so that the schema is
//   refused only if the reference is used;
// - identifiers (`id`, `$id`) are gone: they only served the resolution.
struct PreparedSchema {
    nlohmann::json document;
    std::vector<std::string> refusals;
    std::vector<PatternSite> patterns;  // every regular expression of the schema
};

PreparedSchema prepare_schema(const Json& schema, Draft draft);

// The stand-in reference of refusal `index`, and back.
std::string refusal_uri(std::size_t index);
std::optional<std::size_t> refusal_index(std::string_view uri);

}  // namespace tavrin_core::domain::structured
