/*
 * Reads, writes and judges the run lines of a session log. A table of members drives reading,
 * while writing goes member by member in a fixed order, so a new member has to be added to both.
 * Neither applies the schema's rules: a record that was read may still be inconsistent until
 * `is_valid_v1` accepts it. That check adds version and identity to `run_features_fit_version`,
 * which ties each feature to the minor that allows it and ends with the timing shape.
 */
#include "domain/history/history_run_record.hpp"
#include "domain/history/line_members.hpp"

#include <array>
#include <string_view>

#include "json/writer.hpp"
#include "domain/history/bounded_text.hpp"
#include "domain/history/harness_id_matches.hpp"
#include "domain/history/schema_version.hpp"
#include "json/enumeration.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace tavrin_core::domain::history {

namespace {

using events::Status;
using signals::FailureKind;

// Absent: null, or nothing when `omit` says the member is left out.
void optional_text(std::string& out, std::string_view name, const std::optional<std::string>& value, bool omit)
{
    if (!value) {
        if (!omit) {
            member_name(out, name);
            out += "null";
        }
        return;
    }
    text_member(out, name, *value);
}

// The count goes out as bare digits without quotes, matching the integer reader these members use.
void optional_millis(std::string& out, std::string_view name, const std::optional<usage::Millis>& value, bool omit)
{
    if (!value) {
        if (!omit) {
            member_name(out, name);
            out += "null";
        }
        return;
    }
    member_name(out, name);
    out += usage::to_decimal(*value);
}

// Names for the last argument of the two writers above, so that each call in `serialize_members`
// shows what becomes of an absent value.
constexpr bool omit = true;
constexpr bool as_null = false;

using platform::json::member;
using platform::json::Presence;
using platform::json::read_optional;
using platform::json::read_string;
using R = HistoryRunRecord;


// The table is built on the first call and shared by later ones; C++ makes the initialization of a
// local static thread-safe. Each entry ties a JSON name to a field and its reader, and the
// presence says what a missing member means. `labels` is the one defaulted member: it may be
// missing, yet its reader is not wrapped in `read_optional` as those of the optional members are.
const platform::json::Record<R>& run_record_reader()
{
    static const platform::json::Record<R> reader(
        "HistoryRunRecord",
        {
            member<&R::schema_version, read_string>("schema_version", Presence::required),
            member<&R::history_id, &RunId::read>("history_id", Presence::required),
            member<&R::session, read_string>("session", Presence::required),
            member<&R::name, read_string>("name", Presence::required),
            member<&R::labels, read_history_labels>("labels", Presence::defaulted),
            member<&R::project, read_string>("project", Presence::required),
            member<&R::timestamp, read_string>("timestamp", Presence::required),
            member<&R::harness, read_string>("harness", Presence::required),
            member<&R::variant, read_optional<read_string>>("variant", Presence::optional),
            member<&R::harness_id, read_optional<read_string>>("harness_id", Presence::optional),
            member<&R::model, read_optional<read_string>>("model", Presence::optional),
            member<&R::observed_model, read_optional<read_string>>("observed_model", Presence::optional),
            member<&R::prompt, read_string>("prompt", Presence::required),
            member<&R::permission_mode, config::read_permission_mode>("permission_mode", Presence::required),
            member<&R::status, events::read_status>("status", Presence::required),
            member<&R::exit_code, read_optional<platform::json::read_i32>>("exit_code", Presence::optional),
            member<&R::duration_ms, read_optional<platform::json::read_u128>>("duration_ms", Presence::optional),
            member<&R::started_at, read_optional<read_string>>("started_at", Presence::optional),
            member<&R::finished_at, read_optional<read_string>>("finished_at", Presence::optional),
            member<&R::model_ms, read_optional<platform::json::read_u128>>("model_ms", Presence::optional),
            member<&R::tool_ms, read_optional<platform::json::read_u128>>("tool_ms", Presence::optional),
            member<&R::time_to_first_token_ms, read_optional<platform::json::read_u128>>("time_to_first_token_ms",
                                                                                         Presence::optional),
            member<&R::observed_tool_ms, read_optional<platform::json::read_u128>>("observed_tool_ms",
                                                                                   Presence::optional),
            member<&R::text, read_optional<read_string>>("text", Presence::optional),
            member<&R::text_source, read_optional<read_string>>("text_source", Presence::optional),
            member<&R::usage, &usage::Usage::read>("usage", Presence::required),
            member<&R::session_id, read_optional<read_string>>("session_id", Presence::optional),
            member<&R::failure_kind, read_optional<signals::read_failure_kind>>("failure_kind", Presence::optional),
            member<&R::work, read_optional<read_run_work>>("work", Presence::optional),
            member<&R::error, read_optional<read_bounded_text>>("error", Presence::optional),
        });
    return reader;
}

// The lowest minor at which a failure kind may be recorded.
unsigned failure_kind_minor(FailureKind kind)
{
    // A kind without a case falls to 0 and is accepted at every minor, so one that needs a later
    // minor must be listed here. For example, `session_not_found` is refused in a "1.4" record and
    // accepted in a "1.5" one.
    switch (kind) {
    case FailureKind::session_not_found:
        return 5;
    case FailureKind::untrusted_directory:
    case FailureKind::input_too_large:
        return 6;
    case FailureKind::model_mismatch:
        return 8;
    case FailureKind::server_overloaded:
        return 9;
    default:
        return 0;
    }
}

bool is_one_of(Status status, std::initializer_list<Status> statuses)
{
    for (Status s : statuses) {
        if (s == status) {
            return true;
        }
    }
    return false;
}

// Sorts the record into one of four shapes: observed, untimed, partial or measured. Each test
// relies on the earlier ones having returned, so their order matters. A mixture that fits no shape
// is refused.
bool timing_shape_fits(const HistoryRunRecord& r, unsigned minor)
{
    const bool started = r.started_at.has_value();
    const bool finished = r.finished_at.has_value();
    const bool model = r.model_ms.has_value();
    const bool tool = r.tool_ms.has_value();
    const bool first_token = r.time_to_first_token_ms.has_value();
    const bool observed = r.observed_tool_ms.has_value();

    // An observed tool time stands beside the total duration only; together with a start, a finish
    // or another measured time it is refused.
    if (observed) {
        return minor >= 2 && r.duration_ms && !started && !finished && !model && !tool && !first_token;
    }
    if (!started) {
        // Only the shape without any timing is left.
        return !finished && !model && !tool && !first_token;
    }
    // Only the first token time may accompany the start here, and it may not exceed the duration:
    // with a duration of 500, 500 passes and 501 does not. A clean run cannot be partial.
    if (!finished && !model && !tool) {
        // Partial: the launch started but nothing was measured.
        const bool clean_run = is_one_of(r.status, {Status::ok, Status::planned}) && !r.failure_kind;
        return !clean_run && minor >= 3 && !r.started_at->empty() && r.duration_ms &&
               (!first_token || *r.time_to_first_token_ms <= *r.duration_ms);
    }
    if (model && tool) {
        // Measured by the harness's turn markers.
        if (r.started_at->empty() || !r.duration_ms) {
            return false;
        }
        // Model and tool time must fit within the duration: 700 and 300 fit 1000, but 700 and 301
        // do not. The addition saturates because a sum that wrapped around would come out small
        // and pass.
        if (usage::saturating_add(*r.model_ms, *r.tool_ms) > *r.duration_ms) {
            return false;
        }
        // A run that ended as `ok` or `nonzero` must have its finish time; with another status,
        // such as `timeout`, it may be missing.
        return finished || !is_one_of(r.status, {Status::ok, Status::nonzero});
    }
    // Reached when there is a start with just one of the model and tool times, or with a finish
    // and neither of them.
    return false;
}

}  // namespace

