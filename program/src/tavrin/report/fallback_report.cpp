/*
 * Reads the record of a fallback chain: which harness ran, and which candidates were passed over
 * and why. The readers nest, from the report to its list of entries to the reason of each entry,
 * and a refusal at any depth fails the whole read.
 */
#include "tavrin/report/fallback_report.hpp"

#include <array>
#include <string_view>

#include "json/enumeration.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::read_optional;

namespace {

// The position is the enumeration value, so "auth" reads as value 2; a reordering here must be
// matched in FallThroughReason.
constexpr std::array<std::string_view, 11> reason_names{
    "not-installed",  "spawn-error",     "auth",          "quota",      "session-not-found", "untrusted-directory",
    "input-too-large", "model-mismatch", "model-not-found", "rate-limit", "server-overloaded"};

}  // namespace

std::expected<FallThroughReason, json::Error> read_fall_through_reason(json::Source& in)
{
    return json::read_enum<FallThroughReason, reason_names>(in);
}

std::expected<FallThrough, json::Error> read_fall_through(json::Source& in)
{
    using F = FallThrough;
    static const json::Record<F> record(
        "FallThrough", {
                           member<&F::harness, json::read_string>("harness", Presence::required),
                           member<&F::reason, read_fall_through_reason>("reason", Presence::required),
                           member<&F::detail, read_optional<json::read_string>>("detail", Presence::defaulted),
                       });
    return record.read(in);
}

std::expected<FallbackReport, json::Error> read_fallback_report(json::Source& in)
{
    using F = FallbackReport;
    // `ran` left as none makes select_result treat the chain as having run nothing, and the last
    // `fell_through` entry then sets the error kind, so list order matters.
    static const json::Record<F> record(
        "FallbackReport",
        {
            member<&F::ran, read_optional<json::read_string>>("ran", Presence::optional),
            member<&F::fell_through, json::read_list<read_fall_through>>("fell_through", Presence::required),
            member<&F::stopped_without_work, json::read_bool>("stopped_without_work", Presence::defaulted),
        });
    return record.read(in);
}

}  // namespace quorvel::tavrin::report
