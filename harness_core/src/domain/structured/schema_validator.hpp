#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "domain/events/json_value.hpp"

namespace tavrin_core::domain::structured {

// The message of a value the schema rejects without saying why (a `false`
// schema, a property name refused by `propertyNames`).
inline constexpr std::string_view not_conforming = "<root>: Value does not conform to the schema.";

// A JSON Schema validator built from a schema value with the library's
// default options; read-only once built, so jobs may share it. References
// are resolved inside the schema (its `$id`s and the standard draft
// meta-schemas) and never fetched; `pattern`, `patternProperties` and
// `format` are checked in time linear in the text.
class SchemaValidator {
public:
    ~SchemaValidator();

    // The validator of `schema`; fails with the library's message, or says
    // which pattern RE2 cannot express or which used reference cannot be
    // followed (outside the schema, to nothing, or round a cycle).
    static std::expected<std::shared_ptr<const SchemaValidator>, std::string> build(
        const Json& schema);

    // One message per violation of `instance`, in the library's order
    // (`not_conforming` when the library gives none); empty exactly when it
    // conforms.
    std::vector<std::string> validate(const Json& instance) const;

private:
    SchemaValidator();
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin_core::domain::structured