std::expected<RunWork, platform::json::Error> read_run_work(platform::json::Source& in)
{
    // The position of a word is the index tested below, so the order here and the mapping in the
    // return must change together.
    static constexpr std::array<std::string_view, 2> words = {"done", "none"};
    auto index = platform::json::read_variant(in, words);
    if (!index) {
        return std::unexpected(std::move(index.error()));
    }
    return *index == 0 ? RunWork::done : RunWork::none;
}

// The caller supplies the braces and can append further members after these, since the first one
// has no leading comma and the last leaves none behind.
void HistoryRunRecord::serialize_members(std::string& out) const
{
    out += "\"schema_version\":";
    platform::json::append_string(out, schema_version);
    text_member(out, "history_id", history_id.fmt());
    text_member(out, "session", session);
    text_member(out, "name", name);
    // Empty labels are left out, which the reader accepts because the member is defaulted.
    if (!labels.empty()) {
        member_name(out, "labels");
        write_history_labels(labels, out);
    }
    text_member(out, "project", project);
    text_member(out, "timestamp", timestamp);
    text_member(out, "harness", harness);
    optional_text(out, "variant", variant, omit);
    optional_text(out, "harness_id", harness_id, omit);
    optional_text(out, "model", model, as_null);
    optional_text(out, "observed_model", observed_model, omit);
    text_member(out, "prompt", prompt);
    text_member(out, "permission_mode", config::permission_mode_name(permission_mode));
    text_member(out, "status", events::word(status));
    member_name(out, "exit_code");
    out += exit_code ? std::to_string(*exit_code) : "null";
    optional_millis(out, "duration_ms", duration_ms, as_null);
    // Leaving out and writing null are chosen member by member: a run without timing has no
    // `started_at` in its line but does have `"finished_at":null`. Both read back as absent.
    optional_text(out, "started_at", started_at, omit);
    optional_text(out, "finished_at", finished_at, as_null);
    optional_millis(out, "model_ms", model_ms, omit);
    optional_millis(out, "tool_ms", tool_ms, omit);
    optional_millis(out, "time_to_first_token_ms", time_to_first_token_ms, omit);
    optional_millis(out, "observed_tool_ms", observed_tool_ms, omit);
    optional_text(out, "text", text, as_null);
    optional_text(out, "text_source", text_source, as_null);
    member_name(out, "usage");
    usage.serialize(out);
    optional_text(out, "session_id", session_id, as_null);
    member_name(out, "failure_kind");
    if (failure_kind) {
        platform::json::append_string(out, signals::word(*failure_kind));
    } else {
        out += "null";
    }
    if (work) {
        text_member(out, "work", word(*work));
    }
    optional_text(out, "error", error, omit);
}

