/*
 * Finds token counts and cost in the JSON values of a harness's output. Each value is first tried
 * as a whole report, and the latest such report wins; a value that gives none may still be a
 * finished step, whose figures are added up. The sum is used only when no whole report was seen.
 * Batch and one-at-a-time callers share `UsageScan`, so both follow the same rules.
 */
#include "domain/usage/usage_extraction.hpp"

#include <limits>

#include "domain/events/json_members.hpp"
#include "domain/events/json_text.hpp"

namespace tavrin_core::domain::usage {

namespace {

using events::member;
using events::member_path;

std::optional<std::uint64_t> count_of(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    // A negative number, a fraction or text counts as not reported instead of being converted.
    if (value->is_number_unsigned()) {
        return value->get<std::uint64_t>();
    }
    return std::nullopt;
}

std::optional<double> cost_of(const Json* value) {
    // Any kind of number will do here, so a cost written as 1 reads as 1.0.
    if (value == nullptr || !value->is_number()) {
        return std::nullopt;
    }
    return value->get<double>();
}

// The first of `names` that `object` has decides, whatever its value.
const Json* first_present(const Json& object, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        if (const Json* value = member(object, name)) {
            return value;
        }
    }
    return nullptr;
}

// Counts saturate: a total held at the largest count reads as "very many",
// where a wrapped one would read as almost nothing.
void add_count(std::optional<std::uint64_t>& total, std::optional<std::uint64_t> value) {
    // Leaving `total` alone keeps it absent until some step reports the figure.
    if (!value) {
        return;
    }
    std::uint64_t sum = total.value_or(0);
    std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Comparing with the room left avoids wrapping in the test itself: at `most - 5`, adding 9
    // gives `most`.
    total = sum > most - *value ? most : sum + *value;
}

}  // namespace

std::optional<ExtractedUsage> usage_from_value(const Json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    Usage usage;
    const Json* counts = member(value, "usage");
    // Without a `usage` object the counts stay absent, but a cost on the line can still make a
    // result.
    if (counts != nullptr && counts->is_object()) {
        usage.input_tokens = count_of(member(*counts, "input_tokens"));
        usage.output_tokens = count_of(member(*counts, "output_tokens"));
        usage.cache_read_tokens =
            count_of(first_present(*counts, {"cache_read_input_tokens", "cached_input_tokens"}));
        // codex names the cache writes `cache_write_input_tokens`.
        usage.cache_write_tokens = count_of(
            first_present(*counts, {"cache_creation_input_tokens", "cache_write_input_tokens"}));
    }
    usage.cost_usd = cost_of(first_present(value, {"total_cost_usd", "cost_usd"}));
    if (usage.is_empty()) {
        return std::nullopt;
    }
    return ExtractedUsage{usage, "json"};
}

void UsageScan::add(const Json& value) {
    add(value, usage_from_value(value));
}

void UsageScan::add(const Json& value, std::optional<ExtractedUsage> reported) {
    if (reported) {
        // The newer report replaces the older one whole; figures it lacks are not filled in from
        // before.
        last_ = std::move(reported);
        return;
    }
    const Json* part = member(value, "part");
    if (!events::member_equals(value, "type", "step_finish") || part == nullptr || !part->is_object()) {
        return;
    }
    add_count(steps_.input_tokens, count_of(member_path(*part, {"tokens", "input"})));
    add_count(steps_.output_tokens, count_of(member_path(*part, {"tokens", "output"})));
    add_count(steps_.cache_read_tokens, count_of(member_path(*part, {"tokens", "cache", "read"})));
    add_count(steps_.cache_write_tokens, count_of(member_path(*part, {"tokens", "cache", "write"})));
    // The first step with a cost starts from 0.0; if no step has one, the cost stays absent rather
    // than zero.
    if (auto cost = cost_of(member(*part, "cost"))) {
        steps_.cost_usd = steps_.cost_usd.value_or(0.0) + *cost;
    }
}

std::optional<ExtractedUsage> UsageScan::result() const {
    // Nothing is consumed, so this can be asked midway and the scan continued.
    if (last_) {
        return last_;
    }
    if (steps_.is_empty()) {
        return std::nullopt;
    }
    return ExtractedUsage{steps_, "json:summed-steps"};
}

std::optional<ExtractedUsage> usage_from_values(std::span<const Json> values) {
    UsageScan scan;
    for (const Json& value : values) {
        scan.add(value);
    }
    return scan.result();
}

std::optional<ExtractedUsage> usage_from_output(std::string_view capture) {
    // Held in a local because the span passed on only views the values.
    std::vector<Json> values = events::parse_json_lines(capture);
    return usage_from_values(values);
}

}  // namespace tavrin_core::domain::usage
