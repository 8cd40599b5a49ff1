#pragma once

#include <string_view>

namespace tavrin_core::domain::structured {

// One of the standard draft meta-schemas, kept here so that a schema may
// refer to it without anything being fetched.
struct MetaSchema {
    std::string_view name;  // "draft-07"
    std::string_view text;  // the meta-schema as JSON text
};

// The standard meta-schema identified by `document_uri` (a URI without its
// fragment, "http://json-schema.org/draft-07/schema"); null for any other.
const MetaSchema* standard_meta_schema(std::string_view document_uri);

}  // namespace tavrin_core::domain::structured