std::expected<HistoryRunRecord, platform::json::Error> HistoryRunRecord::read(platform::json::Source& in)
{
    return run_record_reader().read(in);
}

bool run_features_fit_version(const HistoryRunRecord& r)
{
    // A version that yields no minor fails at once, since each rule below compares against it.
    const auto minor_or_none = schema_minor(r.schema_version);
    if (!minor_or_none) {
        return false;
    }
    const unsigned minor = *minor_or_none;
    if (r.status == Status::cancelled && minor < 4) {
        return false;
    }
    if (r.failure_kind && minor < failure_kind_minor(*r.failure_kind)) {
        return false;
    }
    // Error text needs minor 3 and a status that did not succeed. The exception is the failure
    // kind `tool_deferred`, which permits it under any status; an absent kind compares unequal and
    // so gives no exemption.
    if (r.error) {
        const bool failed_status =
            is_one_of(r.status, {Status::nonzero, Status::timeout, Status::cancelled, Status::spawn_error,
                                 Status::skipped});
        if (minor < 3 || (!failed_status && r.failure_kind != FailureKind::tool_deferred)) {
            return false;
        }
    }
    // `skipped` and `spawn_error` may carry an error but not `work`, so this list of statuses is
    // shorter than the one above.
    if (r.work && (minor < 7 || !is_one_of(r.status, {Status::nonzero, Status::timeout, Status::cancelled}))) {
        return false;
    }
    if (r.observed_model && minor < 8) {
        return false;
    }
    return timing_shape_fits(r, minor);
}

bool HistoryRunRecord::is_valid_v1() const
{
    if (!schema_minor(schema_version)) {
        return false;
    }
    // The optional strings are turned into optional views by hand, as an optional string does not
    // offer its text as a view. The views point into this record and are used only during the
    // call.
    if (!harness_id_matches(harness, variant ? std::optional<std::string_view>(*variant) : std::nullopt,
                            harness_id ? std::optional<std::string_view>(*harness_id) : std::nullopt)) {
        return false;
    }
    return run_features_fit_version(*this);
}

}  // namespace tavrin_core::domain::history
