// The only place that sees the schema validator library: its headers are
// heavy, and it throws, so both stay behind CompiledSchema.
#define VALIJSON_USE_EXCEPTIONS 1

#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "domain/structured/schema_validator.hpp"

namespace tavrin_core::domain::structured {

namespace {

// The library's adapter reads the plain document type; member order does
// not change what conforms.
nlohmann::json plain(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, member] : value.items()) {
                object[key] = plain(member);
            }
            return object;
        }
        case Json::value_t::array: {
            nlohmann::json array = nlohmann::json::array();
            for (const Json& element : value) {
                array.push_back(plain(element));
            }
            return array;
        }
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_float:
            return value.get<double>();
        default:
            return nullptr;
    }
}

// The library knows drafts 3, 4 and 7: a schema naming another draft is
// read as the nearest one it knows.
valijson::SchemaParser::Version draft_of(const Json& schema) {
    if (schema.is_object()) {
        auto found = schema.find("$schema");
        if (found != schema.end() && found->is_string()) {
            const auto& uri = found->get_ref<const std::string&>();
            if (uri.find("draft-03") != std::string::npos) {
                return valijson::SchemaParser::kDraft3;
            }
            if (uri.find("draft-04") != std::string::npos) {
                return valijson::SchemaParser::kDraft4;
            }
        }
    }
    return valijson::SchemaParser::kDraft7;
}

std::string context_text(const std::vector<std::string>& context) {
    std::string text;
    for (const std::string& part : context) {
        text += part;
    }
    return text;
}

bool extends(const std::vector<std::string>& longer, const std::vector<std::string>& prefix) {
    return longer.size() > prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), longer.begin());
}

}  // namespace

class SchemaValidator::Impl {
public:
    valijson::Schema schema;
};

SchemaValidator::SchemaValidator() : impl_(std::make_unique<Impl>()) {}
SchemaValidator::~SchemaValidator() = default;

std::expected<std::shared_ptr<const SchemaValidator>, std::string> SchemaValidator::build(
    const Json& schema) {
    try {
        auto validator = std::shared_ptr<SchemaValidator>(new SchemaValidator());
        nlohmann::json document = plain(schema);
        valijson::adapters::NlohmannJsonAdapter adapter(document);
        valijson::SchemaParser parser(draft_of(schema));
        parser.populateSchema(adapter, validator->impl_->schema);
        return validator;
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::vector<std::string> SchemaValidator::validate(const Json& instance) const {
    std::vector<std::string> messages;
    try {
        nlohmann::json document = plain(instance);
        valijson::adapters::NlohmannJsonAdapter target(document);
        valijson::Validator validator;
        valijson::ValidationResults results;
        if (validator.validate(impl_->schema, target, &results)) {
            return messages;
        }
        std::vector<valijson::ValidationResults::Error> errors;
        valijson::ValidationResults::Error error;
        while (results.popError(error)) {
            errors.push_back(error);
        }
        // A failure inside a member or element is reported again by each
        // enclosing keyword ("Failed to validate …"); keep one message per
        // violation, the innermost.
        for (std::size_t i = 0; i < errors.size(); ++i) {
            bool enclosing = false;
            if (errors[i].description.starts_with("Failed to validate")) {
                for (std::size_t j = 0; j < errors.size() && !enclosing; ++j) {
                    enclosing = extends(errors[j].context, errors[i].context);
                }
            }
            if (!enclosing) {
                messages.push_back(context_text(errors[i].context) + ": " + errors[i].description);
            }
        }
        // The library rejects some values without saying why (a `false`
        // schema, a property name refused by `propertyNames`); its answer
        // holds all the same.
        if (messages.empty()) {
            messages.emplace_back(not_conforming);
        }
    } catch (const std::exception& error) {
        messages.push_back(std::string("validation failed: ") + error.what());
    }
    return messages;
}

}  // namespace tavrin_core::domain::structured
