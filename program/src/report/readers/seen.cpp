/*
 * Reads one observation in two stages. The tag is found first while the remaining members or
 * elements are held back as a parsed value; the tag then picks a record table, and `read_held`
 * runs that table over the held value and wraps the filled struct in the variant. A tag without a
 * table becomes SeenOther, so a journal with newer kinds of observation can still be read. The
 * entry points for a parsed value and for text both lead to `read_seen`, and the text one also
 * checks that nothing follows the value.
 */
#include "report/readers/seen.hpp"

#include "json/messages.hpp"
#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "json/tagged.hpp"
#include "json/text_source.hpp"
#include "json/value_source.hpp"
#include "report/readers/held_content.hpp"
#include "report/readers/own_record_text.hpp"
#include "report/readers/record_enumerations.hpp"
#include "report/readers/reply_value_readers.hpp"

namespace quorvel::report {

namespace json = platform::json;
using json::member;
using json::Presence;
using tavrin_core::domain::events::ActionEvent;

namespace {

constexpr Presence required = Presence::required;
constexpr Presence defaulted = Presence::defaulted;

constexpr auto text = json::read_string;
constexpr auto opt_text = json::read_optional<json::read_string>;

// Completes the refusal "invalid type: …, expected …" when the value is neither an object nor an
// array and so has no place for a tag.
constexpr std::string_view expected_seen = "internally tagged enum Seen";

const json::Record<SeenTurnOpened>& turn_opened_record()
{
    using S = SeenTurnOpened;
    // The first text names the variant when the value has the wrong type, the second when an array
    // is too short. The count in the second is written by hand and has to follow the table. As an
    // example, ["turn_opened", 3, {"user": {}}, "go"] is held as its last three elements and gives
    // turn 3, role user and instruction "go"; the empty object passes because the role uses the
    // content reader.
    static const json::Record<S> record(
        "struct variant Seen::TurnOpened", "struct variant Seen::TurnOpened with 3 elements",
        {
            member<&S::turn, json::read_usize>("turn", required),
            member<&S::role, read_role_content>("role", required),
            member<&S::instruction, text>("instruction", required),
        });
    return record;
}

const json::Record<SeenAction>& action_record()
{
    using S = SeenAction;
    // The event's format belongs to ActionEvent, whose own reader is run on the member; this table
    // only requires that it be there.
    static const json::Record<S> record("struct variant Seen::Action", "struct variant Seen::Action with 1 element",
                                        {
                                            member<&S::event, &ActionEvent::read>("event", required),
                                        });
    return record;
}

const json::Record<SeenMessage>& message_record()
{
    using S = SeenMessage;
    static const json::Record<S> record("struct variant Seen::Message", "struct variant Seen::Message with 2 elements",
                                        {
                                            member<&S::role, read_role_content>("role", required),
                                            member<&S::text, text>("text", required),
                                        });
    return record;
}

const json::Record<SeenTurnClosed>& turn_closed_record()
{
    using S = SeenTurnClosed;
    // `harness` and `model` stand last so that an array may end after `finished_at`, although the
    // length message speaks of 5 elements.
    static const json::Record<S> record(
        "struct variant Seen::TurnClosed", "struct variant Seen::TurnClosed with 5 elements",
        {
            member<&S::role, read_role_content>("role", required),
            member<&S::started_at, text>("started_at", required),
            member<&S::finished_at, text>("finished_at", required),
            member<&S::harness, opt_text>("harness", defaulted),
            member<&S::model, opt_text>("model", defaulted),
        });
    return record;
}

const json::Record<SeenTurnFailed>& turn_failed_record()
{
    using S = SeenTurnFailed;
    // There is no `role` here, so in the array form the instants come one place earlier than in a
    // closed turn. The three required members are all text, and a changed order would not be
    // refused.
    static const json::Record<S> record(
        "struct variant Seen::TurnFailed", "struct variant Seen::TurnFailed with 5 elements",
        {
            member<&S::started_at, text>("started_at", required),
            member<&S::finished_at, text>("finished_at", required),
            member<&S::error, text>("error", required),
            member<&S::harness, opt_text>("harness", defaulted),
            member<&S::model, opt_text>("model", defaulted),
        });
    return record;
}

const json::Record<SeenJudgeDecided>& judge_decided_record()
{
    using S = SeenJudgeDecided;
    // `decision` is limited to the known words, with the content reader because the members were
    // held back; `kind` accepts whatever text stands there.
    static const json::Record<S> record(
        "struct variant Seen::JudgeDecided", "struct variant Seen::JudgeDecided with 5 elements",
        {
            member<&S::judge, text>("judge", required),
            member<&S::kind, text>("kind", required),
            member<&S::decision, read_decision_content>("decision", required),
            member<&S::reason, text>("reason", required),
            member<&S::run_id, opt_text>("run_id", defaulted),
        });
    return record;
}

const json::Record<SeenJudgeTool>& judge_tool_record()
{
    using S = SeenJudgeTool;
    // Uses the same tool event reader as the report, so an event has one format in both places.
    static const json::Record<S> record("struct variant Seen::JudgeTool",
                                        "struct variant Seen::JudgeTool with 2 elements",
                                        {
                                            member<&S::judge, text>("judge", required),
                                            member<&S::event, read_tool_event>("event", required),
                                        });
    return record;
}

// `Other` carries nothing: held members are dropped unread, but an array
// may hold nothing after its tag.
std::expected<Seen, json::Error> read_other(const json::Value& content)
{
    // ["tool"] leaves an empty array and passes; ["tool", 1, 2] leaves two elements and is refused
    // with length 2. An object such as {"type": "tool", "x": 1} passes whatever else it holds.
    if (content.is_array() && !content.empty()) {
        return std::unexpected(json::invalid_length(content.size(), "0 elements in sequence"));
    }
    return SeenOther{};
}

}  // namespace

std::expected<Seen, json::Error> read_seen(json::Source& in)
{
    // The tag may come last in an object, so the other members cannot be read into a struct until
    // the whole value has been gone through.
    auto tagged = json::read_tagged(in, "type", expected_seen);
    if (!tagged) {
        return std::unexpected(std::move(tagged.error()));
    }
    // Compared byte for byte: any other tag, a differently cased one
    // included, is an observation this reader does not show.
    const std::string& tag = tagged->tag;
    // A reference, so that the branch taken can move the held value out. Each branch returns at
    // once, and the moved value is not looked at again.
    json::Value& content = tagged->content;
    if (tag == "turn_opened") {
        // The table's field type selects the alternative of Seen, which works because each variant
        // has a struct of its own.
        return read_held<Seen>(turn_opened_record(), std::move(content));
    }
    if (tag == "action") {
        return read_held<Seen>(action_record(), std::move(content));
    }
    if (tag == "message") {
        return read_held<Seen>(message_record(), std::move(content));
    }
    if (tag == "turn_closed") {
        return read_held<Seen>(turn_closed_record(), std::move(content));
    }
    if (tag == "turn_failed") {
        return read_held<Seen>(turn_failed_record(), std::move(content));
    }
    if (tag == "judge_decided") {
        return read_held<Seen>(judge_decided_record(), std::move(content));
    }
    if (tag == "judge_tool") {
        return read_held<Seen>(judge_tool_record(), std::move(content));
    }
    return read_other(content);
}

std::expected<Seen, json::Error> seen_from_value(json::Value value)
{
    return json::from_value(std::move(value), read_seen);
}

std::expected<Seen, json::Error> seen_from_text(std::string_view text)
{
    // Uses the raised limit, as `parse_own_record` does, because a judge's tool event can carry an
    // `input` already nested up to the ordinary limit.
    json::TextSource in(text, own_record_depth_limit);
    auto seen = read_seen(in);
    if (!seen) {
        return seen;
    }
    // Reading stops at the end of the first value, so {"type": "x"} {} succeeds above and is
    // refused only here. A failure in the observation itself has already been returned by then and
    // takes precedence.
    if (auto end = in.finish(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return seen;
}

}  // namespace quorvel::report
