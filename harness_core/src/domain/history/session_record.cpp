/*
 * Reads and writes the JSON text of a named session record. Reading runs through one table of
 * members, with a strict check on the harness and a lenient one on the reported usage. Writing
 * builds the text by hand in the same member order. Reading does not look at the version's value,
 * so keep_if_current is the separate step that drops records of another version.
 */
#include "domain/history/session_record.hpp"

#include "json/writer.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/harness/harness_identity.hpp"
#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace tavrin_core::domain::history {

namespace {

using platform::json::member;
using platform::json::Presence;
using platform::json::read_string;
using S = SessionRecord;

// The parsed identity is used just as a check; the record keeps the text as it was written.
std::expected<std::string, platform::json::Error> read_harness(platform::json::Source& in)
{
    auto text = read_string(in);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    if (!harness::HarnessIdentity::parse(*text)) {
        return std::unexpected(in.locate(platform::json::Error(harness::HarnessIdentityError{}.message())));
    }
    return std::move(*text);
}

// A reported usage that cannot be read is as good as none: the session
// itself stays usable, and its next turn counts its figures whole.
std::expected<std::optional<usage::Usage>, platform::json::Error> read_usage(platform::json::Source& in)
{
    // The value is read whole before it is interpreted, so a usage of the wrong shape is already
    // consumed and the reader can go on to the next member. An error from this read itself still
    // fails the record.
    auto value = platform::json::read_any(in);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto usage = usage::Usage::deserialize(std::move(*value));
    if (!usage) {
        return std::nullopt;
    }
    return std::move(*usage);
}

std::expected<SessionRecord, platform::json::Error> read_record(platform::json::Source& in)
{
    // A short array is refused as one of the seven strings, which is all a
    // record needs: the reported usage may be left off.
    static const platform::json::Record<S> reader(
        "struct SessionRecord", "struct SessionRecord with 7 elements", {
                             member<&S::schema_version, read_string>("schema_version", Presence::required),
                             member<&S::name, read_string>("name", Presence::required),
                             member<&S::project, read_string>("project", Presence::required),
                             member<&S::harness, read_harness>("harness", Presence::required),
                             member<&S::token, read_string>("token", Presence::required),
                             member<&S::created, read_string>("created", Presence::required),
                             member<&S::updated, read_string>("updated", Presence::required),
                             member<&S::reported_usage, read_usage>("reported_usage", Presence::defaulted),
                         });
    // The member table is static: it is built on the first call and reused by later ones. Its
    // order is the order of the array form.
    return reader.read(in);
}

// The usage as a nested two-space pretty object, every member written
// (absent ones as null), as the history writes it compactly.
void append_usage(std::string& out, const usage::Usage& usage)
{
    // Keeps an absent count apart from a count of zero: the first is written as null, the second
    // as 0.
    const auto count = [](const std::optional<std::uint64_t>& value) {
        return value ? std::to_string(*value) : std::string("null");
    };
    std::string cost = "null";
    if (usage.cost_usd) {
        // The number is appended, so the "null" placeholder has to go first or it would stay in
        // front of it.
        cost.clear();
        platform::json::append_f64(cost, *usage.cost_usd);
    }
    // The values here are finished JSON text, numbers or null, which is why the loop below escapes
    // the keys but adds the values as they are.
    const std::pair<std::string_view, std::string> members[] = {
        {"input_tokens", count(usage.input_tokens)},
        {"output_tokens", count(usage.output_tokens)},
        {"cache_read_tokens", count(usage.cache_read_tokens)},
        {"cache_write_tokens", count(usage.cache_write_tokens)},
        {"cost_usd", cost},
    };
    out += "{";
    bool first = true;
    for (const auto& [key, value] : members) {
        // Members sit four spaces deep and the closing brace two, because this object is itself a
        // member of the record's two-space object.
        out += first ? "\n    " : ",\n    ";
        first = false;
        platform::json::append_string(out, key);
        out += ": " + value;
    }
    out += "\n  }";
}

}  // namespace

std::expected<SessionRecord, platform::json::Error> SessionRecord::from_str(std::string_view text)
{
    return platform::json::from_text<SessionRecord>(text, &read_record);
}

std::string SessionRecord::serialize() const
{
    // Holds pointers to the record's own strings, so nothing is copied; they are used only within
    // this call.
    const std::pair<std::string_view, const std::string*> members[] = {
        {"schema_version", &schema_version}, {"name", &name},       {"project", &project}, {"harness", &harness},
        {"token", &token},                   {"created", &created}, {"updated", &updated},
    };
    std::string out = "{\n";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) {
            out += ",\n";
        }
        first = false;
        out += "  ";
        platform::json::append_string(out, key);
        out += ": ";
        platform::json::append_string(out, *value);
    }
    // A missing usage leaves the whole member out, unlike a missing figure inside a usage, which
    // is written as null.
    if (reported_usage) {
        out += ",\n  \"reported_usage\": ";
        append_usage(out, *reported_usage);
    }
    out += "\n}\n";
    return out;
}

std::optional<SessionRecord> SessionRecord::keep_if_current(std::optional<SessionRecord> record)
{
    // The comparison is for equality, not order: a record of version "0.1" and one of "0.3" are
    // both dropped. An empty optional passes through as nothing.
    if (!record || record->schema_version != session_record_version) {
        return std::nullopt;
    }
    return record;
}

}  // namespace tavrin_core::domain::history
