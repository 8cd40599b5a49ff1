/*
 * Reads a control report from JSON: the socket, the mechanism and the list of interrupt events. An
 * event is read in two steps, as its `outcome` tag decides which fields belong to it: the tag is
 * sought while the other content is held back, then that content is read by the record of the
 * chosen variant and folded into one `ControlEvent`. Failures are returned as they arise, so the
 * first refused part ends the whole reading.
 */
#include "tavrin/report/control_report.hpp"

#include <array>
#include <filesystem>
#include <string_view>

#include <fmt/format.h>

#include "json/enumeration.hpp"
#include "json/messages.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "json/value.hpp"
#include "json/value_source.hpp"
#include "tavrin/report/instants.hpp"
#include "tavrin/report/printable.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;

namespace {

// The position of a name selects the `ControlShape` value in `read_enum`, so the names must stay
// in the order of the enumerators.
constexpr std::array<std::string_view, 5> shape_names{"claude-control-request", "codex-app-server", "opencode-http",
                                                      "acp-cancel", "crush-http"};
constexpr std::array<std::string_view, 1> verb_names{"interrupt"};
// `read_refusal` casts the index of the matched name straight to `ControlRefusal`:
// "no_active_turn" is index 1 and so becomes the value 1. Reordering either side alone would
// silently change the meaning of a reason.
constexpr std::array<std::string_view, 3> refusal_names{"unsupported", "no_active_turn", "not_running"};
// `read_control_event` refers to these by position, 0 for served and 1 for refused, and lists them
// in its error for an unknown outcome.
constexpr std::array<std::string_view, 2> outcome_names{"served", "refused"};

// A variant's fields before they are folded into the event.
struct ServedFields {
    ControlVerb verb = ControlVerb::interrupt;
    std::string at{};
    // The one default that can reach an event: `redirected` may be left out, whereas the other
    // members of both variants are required and overwrite theirs.
    bool redirected = false;
};

struct RefusedFields {
    ControlVerb verb = ControlVerb::interrupt;
    std::string at{};
    ControlRefusal reason = ControlRefusal::unsupported;
};

// The runner writes `verb` and `reason` of an event either as a name or as
// a one-member object whose value is null or `{}`.
std::expected<ControlVerb, json::Error> read_verb(json::Source& in)
{
    // Both `"interrupt"` and `{"interrupt":null}` give index 0 here. A name outside the list is an
    // error, so the cast below only sees an index within `verb_names`.
    auto index = json::read_variant(in, verb_names, json::UnitValue::null_or_empty_object);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return static_cast<ControlVerb>(*index);
}

std::expected<ControlRefusal, json::Error> read_refusal(json::Source& in)
{
    auto index = json::read_variant(in, refusal_names, json::UnitValue::null_or_empty_object);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return static_cast<ControlRefusal>(*index);
}

const json::Record<ServedFields>& served_record()
{
    using S = ServedFields;
    // Built on the first call and shared from then on. The order of the members counts, because
    // the array form is read by position: verb, instant, redirected.
    static const json::Record<S> record(
        "struct variant ControlEvent::Served", "struct variant ControlEvent::Served with 3 elements",
        {
            member<&S::verb, read_verb>("verb", Presence::required),
            member<&S::at, read_instant>("at", Presence::required),
            member<&S::redirected, json::read_bool>("redirected", Presence::defaulted),
        });
    return record;
}

const json::Record<RefusedFields>& refused_record()
{
    using R = RefusedFields;
    // All three members are required: a refusal without its reason is an error, while a served
    // event may leave out `redirected`.
    static const json::Record<R> record(
        "struct variant ControlEvent::Refused", "struct variant ControlEvent::Refused with 3 elements",
        {
            member<&R::verb, read_verb>("verb", Presence::required),
            member<&R::at, read_instant>("at", Presence::required),
            member<&R::reason, read_refusal>("reason", Presence::required),
        });
    return record;
}

// The two `fold` overloads let `read_variant_content` end the same way for both variants; the type
// of the fields picks the outcome stored in the event.
ControlEvent fold(ServedFields fields)
{
    return ControlEvent{fields.verb, std::move(fields.at), ControlServed{fields.redirected}};
}

ControlEvent fold(RefusedFields fields)
{
    return ControlEvent{fields.verb, std::move(fields.at), ControlRefused{fields.reason}};
}

// Reads the variant from the members or elements held back while the tag
// was sought. Held-back elements beyond the variant's three are refused as
// "invalid length N, expected 3 elements in sequence", once the three have
// been read.
template <class Fields>
std::expected<ControlEvent, json::Error> read_variant_content(const json::Record<Fields>& record,
                                                              json::Value content)
{
    // Content that is not an object goes to the array reader.
    const bool as_members = content.is_object();
    json::ValueSource in(content, json::Origin::buffered);
    // The braces apply the defaults of the fields, so a defaulted member that is left out has a
    // definite value when the event is folded.
    Fields fields{};
    auto read = as_members ? record.read_object(in, fields) : record.read_array(in, fields);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    return fold(std::move(fields));
}

// The socket must be absolute by this platform's rules: on POSIX, a path
// that begins at the root.
std::expected<std::filesystem::path, json::Error> read_socket(json::Source& in)
{
    // A relative path such as `run/control.sock` is refused rather than resolved, so the result
    // does not depend on the reader's current directory. The text goes through `printable` before
    // it is quoted in the error.
    auto text = json::read_string(in);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    std::filesystem::path path(*text);
    if (!path.is_absolute()) {
        return std::unexpected(in.locate(json::Error(fmt::format("`{}` is not an absolute path", printable(*text)))));
    }
    return path;
}

}  // namespace

std::expected<ControlShape, json::Error> read_control_shape(json::Source& in)
{
    return json::read_enum<ControlShape, shape_names>(in);
}

// Accepts an event whether the held-back content is an object or an array; the tag is compared by
// exact text, so `Served` is not `served`.
std::expected<ControlEvent, json::Error> read_control_event(json::Source& in)
{
    auto tagged = json::read_tagged(in, "outcome", "internally tagged enum ControlEvent");
    if (!tagged) {
        return std::unexpected(std::move(tagged.error()));
    }
    if (tagged->tag == outcome_names[0]) {
        return read_variant_content(served_record(), std::move(tagged->content));
    }
    if (tagged->tag == outcome_names[1]) {
        return read_variant_content(refused_record(), std::move(tagged->content));
    }
    // Reached only when the tag matched neither name; the held-back content is then dropped
    // unread.
    return std::unexpected(in.locate(json::unknown_variant(tagged->tag, outcome_names)));
}

std::expected<ControlReport, json::Error> read_control_report(json::Source& in)
{
    using C = ControlReport;
    // `interrupts` has to be present even when nothing was interrupted: an empty array gives an
    // empty list, but leaving the member out is an error.
    static const json::Record<C> record(
        "ControlReport", {
                             member<&C::socket, read_socket>("socket", Presence::required),
                             member<&C::mechanism, read_control_shape>("mechanism", Presence::required),
                             member<&C::interrupts, json::read_list<read_control_event>>("interrupts",
                                                                                         Presence::required),
                         });
    return record.read(in);
}

}  // namespace quorvel::tavrin::report
