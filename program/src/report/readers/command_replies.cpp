/*
 * Parses the JSON replies of commands, a judge's verdict line and the watch document into their
 * structs. Each struct has a table that ties JSON names to fields, to a reader for the value and
 * to whether the member is required. A `deserialize` call hands its text and its table to
 * `read_whole`, which does the reading and turns a refusal into a `ReplyError`. The tables are the
 * only shared state and are constant once built.
 */
#include "report/readers/command_replies.hpp"

#include "json/text_source.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"
#include "report/readers/reply_value_readers.hpp"

namespace quorvel::report {
namespace {

namespace json = platform::json;
using json::Presence;
using json::member;
using json::read_optional;

// Every member but the required ones may be left off, in the object and in
// the array form: the array may end early.
constexpr Presence required = Presence::required;
// A defaulted member that is left off comes out as false, empty or none.
constexpr Presence defaulted = Presence::defaulted;

const json::Record<UserPayload>& user_record()
{
    // Built on the first call and shared afterwards; initialization of a local static is
    // thread-safe, and the returned reference stays valid. The order of the members is also their
    // order in the array form: `["hi", true]` gives message "hi" and stop true, with usage left
    // off.
    static const json::Record<UserPayload> record(
        "UserPayload",
        {
            member<&UserPayload::message, json::read_string>("message", required),
            member<&UserPayload::stop, json::read_bool>("stop", defaulted),
            member<&UserPayload::usage, read_optional<read_usage>>("usage", defaulted),
        });
    return record;
}

const json::Record<RespondPayload>& respond_record()
{
    // The events list is wrapped in `read_optional`, so leaving it off gives none while `[]` gives
    // an empty list.
    static const json::Record<RespondPayload> record(
        "RespondPayload",
        {
            member<&RespondPayload::message, json::read_string>("message", required),
            member<&RespondPayload::done, json::read_bool>("done", defaulted),
            member<&RespondPayload::usage, read_optional<read_usage>>("usage", defaulted),
            member<&RespondPayload::events, read_optional<json::read_list<read_tool_event>>>("events",
                                                                                            defaulted),
        });
    return record;
}

const json::Record<SupervisorPayload>& supervisor_record()
{
    // A missing message is none and stays distinct from an empty one, whereas a missing reason is
    // simply the empty string.
    static const json::Record<SupervisorPayload> record(
        "SupervisorPayload",
        {
            member<&SupervisorPayload::completion, json::read_bool>("completion", required),
            member<&SupervisorPayload::message, read_optional<json::read_string>>("message", defaulted),
            member<&SupervisorPayload::reason, json::read_string>("reason", defaulted),
            member<&SupervisorPayload::usage, read_optional<read_usage>>("usage", defaulted),
        });
    return record;
}

const json::Record<JudgePayload>& judge_record()
{
    // The value is required, so a judgement without one is refused and does not pass as false.
    static const json::Record<JudgePayload> record(
        "JudgePayload",
        {
            member<&JudgePayload::value, read_judge_value>("value", required),
            member<&JudgePayload::reason, json::read_string>("reason", defaulted),
            member<&JudgePayload::usage, read_optional<read_usage>>("usage", defaulted),
        });
    return record;
}

const json::Record<AssessmentPayload>& assessment_record()
{
    static const json::Record<AssessmentPayload> record(
        "AssessmentPayload",
        {
            member<&AssessmentPayload::text, json::read_string>("text", required),
            member<&AssessmentPayload::usage, read_optional<read_usage>>("usage", defaulted),
        });
    return record;
}

const json::Record<VerdictLine>& verdict_line_record()
{
    // `read_any` accepts whatever JSON value stands here, so a string such as "yes" gets through;
    // `JudgePayload` uses `read_judge_value` for its value instead.
    static const json::Record<VerdictLine> record(
        "VerdictLine",
        {
            member<&VerdictLine::value, json::read_any>("value", required),
            member<&VerdictLine::reason, json::read_string>("reason", defaulted),
        });
    return record;
}

const json::Record<Current>& current_record()
{
    // Both names are required: a document that holds just the session is refused.
    static const json::Record<Current> record(
        "Current",
        {
            member<&Current::session, json::read_string>("session", required),
            member<&Current::queue, json::read_string>("queue", required),
        });
    return record;
}

// Succeeds when the text holds one record and nothing more. The first refusal ends the reading,
// and its text becomes the message.
template <class R>
std::expected<R, ReplyError> read_whole(std::string_view text, const json::Record<R>& record)
{
    json::TextSource in(text);
    auto read = record.read(in);
    if (!read) {
        return std::unexpected(ReplyError{read.error().text()});
    }
    // The record reader stops after its own value, so this step is what refuses leftover text, as
    // in `{"text":"a"} x`.
    if (auto end = in.finish(); !end) {
        return std::unexpected(ReplyError{end.error().text()});
    }
    return std::move(*read);
}

}  // namespace

std::expected<UserPayload, ReplyError> UserPayload::deserialize(std::string_view text)
{
    return read_whole(text, user_record());
}

std::expected<RespondPayload, ReplyError> RespondPayload::deserialize(std::string_view text)
{
    return read_whole(text, respond_record());
}

std::expected<SupervisorPayload, ReplyError> SupervisorPayload::deserialize(std::string_view text)
{
    return read_whole(text, supervisor_record());
}

std::expected<JudgePayload, ReplyError> JudgePayload::deserialize(std::string_view text)
{
    return read_whole(text, judge_record());
}

std::expected<AssessmentPayload, ReplyError> AssessmentPayload::deserialize(std::string_view text)
{
    return read_whole(text, assessment_record());
}

std::expected<VerdictLine, ReplyError> VerdictLine::deserialize(std::string_view text)
{
    return read_whole(text, verdict_line_record());
}

std::expected<Current, ReplyError> Current::deserialize(std::string_view bytes)
{
    return read_whole(bytes, current_record());
}

}  // namespace quorvel::report
