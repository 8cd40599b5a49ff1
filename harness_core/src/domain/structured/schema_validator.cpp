// The only place that sees the schema validator library: its headers are
// heavy, and it throws, so both stay behind CompiledSchema.
#define VALIJSON_USE_EXCEPTIONS 1

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/adapters/std_string_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "domain/structured/patterns.hpp"
#include "domain/structured/plain_json.hpp"
#include "domain/structured/prepared_schema.hpp"
#include "domain/structured/schema_validator.hpp"
#include "domain/structured/string_formats.hpp"

namespace tavrin_core::domain::structured {

namespace {

// The compiled patterns of the schema this thread is validating against.
// The library builds its visitors itself, so the checks below cannot be
// handed them any other way.
thread_local const PatternSet* active_patterns = nullptr;

class ActivePatterns {
public:
    explicit ActivePatterns(const PatternSet& patterns) : previous_(active_patterns) {
        active_patterns = &patterns;
    }
    ~ActivePatterns() { active_patterns = previous_; }
    ActivePatterns(const ActivePatterns&) = delete;
    ActivePatterns& operator=(const ActivePatterns&) = delete;

private:
    const PatternSet* previous_;
};

// Every pattern of a prepared schema is compiled when it is built; one that
// is not (which would be a fault here) is compiled on the spot, and one that
// cannot be compiled matches nothing.
bool matches(const std::string& pattern, std::string_view text) {
    if (active_patterns != nullptr) {
        if (const re2::RE2* compiled = active_patterns->find(pattern)) {
            return found_in(*compiled, text);
        }
    }
    auto found = found_in(pattern, text);
    return found && *found;
}

template <typename Adapter>
bool check_pattern(const Adapter& target, bool strict_types,
                   const valijson::constraints::PatternConstraint& constraint,
                   const std::vector<std::string>& context, valijson::ValidationResults* results) {
    if ((strict_types && !target.isString()) || !target.maybeString()) {
        return true;
    }
    if (matches(constraint.getPattern<std::string::allocator_type>(), target.asString())) {
        return true;
    }
    if (results != nullptr) {
        results->pushError(context, "Failed to match regex specified by 'pattern' constraint.");
    }
    return false;
}

// A format speaks of strings only: any other value conforms.
template <typename Adapter>
bool check_format(const Adapter& target, const valijson::constraints::FormatConstraint& constraint,
                  const std::vector<std::string>& context, valijson::ValidationResults* results) {
    if (!target.isString()) {
        return true;
    }
    auto violation = format_violation(constraint.getFormat(), target.asString());
    if (!violation) {
        return true;
    }
    if (results != nullptr) {
        results->pushError(context, std::string(*violation));
    }
    return false;
}

}  // namespace

}  // namespace tavrin_core::domain::structured

