/*
 * Moves a `Usage` to and from JSON. Writing is done by hand and keeps all five keys whatever is
 * present, while both ways of reading end in the one member table that `record()` holds.
 */
#include "domain/usage/usage.hpp"

#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace tavrin_core::domain::usage {

namespace {

namespace json = platform::json;
using json::Presence;

const json::Record<Usage>& record() {
    using Count = json::Member<Usage>;
    // Built on the first call and shared by later ones; the language guards this initialization
    // when threads race for it. The members are listed in the order `serialize` writes them.
    static const json::Record<Usage> reader(
        "Usage",
        std::vector<Count>{
            json::member<&Usage::input_tokens, json::read_optional<json::read_u64>>(
                "input_tokens", Presence::optional),
            json::member<&Usage::output_tokens, json::read_optional<json::read_u64>>(
                "output_tokens", Presence::optional),
            json::member<&Usage::cache_read_tokens, json::read_optional<json::read_u64>>(
                "cache_read_tokens", Presence::optional),
            json::member<&Usage::cache_write_tokens, json::read_optional<json::read_u64>>(
                "cache_write_tokens", Presence::optional),
            json::member<&Usage::cost_usd, json::read_optional<json::read_f64>>(
                "cost_usd", Presence::optional),
        });
    return reader;
}

void write_count(std::string& out, const std::optional<std::uint64_t>& count) {
    // A reported zero is written as 0, so it stays distinct from an absent count.
    out += count ? std::to_string(*count) : "null";
}

}  // namespace

bool Usage::is_empty() const {
    // Presence is tested, not value: a usage whose only figure is a reported 0 is not empty.
    return !input_tokens && !output_tokens && !cache_read_tokens && !cache_write_tokens &&
           !cost_usd;
}

void Usage::serialize(std::string& out) const {
    // Text already in `out` is kept, so a caller can build a larger document around this object.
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
        json::append_f64(out, *cost_usd);  // NaN and the infinities as null
    } else {
        out += "null";
    }
    out += '}';
}

std::expected<Usage, json::Error> Usage::read(json::Source& in) {
    return record().read(in);
}

std::expected<Usage, json::Error> Usage::deserialize(Json value) {
    return json::from_value(std::move(value), &Usage::read);
}

}  // namespace tavrin_core::domain::usage
