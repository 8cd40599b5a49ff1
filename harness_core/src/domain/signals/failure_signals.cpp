#include "domain/signals/failure_signals.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "json/parse.hpp"
#include "json/writer.hpp"
#include "domain/events/json_members.hpp"
#include "domain/events/json_text.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "domain/signals/failure_reports.hpp"
#include "domain/signals/unicode_text.hpp"
#include "domain/usage/usage_extraction.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::signals {

namespace {

using events::member;
using events::member_equals;
using events::member_path;
using events::string_member;

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
    for (std::string_view phrase : phrases) {
        if (text.find(phrase) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// The scalar that ends right before byte `at`, with the bytes it takes, or
// nullopt at the start. An ill-formed tail reads as U+FFFD of one byte.
std::optional<platform::text::Scalar> scalar_before(std::string_view text, std::size_t at) {
    if (at == 0) {
        return std::nullopt;
    }
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    auto scalar = platform::text::next_scalar(text, start);
    if (start + scalar.length != at) {
        return platform::text::Scalar{U'\uFFFD', 1, false};
    }
    return scalar;
}

// True when a word ends right before byte `at`: a letter or digit of any
// script, with the marks and joining format characters after it, which
// belong to it (the vowel signs that end "की" and "ที่", the ZERO WIDTH
// NON-JOINER that ends "خ\u200c"). U+FFFD is neither.
bool word_ends_at(std::string_view text, std::size_t at) {
    for (auto before = scalar_before(text, at); before; before = scalar_before(text, at)) {
        if (!is_word_extender(before->value)) {
            return is_alphanumeric(before->value);
        }
        at -= before->length;
    }
    return false;
}

// True when a word goes on at byte `at`: a letter or digit of any script,
// after any marks and joining format characters, which join what they
// stand between ("403\u200dक" is one word, as "403क" is).
bool word_goes_on_at(std::string_view text, std::size_t at) {
    while (at < text.size()) {
        auto scalar = platform::text::next_scalar(text, at);
        if (!is_word_extender(scalar.value)) {
            return is_alphanumeric(scalar.value);
        }
        at += scalar.length;
    }
    return false;
}

// True when the bytes `text[at, at + length)` are not glued to a word on
// either side, so they read as a word of their own. Marks and joining
// format characters are stepped over on both sides: they glue to the word
// they stand in, and glue nothing where no letter or digit lies past them.
bool stands_alone(std::string_view text, std::size_t at, std::size_t length) {
    return !word_ends_at(text, at) && !word_goes_on_at(text, at + length);
}

// The text the fixed phrases and status codes are matched in: escapes
// resolved, then lower-cased. Error lines are written JSON, where "状态码：403"
// may come as "\u72b6\u6001\u7801\uff1a403" and a line break as "\n": the
// words beside a code are those the escapes stand for.
std::string matching_text(std::string_view text) {
    return lower_case(platform::json::resolve_escapes(text));
}

// A status code counts only as a word of its own: "14290", "a403" and the
// ids "0b429e1f-…" hold none, while "http 403", "status=429," and
// "error 401:" do. Hexadecimal ids (UUIDs, request ids) fill harness output,
// so a code glued to a letter is far more often a piece of one than a status.
bool contains_status_code(std::string_view text, std::string_view code) {
    for (std::size_t at = text.find(code); at != std::string_view::npos;
         at = text.find(code, at + 1)) {
        if (stands_alone(text, at, code.size())) {
            return true;
        }
    }
    return false;
}

std::optional<FailureKind> classify_lower(std::string_view lower) {
    if (contains_any(lower, {"model not found", "model_not_found", "unknown model",
                             "no such model", "invalid model", "is not a valid model"})) {
        return FailureKind::model_not_found;
    }
    if (contains_any(lower, {"rate limit", "rate-limit", "ratelimit", "too many requests"}) ||
        contains_status_code(lower, "429")) {
        return FailureKind::rate_limit;
    }
    if (contains_any(lower, {"insufficient_quota", "quota", "credit balance", "out of credits",
                             "billing"})) {
        return FailureKind::quota;
    }
    if (contains_any(lower, {"unauthorized", "authentication", "not authenticated",
                             "invalid api key", "missing api key", "no api key", "credentials",
                             "forbidden"}) ||
        contains_status_code(lower, "401") || contains_status_code(lower, "403")) {
        return FailureKind::auth;
    }
    return std::nullopt;
}

// The first `count` words (maximal runs of alphanumeric characters) of `text`.
std::vector<std::string> first_words(std::string_view text, std::size_t count) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t at = 0; at < text.size() && words.size() < count;) {
        auto scalar = platform::text::next_scalar(text, at);
        if (is_alphanumeric(scalar.value)) {
            word.append(text.substr(at, scalar.length));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            word.clear();
        }
        at += scalar.length;
    }
    if (!word.empty() && words.size() < count) {
        words.push_back(std::move(word));
    }
    return words;
}

bool shows_usage_limit(std::string_view lower) {
    constexpr std::string_view marker = "hit your";
    for (std::size_t at = lower.find(marker); at != std::string_view::npos;
         at = lower.find(marker, at + 1)) {
        if (!stands_alone(lower, at, marker.size())) {
            continue;
        }
        std::size_t end = at + marker.size();
        for (const std::string& word : first_words(lower.substr(end), 2)) {
            if (word == "limit") {
                return true;
            }
        }
    }
    return contains_any(lower, {"weekly limit reached", "usage limit reached"});
}

std::optional<FailureKind> usage_limit_lower(HarnessFamily family, std::string_view lower,
                                             bool no_usage) {
    if (family == HarnessFamily::claude_code && no_usage && shows_usage_limit(lower)) {
        return FailureKind::quota;
    }
    return std::nullopt;
}

std::optional<FailureKind> login_lower(HarnessFamily family, std::string_view lower,
                                       bool no_usage) {
    if (family == HarnessFamily::claude_code && no_usage &&
        contains_any(lower, {"not logged in", "please run /login"})) {
        return FailureKind::auth;
    }
    return std::nullopt;
}

bool is_error_line(const Json& value) {
    const Json* is_error = member(value, "is_error");
    const Json* status = member(value, "api_error_status");
    return (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
           member_equals(value, "terminal_reason", "api_error") ||
           (status != nullptr && status->is_number());
}

// True when the line's error type (`api_error_type`, or an `error` word)
// says rate limit, in any spelling: "rate_limit_error", "rate_limit".
bool names_rate_limit(const Json& line) {
    for (std::string_view name : {"api_error_type", "error"}) {
        if (const std::string* type = string_member(line, name)) {
            if (contains_any(lower_case(*type),
                             {"rate_limit", "rate limit", "rate-limit", "ratelimit"})) {
                return true;
            }
        }
    }
    return false;
}

std::optional<FailureKind> error_line_kind(HarnessFamily family, const Json& line) {
    std::string lower = matching_text(platform::json::dump(line));
    bool no_usage = shows_no_usage(line);
    if (auto kind = usage_limit_lower(family, lower, no_usage)) {
        return kind;
    }
    if (auto kind = login_lower(family, lower, no_usage)) {
        return kind;
    }
    const Json* status = member(line, "api_error_status");
    if (no_usage && status != nullptr && status->is_number_unsigned() &&
        status->get<std::uint64_t>() == 429) {
        // A 429 that did no work usually means the account is spent, but a
        // harness that names the error a rate limit has told us otherwise.
        return names_rate_limit(line) ? FailureKind::rate_limit : FailureKind::quota;
    }
    return classify_lower(lower);
}

// The error object a codex line reports, or nullptr when it reports none.
const Json* codex_error_object(const Json& line) {
    if (member_equals(line, "type", "turn.failed")) {
        if (const Json* error = member(line, "error")) {
            return error;
        }
    }
    const Json* params = member(line, "params");
    const std::string* method = string_member(line, "method");
    if (params == nullptr || method == nullptr) {
        return nullptr;
    }
    if (*method == "turn/completed") {
        const Json* turn = member(*params, "turn");
        if (turn != nullptr && member_equals(*turn, "status", "failed")) {
            return member(*turn, "error");
        }
        return nullptr;
    }
    if (*method == "error") {
        const Json* retry = member(*params, "willRetry");
        if (retry != nullptr && retry->is_boolean() && retry->get<bool>()) {
            return nullptr;
        }
        return member(*params, "error");
    }
    return nullptr;
}

// The text an error member tells: the member itself when it is a string,
// else the `message` of the object (or of its `data`, as opencode nests
// it). Null for anything else or a blank text.
const std::string* error_text(const Json* error) {
    if (error == nullptr) {
        return nullptr;
    }
    const std::string* text = nullptr;
    if (error->is_string()) {
        text = &error->get_ref<const std::string&>();
    } else if (!(text = string_member(*error, "message"))) {
        if (const Json* data = member(*error, "data")) {
            text = string_member(*data, "message");
        }
    }
    return text != nullptr && !platform::text::is_blank(*text) ? text : nullptr;
}

// The message one output line reports as an error, or null.
const std::string* error_message_in(const Json& line) {
    if (is_error_line(line)) {
        for (std::string_view name : {"result", "error", "message"}) {
            if (const std::string* text = error_text(member(line, name))) {
                return text;
            }
        }
    }
    if (member_equals(line, "type", "error")) {
        for (std::string_view name : {"message", "error"}) {
            if (const std::string* text = error_text(member(line, name))) {
                return text;
            }
        }
    }
    return error_text(codex_error_object(line));
}

std::optional<FailureKind> codex_error_kind(const Json& error) {
    for (std::string_view name : {"codexErrorInfo", "codex_error_info", "input_error_code"}) {
        if (member_equals(error, name, "server_overloaded") ||
            member_equals(error, name, "serverOverloaded")) {
            return FailureKind::server_overloaded;
        }
    }
    if (const std::string* info = string_member(error, "codexErrorInfo")) {
        if (*info == "usageLimitExceeded") {
            return FailureKind::quota;
        }
        return std::nullopt;
    }
    if (const std::string* message = string_member(error, "message")) {
        if (contains_any(lower_case(*message),
                         {"hit your usage limit", "reached your usage limit",
                          "usage limit reached", "usage limit exceeded"})) {
            return FailureKind::quota;
        }
    }
    return std::nullopt;
}

// The flat error object around the first `"input_error_code"` member, as
// written in the capture, when it names an oversized input.
std::optional<std::string> input_too_large_detail(std::string_view text) {
    std::size_t key = text.find("\"input_error_code\"");
    if (key == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t open = text.rfind('{', key);
    if (open == std::string_view::npos) {
        return std::nullopt;
    }
    std::size_t close = text.find('}', open);
    if (close == std::string_view::npos || close - open + 1 > 512) {
        return std::nullopt;
    }
    std::string_view candidate = text.substr(open, close - open + 1);
    auto value = events::parse_json_text(candidate);
    if (!value || !member_equals(*value, "input_error_code", "input_too_large")) {
        return std::nullopt;
    }
    return std::string(candidate);
}

FailureSignal signal(std::string_view source, FailureKind kind,
                     std::optional<std::string> detail = std::nullopt) {
    return FailureSignal{std::string(source), std::move(detail), kind};
}

}  // namespace

HarnessFamily family_of(std::string_view harness_id) {
    const harness::HarnessDescriptor* descriptor = harness::find_descriptor(harness_id);
    return descriptor ? descriptor->family : HarnessFamily::other;
}

std::optional<FailureKind> classify_text(std::string_view text) {
    return classify_lower(matching_text(text));
}

bool shows_no_usage(const Json& value) {
    return shows_no_usage(value, usage::usage_from_value(value));
}

bool shows_no_usage(const Json& value, const std::optional<usage::ExtractedUsage>& found) {
    if (found) {
        const usage::Usage& u = found->usage;
        for (const auto& count : {u.input_tokens, u.output_tokens, u.cache_read_tokens,
                                  u.cache_write_tokens}) {
            if (count && *count > 0) {
                return false;
            }
        }
        if (u.cost_usd && *u.cost_usd > 0) {
            return false;
        }
    }
    const Json* model_usage = member(value, "modelUsage");
    return !(model_usage != nullptr && model_usage->is_object() && !model_usage->empty());
}

std::optional<FailureKind> usage_limit_hit(HarnessFamily family, std::string_view text,
                                           bool no_usage) {
    if (family != HarnessFamily::claude_code) {
        return std::nullopt;
    }
    return usage_limit_lower(family, matching_text(text), no_usage);
}

std::optional<FailureKind> login_required(HarnessFamily family, std::string_view text,
                                          bool no_usage) {
    if (family != HarnessFamily::claude_code) {
        return std::nullopt;
    }
    return login_lower(family, matching_text(text), no_usage);
}

std::optional<FailureSignal> event_signal_in(HarnessFamily family, const Json& line) {
    if (is_error_line(line)) {
        if (auto kind = error_line_kind(family, line)) {
            return signal("stdout", *kind);
        }
    }
    if (family != HarnessFamily::codex) {
        return std::nullopt;
    }
    if (const Json* error = codex_error_object(line)) {
        if (auto kind = codex_error_kind(*error)) {
            return signal("stdout", *kind);
        }
    }
    return std::nullopt;
}

std::optional<FailureSignal> scan_event_values(HarnessFamily family,
                                               std::span<const Json> values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (auto found = event_signal_in(family, *it)) {
            return found;
        }
        if (completes_turn(*it)) {
            // Every error before it is one the harness got past.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<FailureSignal> scan_events(HarnessFamily family, std::string_view stdout_text) {
    std::vector<Json> values = events::parse_json_lines(stdout_text);
    return scan_event_values(family, values);
}

std::optional<FailureSignal> scan_capture(HarnessFamily family, std::string_view stdout_text,
                                          std::string_view stderr_text) {
    bool no_usage = true;
    for (const Json& value : events::parse_json_lines(stdout_text)) {
        no_usage = no_usage && shows_no_usage(value);
    }
    return scan_capture(family, stdout_text, stderr_text, no_usage);
}

std::optional<FailureSignal> scan_capture(HarnessFamily family, std::string_view stdout_text,
                                          std::string_view stderr_text, bool no_usage) {
    std::string lower_err = matching_text(stderr_text);
    std::string lower_out = matching_text(stdout_text);
    struct Stream {
        std::string_view source;
        std::string_view text;
        std::string_view lower;
    };
    const std::array<Stream, 2> streams{Stream{"stderr", stderr_text, lower_err},
                                        Stream{"stdout", stdout_text, lower_out}};
    for (const Stream& s : streams) {
        if (auto kind = usage_limit_lower(family, s.lower, no_usage)) {
            return signal(s.source, *kind);
        }
    }
    for (const Stream& s : streams) {
        if (auto kind = login_lower(family, s.lower, no_usage)) {
            return signal(s.source, *kind);
        }
    }
    for (const Stream& s : streams) {
        if (contains_any(s.lower, {"not inside a trusted directory"})) {
            return signal(s.source, FailureKind::untrusted_directory);
        }
        if (contains_any(s.lower, {"input_too_large", "input exceeds the maximum length"})) {
            return signal(s.source, FailureKind::input_too_large, input_too_large_detail(s.text));
        }
    }
    for (const Stream& s : streams) {
        if (contains_any(s.lower, {"no conversation found with session id",
                                   "no rollout found for thread id", "session not found",
                                   "no saved session found with title"})) {
            return signal(s.source, FailureKind::session_not_found);
        }
    }
    for (const Stream& s : streams) {
        if (auto kind = classify_lower(s.lower)) {
            return signal(s.source, *kind);
        }
    }
    return std::nullopt;
}

std::optional<FailureSignal> scan_capture(HarnessFamily family, config::OutputFormat format,
                                          std::string_view stdout_text, std::string_view stderr_text) {
    if (format == config::OutputFormat::text) {
        return scan_capture(family, stdout_text, stderr_text);
    }
    bool no_usage = true;
    for (const Json& value : events::parse_json_lines(stdout_text)) {
        no_usage = no_usage && shows_no_usage(value);
    }
    return scan_capture(family, failure_reports(stdout_text).text(), stderr_text, no_usage);
}

bool is_failure_report(const Json& value) {
    return is_error_line(value) || member_equals(value, "type", "error") ||
           member_equals(value, "type", "turn.failed") || codex_error_object(value) != nullptr;
}

bool completes_turn(const Json& value) {
    if (member_equals(value, "type", "turn.completed")) {
        return true;
    }
    if (member_equals(value, "type", "result")) {
        return !is_error_line(value);
    }
    if (member_equals(value, "method", "turn/completed")) {
        const Json* turn = member_path(value, {"params", "turn"});
        return turn == nullptr || !member_equals(*turn, "status", "failed");
    }
    return false;
}

std::optional<std::string> line_showing(HarnessFamily family, FailureKind kind,
                                        std::string_view stdout_text) {
    const FailureReports reports = failure_reports(stdout_text);
    const auto lines = reports.lines();
    for (std::size_t i = lines.size(); i-- > 0;) {
        std::optional<FailureSignal> found;
        bool no_usage = true;
        if (reports.is_report(i)) {
            if (auto value = events::parse_trimmed_json(lines[i])) {
                found = event_signal_in(family, *value);
                no_usage = shows_no_usage(*value);
            }
        }
        if (!found) {
            found = scan_capture(family, lines[i], "", no_usage);
        }
        if (found && found->kind == kind) {
            return lines[i];
        }
    }
    return std::nullopt;
}

std::optional<Deferral> deferred_tool_from_output(std::string_view stdout_text) {
    std::vector<Json> values = events::parse_json_lines(stdout_text);
    return deferred_tool_from_values(values);
}

std::optional<Deferral> deferral_in(const Json& value) {
    if (!value.is_object() || value.empty()) {
        return std::nullopt;
    }
    const Json* deferred = member(value, "deferred_tool_use");
    bool by_reason = member_equals(value, "stop_reason", "tool_deferred") ||
                     member_equals(value, "terminal_reason", "tool_deferred");
    bool by_use = false;
    if (deferred != nullptr && deferred->is_object()) {
        const std::string* result = string_member(value, "result");
        by_use = result == nullptr || result->empty();
    }
    if (!by_reason && !by_use) {
        return std::nullopt;
    }
    Deferral deferral;
    if (deferred != nullptr && deferred->is_object()) {
        const std::string* name = string_member(*deferred, "name");
        if (name != nullptr && !name->empty()) {
            deferral.tool = *name;
        }
    }
    return deferral;
}

std::optional<Deferral> deferred_tool_from_values(std::span<const Json> values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (auto deferral = deferral_in(*it)) {
            return deferral;
        }
    }
    return std::nullopt;
}

std::optional<std::string> last_error_message(std::span<const Json> values) {
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        if (const std::string* text = error_message_in(*it)) {
            return std::string(platform::text::trim_white_space(*text));
        }
    }
    return std::nullopt;
}

bool is_reported_error(std::span<const Json> values, std::string_view text) {
    const std::string_view said = platform::text::trim_white_space(text);
    if (said.empty()) {
        return false;
    }
    return std::any_of(values.begin(), values.end(), [said](const Json& value) {
        const std::string* error = error_message_in(value);
        return error != nullptr && platform::text::trim_white_space(*error) == said;
    });
}

std::optional<std::string> last_error_message(std::string_view stdout_text) {
    const std::vector<Json> values = events::parse_json_lines(stdout_text);
    return last_error_message(values);
}

}  // namespace tavrin_core::domain::signals
