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

std::expected<SessionRecord, platform::json::Error> read_record(platform::json::Source& in)
{
    static const platform::json::Record<S> reader(
        "SessionRecord", {
                             member<&S::schema_version, read_string>("schema_version", Presence::required),
                             member<&S::name, read_string>("name", Presence::required),
                             member<&S::project, read_string>("project", Presence::required),
                             member<&S::harness, read_harness>("harness", Presence::required),
                             member<&S::token, read_string>("token", Presence::required),
                             member<&S::created, read_string>("created", Presence::required),
                             member<&S::updated, read_string>("updated", Presence::required),
                         });
    return reader.read(in);
}

}  // namespace

std::expected<SessionRecord, platform::json::Error> SessionRecord::from_str(std::string_view text)
{
    return platform::json::from_text<SessionRecord>(text, &read_record);
}

std::string SessionRecord::serialize() const
{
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
    out += "\n}\n";
    return out;
}

std::optional<SessionRecord> SessionRecord::keep_if_current(std::optional<SessionRecord> record)
{
    if (!record || record->schema_version != session_record_version) {
        return std::nullopt;
    }
    return record;
}

}  // namespace tavrin_core::domain::history
