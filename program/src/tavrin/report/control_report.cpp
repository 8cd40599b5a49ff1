#include "tavrin/report/control_report.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "json/enumeration.hpp"
#include "json/messages.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/value_source.hpp"
#include "tavrin/report/instants.hpp"

namespace quorvel::tavrin::report {

namespace json = platform::json;
using json::member;
using json::Presence;

namespace {

constexpr std::array<std::string_view, 5> shape_names{"claude-control-request", "codex-app-server", "opencode-http",
                                                      "acp-cancel", "crush-http"};
constexpr std::array<std::string_view, 1> verb_names{"interrupt"};
constexpr std::array<std::string_view, 3> refusal_names{"unsupported", "no_active_turn", "not_running"};
constexpr std::array<std::string_view, 2> outcome_names{"served", "refused"};

// A variant's fields before they are folded into the event.
struct ServedFields {
    ControlVerb verb = ControlVerb::interrupt;
    std::string at{};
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
    static const json::Record<R> record(
        "struct variant ControlEvent::Refused", "struct variant ControlEvent::Refused with 3 elements",
        {
            member<&R::verb, read_verb>("verb", Presence::required),
            member<&R::at, read_instant>("at", Presence::required),
            member<&R::reason, read_refusal>("reason", Presence::required),
        });
    return record;
}

ControlEvent fold(ServedFields fields)
{
    return ControlEvent{fields.verb, std::move(fields.at), ControlServed{fields.redirected}};
}

ControlEvent fold(RefusedFields fields)
{
    return ControlEvent{fields.verb, std::move(fields.at), ControlRefused{fields.reason}};
}

// The tag: a string naming a variant, else a refusal for the tag.
std::expected<std::size_t, json::Error> read_outcome(json::Source& in)
{
    auto kind = in.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if (*kind != json::Kind::string) {
        return std::unexpected(in.invalid_type("variant identifier"));
    }
    return json::read_variant(in, outcome_names);
}

// Reads the variant from the members set aside while looking for the tag.
template <class Fields>
std::expected<ControlEvent, json::Error> read_members(const json::Record<Fields>& record, json::Value members)
{
    json::ValueSource in(members);
    Fields fields{};
    if (auto read = record.read_object(in, fields); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return fold(std::move(fields));
}

// Reads the variant from the elements after the tag. The elements are
// counted only once the variant's own members have been read.
template <class Fields>
std::expected<ControlEvent, json::Error> read_elements(const json::Record<Fields>& record, json::Value elements)
{
    constexpr std::size_t member_count = 3;
    const std::size_t length = elements.size();
    if (length > member_count) {
        elements.erase(elements.begin() + member_count, elements.end());
    }
    json::ValueSource in(elements);
    Fields fields{};
    if (auto read = record.read_array(in, fields); !read) {
        return std::unexpected(std::move(read.error()));
    }
    if (length > member_count) {
        return std::unexpected(json::invalid_length(length, fmt::format("{} elements in sequence", member_count)));
    }
    return fold(std::move(fields));
}

// How the event's other members came: named in an object, or by position
// after the tag in an array.
enum class Form { members, elements };

std::expected<ControlEvent, json::Error> read_variant_from(std::size_t outcome, json::Value rest, Form form)
{
    if (outcome == 0) {
        return form == Form::members ? read_members(served_record(), std::move(rest))
                                     : read_elements(served_record(), std::move(rest));
    }
    return form == Form::members ? read_members(refused_record(), std::move(rest))
                                 : read_elements(refused_record(), std::move(rest));
}

std::expected<ControlEvent, json::Error> read_tagged_object(json::Source& in)
{
    if (auto begin = in.begin_object(); !begin) {
        return std::unexpected(std::move(begin.error()));
    }
    std::optional<std::size_t> outcome;
    json::Value rest = json::Value::object();
    for (;;) {
        auto key = in.next_key();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        if (!*key) {
            break;
        }
        if (**key == "outcome") {
            if (outcome) {
                return std::unexpected(in.locate(json::duplicate_field("outcome")));
            }
            auto tag = read_outcome(in);
            if (!tag) {
                return std::unexpected(std::move(tag.error()));
            }
            outcome = *tag;
            continue;
        }
        std::string name(**key);
        auto value = in.read_value();
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        rest[name] = std::move(*value);
    }
    if (auto end = in.end_object(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    if (!outcome) {
        return std::unexpected(in.locate(json::missing_field("outcome")));
    }
    return read_variant_from(*outcome, std::move(rest), Form::members);
}

std::expected<ControlEvent, json::Error> read_tagged_array(json::Source& in)
{
    if (auto begin = in.begin_array(); !begin) {
        return std::unexpected(std::move(begin.error()));
    }
    auto first = in.next_element();
    if (!first) {
        return std::unexpected(std::move(first.error()));
    }
    if (!*first) {
        (void)in.end_array();
        return std::unexpected(in.locate(json::missing_field("outcome")));
    }
    auto outcome = read_outcome(in);
    if (!outcome) {
        return std::unexpected(std::move(outcome.error()));
    }
    json::Value rest = json::Value::array();
    for (;;) {
        auto more = in.next_element();
        if (!more) {
            return std::unexpected(std::move(more.error()));
        }
        if (!*more) {
            break;
        }
        auto value = in.read_value();
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        rest.push_back(std::move(*value));
    }
    if (auto end = in.end_array(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return read_variant_from(*outcome, std::move(rest), Form::elements);
}

// The socket must be absolute by this platform's rules: on POSIX, a path
// that begins at the root.
std::expected<std::filesystem::path, json::Error> read_socket(json::Source& in)
{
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

bool ControlEvent::redirected() const
{
    const auto* served = std::get_if<ControlServed>(&outcome);
    return served != nullptr && served->redirected;
}

std::expected<ControlShape, json::Error> read_control_shape(json::Source& in)
{
    return json::read_enum<ControlShape, shape_names>(in);
}

std::expected<ControlEvent, json::Error> read_control_event(json::Source& in)
{
    auto kind = in.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    if (*kind == json::Kind::object) {
        return read_tagged_object(in);
    }
    if (*kind == json::Kind::array) {
        return read_tagged_array(in);
    }
    return std::unexpected(in.invalid_type("internally tagged enum ControlEvent"));
}

std::expected<ControlReport, json::Error> read_control_report(json::Source& in)
{
    using C = ControlReport;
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