namespace valijson {

// The library checks `pattern`, `patternProperties` and `format` with
// std::regex, whose matcher recurses once per character it matches: a long
// string in an answer overflows the stack, and some patterns take
// exponential time. For the two kinds of value validation visits (JSON
// values, and property names as strings) these checks are replaced by RE2
// ones that give the library's own messages. Only this file instantiates
// the visitor, so no other definition of these members exists.

template <>
bool ValidationVisitor<adapters::NlohmannJsonAdapter>::visit(const PatternConstraint& constraint) {
    return tavrin_core::domain::structured::check_pattern(m_target, m_strictTypes, constraint, m_context,
                                                          m_results);
}

template <>
bool ValidationVisitor<adapters::StdStringAdapter>::visit(const PatternConstraint& constraint) {
    return tavrin_core::domain::structured::check_pattern(m_target, m_strictTypes, constraint, m_context,
                                                          m_results);
}

template <>
bool ValidationVisitor<adapters::NlohmannJsonAdapter>::visit(const FormatConstraint& constraint) {
    return tavrin_core::domain::structured::check_format(m_target, constraint, m_context, m_results);
}

template <>
bool ValidationVisitor<adapters::StdStringAdapter>::visit(const FormatConstraint& constraint) {
    return tavrin_core::domain::structured::check_format(m_target, constraint, m_context, m_results);
}

// As the library's own, step for step and message for message, with the
// names of `patternProperties` matched by RE2.
template <>
bool ValidationVisitor<adapters::NlohmannJsonAdapter>::visit(const PropertiesConstraint& constraint) {
    using Adapter = adapters::NlohmannJsonAdapter;
    if ((m_strictTypes && !m_target.isObject()) || !m_target.maybeObject()) {
        return true;
    }
    bool validated = true;
    std::set<std::string> propertiesMatched;
    const Adapter::Object object = m_target.asObject();
    constraint.applyToProperties(ValidatePropertySubschemas(object, m_context, true, m_results != nullptr, true,
                                                            m_strictTypes, m_results, &propertiesMatched,
                                                            &validated, m_regexesCache));
    if (!validated && !m_results) {
        return false;
    }

    // The first property that fails a pattern's schema ends this step, as
    // in the library.
    constraint.applyToPatternProperties([&](const auto& patternProperty, const Subschema* subschema) {
        const std::string pattern(patternProperty.c_str());
        for (const Adapter::ObjectMember m : object) {
            if (!tavrin_core::domain::structured::matches(pattern, m.first)) {
                continue;
            }
            propertiesMatched.insert(m.first);
            std::vector<std::string> newContext = m_context;
            newContext.push_back("[" + m.first + "]");
            ValidationVisitor validator(m.second, newContext, m_strictTypes, m_results, m_regexesCache);
            if (validator.validateSchema(*subschema)) {
                continue;
            }
            if (m_results) {
                m_results->pushError(m_context,
                                     "Failed to validate against schema associated with pattern '" + pattern + "'.");
            }
            validated = false;
            return false;
        }
        return true;
    });

    const Subschema* additionalPropertiesSubschema = constraint.getAdditionalPropertiesSubschema();
    if (!additionalPropertiesSubschema) {
        if (propertiesMatched.size() != m_target.getObjectSize()) {
            if (m_results) {
                std::string unwanted;
                for (const Adapter::ObjectMember m : object) {
                    if (propertiesMatched.find(m.first) == propertiesMatched.end()) {
                        unwanted = m.first;
                        break;
                    }
                }
                m_results->pushError(m_context,
                                     "Object contains a property that could not be validated using 'properties' "
                                     "or 'additionalProperties' constraints: '" +
                                         unwanted + "'.");
            }
            return false;
        }
        return validated;
    }

    for (const Adapter::ObjectMember m : object) {
        if (propertiesMatched.find(m.first) == propertiesMatched.end()) {
            std::vector<std::string> newContext = m_context;
            newContext.push_back("[" + m.first + "]");
            ValidationVisitor validator(m.second, newContext, m_strictTypes, m_results, m_regexesCache);
            if (!validator.validateSchema(*additionalPropertiesSubschema)) {
                if (m_results) {
                    m_results->pushError(m_context, "Failed to validate against additional properties schema");
                }
                validated = false;
            }
        }
    }
    return validated;
}

}  // namespace valijson

namespace tavrin_core::domain::structured {

namespace {

// The library knows drafts 3, 4 and 7: draft 6 is read as draft 7, which
// only adds to it.
valijson::SchemaParser::Version library_version(Draft draft) {
    switch (draft) {
        case Draft::v3:
            return valijson::SchemaParser::kDraft3;
        case Draft::v4:
            return valijson::SchemaParser::kDraft4;
        default:
            return valijson::SchemaParser::kDraft7;
    }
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
    PatternSet patterns;
};

SchemaValidator::SchemaValidator() : impl_(std::make_unique<Impl>()) {}
SchemaValidator::~SchemaValidator() = default;

std::expected<std::shared_ptr<const SchemaValidator>, std::string> SchemaValidator::build(
    const Json& schema) {
    try {
        auto validator = std::shared_ptr<SchemaValidator>(new SchemaValidator());
        Draft draft = draft_of(schema);
        PreparedSchema prepared = prepare_schema(schema, draft);
        for (const PatternSite& site : prepared.patterns) {
            if (auto added = validator->impl_->patterns.add(site.pattern); !added) {
                return std::unexpected(fmt::format("the pattern \"{}\" at {} cannot be used: {}", site.pattern,
                                                   site.where, added.error()));
            }
        }
        valijson::adapters::NlohmannJsonAdapter adapter(prepared.document);
        valijson::SchemaParser parser(library_version(draft));
        // Every reference of a prepared schema points into the document
        // itself; the library asks for another document only when it
        // reaches a reference that was refused.
        auto fetch = [&prepared](const std::string& uri) -> const nlohmann::json* {
            auto index = refusal_index(uri);
            if (index && *index < prepared.refusals.size()) {
                throw std::runtime_error(prepared.refusals[*index]);
            }
            throw std::runtime_error(fmt::format(
                "{} is a document outside this schema; remote references are not fetched", uri));
        };
        auto release = [](const nlohmann::json*) {};
        parser.populateSchema(adapter, validator->impl_->schema, fetch, release);
        return validator;
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::vector<std::string> SchemaValidator::validate(const Json& instance) const {
    std::vector<std::string> messages;
    try {
        ActivePatterns active(impl_->patterns);
        nlohmann::json document = plain_json(instance);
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
