/*
 * Writes a usage or a judge posture as fields of the caller's object, leaving out the key of an
 * unknown counter or cost.
 */
#include "report/usage_writer.hpp"

namespace quorvel::report {

void write_members(ObjectWriter& object, const Usage& usage)
{
    // Tests presence, not value: a counter holding 0 is still written as `0`, so a counted zero
    // stays distinct from an unknown.
    const auto counter = [&](std::string_view key, const std::optional<std::uint64_t>& value) {
        if (value) {
            object.field_u64(key, *value);
        }
    };
    counter("input_tokens", usage.input_tokens);
    counter("output_tokens", usage.output_tokens);
    counter("cache_read_tokens", usage.cache_read_tokens);
    counter("cache_write_tokens", usage.cache_write_tokens);
    if (usage.cost_usd) {
        object.field_f64("cost_usd", *usage.cost_usd);
    }
}

void write_members(ObjectWriter& object, const JudgePosture& posture)
{
    object.field_string("mode", posture.mode);
    object.field_string("source", posture.source);
    object.field_string_vec("config_files", posture.config_files);
}

}  // namespace quorvel::report
