/*
 * Copies a JSON value recursively into the library's default document type, building containers
 * member by member and converting scalars by their stored type.
 */
#include "domain/structured/plain_json.hpp"

#include <cstdint>
#include <string>

namespace tavrin_core::domain::structured {

nlohmann::json plain_json(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, member] : value.items()) {
                object[key] = plain_json(member);
            }
            return object;
        }
        case Json::value_t::array: {
            nlohmann::json array = nlohmann::json::array();
            for (const Json& element : value) {
                array.push_back(plain_json(element));
            }
            return array;
        }
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>();
        // Unsigned and signed integers are kept apart, so a value above the signed 64-bit maximum
        // survives and integers do not pass through `double`.
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_float:
            return value.get<double>();
        default:
            // Null ends here, as would a binary or discarded value.
            return nullptr;
    }
}

}  // namespace tavrin_core::domain::structured
