#include "domain/usage/usage.hpp"

#include <array>
#include <string_view>

#include "domain/events/compact_json.hpp"

namespace tavrin_core::domain::usage {

namespace {

using events::ReadError;

constexpr std::array<std::string_view, 5> member_names{
    "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens", "cost_usd"};

std::expected<void, ReadError> read_member(std::size_t position, const Json& value,
                                           Usage& usage) {
    if (position == 4) {
        if (value.is_null()) {
            usage.cost_usd.reset();
        } else if (value.is_number()) {
            usage.cost_usd = value.get<double>();
        } else {
            return std::unexpected(events::invalid_type(value, "f64"));
        }
        return {};
    }
    std::array<std::optional<std::uint64_t>*, 4> counts{
        &usage.input_tokens, &usage.output_tokens, &usage.cache_read_tokens,
        &usage.cache_write_tokens};
    if (value.is_null()) {
        counts[position]->reset();
        return {};
    }
    auto number = events::read_unsigned(value, "u64");
    if (!number) {
        return std::unexpected(number.error());
    }
    *counts[position] = *number;
    return {};
}

void write_count(std::string& out, const std::optional<std::uint64_t>& count) {
    out += count ? std::to_string(*count) : "null";
}

}  // namespace

bool Usage::is_empty() const {
    return !input_tokens && !output_tokens && !cache_read_tokens && !cache_write_tokens &&
           !cost_usd;
}

void Usage::serialize(std::string& out) const {
    out += "{\"input_tokens\":";
    write_count(out, input_tokens);
    out += ",\"output_tokens\":";
    write_count(out, output_tokens);
    out += ",\"cache_read_tokens\":";
    write_count(out, cache_read_tokens);
    out += ",\"cache_write_tokens\":";
    write_count(out, cache_write_tokens);
    out += ",\"cost_usd\":";
    if (cost_usd) {
        events::append_double(out, *cost_usd);
    } else {
        out += "null";
    }
    out += '}';
}

std::expected<Usage, ReadError> Usage::deserialize(const Json& value) {
    if (value.is_object()) {
        return visit_map(value);
    }
    if (value.is_array()) {
        return visit_seq(value);
    }
    return std::unexpected(events::invalid_type(value, "struct Usage"));
}

std::expected<Usage, ReadError> Usage::visit_map(const Json& object) {
    Usage usage;
    for (const auto& [key, value] : object.items()) {
        for (std::size_t position = 0; position < member_names.size(); ++position) {
            if (member_names[position] == key) {
                if (auto read = read_member(position, value, usage); !read) {
                    return std::unexpected(read.error());
                }
                break;
            }
        }
    }
    return usage;
}

std::expected<Usage, ReadError> Usage::visit_seq(const Json& array) {
    Usage usage;
    for (std::size_t position = 0; position < member_names.size(); ++position) {
        if (position >= array.size()) {
            return std::unexpected(events::invalid_length(position, "struct Usage with 5 elements"));
        }
        if (auto read = read_member(position, array[position], usage); !read) {
            return std::unexpected(read.error());
        }
    }
    if (array.size() > member_names.size()) {
        return std::unexpected(events::invalid_length(array.size(), "fewer elements in array"));
    }
    return usage;
}

}  // namespace tavrin_core::domain::usage
