/*
 * Recognises which harness format one output line has and turns it into partial records under that
 * format's label. shape_of tries the formats in a fixed order and the first match wins; the
 * readers are templates, so one body serves both a borrowed line, which is copied from, and a
 * handed-over line, which is moved from. The status and item type helpers at the end hold the word
 * lists that the readers share. Since moving empties members of the line, whatever a decision
 * depends on must be read before it is taken.
 */
#include "domain/events/line_shapes.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/writer.hpp"
#include "domain/events/json_members.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::events {

namespace {

// The readers below take the line as `const Json` when it is the caller's
// to keep, and as `Json` when the caller hands it over: then the texts and
// values a record keeps are moved out of the line instead of copied. Each
// member is taken at most once, after every read of it.
template <class J>
using StringOf = std::conditional_t<std::is_const_v<J>, const std::string, std::string>;

// The cast only restores what `J` already says: for a borrowed line `J` is const and the result
// stays const, and for a handed-over line the value itself is mutable.
template <class J>
J* find(J& value, std::string_view name) {
    return const_cast<J*>(member(value, name));
}

template <class J>
J* find_path(J& value, std::initializer_list<std::string_view> names) {
    return const_cast<J*>(member_path(value, names));
}

template <class J>
StringOf<J>* find_string(J& value, std::string_view name) {
    return const_cast<StringOf<J>*>(string_member(value, name));
}

// The constness of `T` alone picks copy or move, so callers read the same in both cases. After a
// move the source still exists but no longer holds its content, so it must not be read again.
template <class T>
T take(T& value) {
    if constexpr (std::is_const_v<T>) {
        return value;
    } else {
        return std::move(value);
    }
}

// Only a null pointer gives nullopt. A member that is present as JSON null gives an optional
// holding that null, so an "input": null counts as a present input.
template <class T>
std::optional<std::remove_const_t<T>> optional_take(T* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return take(*value);
}

// Blank text counts as missing, but text that passes is returned untrimmed.
template <class J>
StringOf<J>* non_blank_string_member(J& value, std::string_view name) {
    StringOf<J>* text = find_string(value, name);
    if (text == nullptr || platform::text::is_blank(*text)) {
        return nullptr;
    }
    return text;
}

// The texts, one a line.
std::string joined(const std::vector<std::string_view>& texts) {
    return fmt::to_string(fmt::join(texts, "\n"));
}

// {"command": …} with "exit_code" added for a finished call whose exit code
// is a signed 64-bit integer.
Json command_input(Json command, const Json* exit_code, bool finished) {
    // Command "ls" with exit code 0 gives {"command":"ls","exit_code":0} once finished, and
    // {"command":"ls"} before that or when the code is, say, 1.5.
    Json input = Json::object();
    input["command"] = std::move(command);
    if (finished && exit_code != nullptr && is_i64(*exit_code)) {
        input["exit_code"] = *exit_code;
    }
    return input;
}

PartialEvent text_record(std::string_view kind, std::string text) {
    return PartialEvent{.kind = kind, .output = std::move(text)};
}

// The opencode tool part of a line (`part`.`type` is "tool").
template <class J>
PartialEvent opencode_part(J& part) {
    // A state that is not an object is handled as no state at all: the record then keeps only its
    // name and call id.
    J* state = find(part, "state");
    if (state != nullptr && !state->is_object()) {
        state = nullptr;
    }
    PartialEvent record{.kind = "tool_call", .name = optional_take(find_string(part, "tool"))};
    // The presence of `callID` decides, not its kind: when it is there but not a string, `id` is
    // not tried and the record stays without a call id.
    if (J* call_id = find(part, "callID")) {
        if (call_id->is_string()) {
            record.tool_call_id = take(call_id->template get_ref<StringOf<J>&>());
        }
    } else {
        record.tool_call_id = optional_take(find_string(part, "id"));
    }
    if (state != nullptr) {
        record.input = optional_take(find(*state, "input"));
        record.output = optional_take(find_string(*state, "output"));
        // A failed part is printed once, already finished, with its text
        // under `error` and no `output`: without it the event would show
        // nothing of why the call failed.
        if (!record.output && is_failed_part_state(*state)) {
            record.output = optional_take(find_string(*state, "error"));
        }
        // Only "pending" and "running" keep the call open. Any other word, and a missing status
        // too, counts as finished, so a state with an unknown word does not wait for an end that
        // may not come.
        const std::string* status = string_member(*state, "status");
        record.finished = !(status != nullptr && (*status == "pending" || *status == "running"));
    }
    return record;
}

// Reads a completed call whose tool is named by a key of the `tool_call` object instead of by a
// value. Returns nullopt before taking anything when the line does not fit, so that the next
// format can still read it.
template <class J>
std::optional<PartialEvent> cursor_tool_call(J& line) {
    if (!member_equals(line, "type", "tool_call") || !member_equals(line, "subtype", "completed")) {
        return std::nullopt;
    }
    J* tool_call = find(line, "tool_call");
    if (tool_call == nullptr || !tool_call->is_object()) {
        return std::nullopt;
    }
    constexpr std::string_view suffix = "ToolCall";
    // The first key with the suffix and an object value wins, and other keys are skipped. The name
    // is the key without the suffix: "readToolCall" gives "read".
    for (auto& [key, call] : tool_call->items()) {
        if (key.size() < suffix.size() || !key.ends_with(suffix) || !call.is_object()) {
            continue;
        }
        PartialEvent record{.kind = "tool_call",
                            .name = key.substr(0, key.size() - suffix.size()),
                            .input = optional_take(find(call, "args")),
                            .output = optional_take([&]() -> StringOf<J>* {
                                // Output comes only from a successful result; when
                                // `result`.`success` or its `stdout` is missing, the record has
                                // none.
                                J* success = find_path(call, {"result", "success"});
                                return success ? find_string(*success, "stdout") : nullptr;
                            }())};
        // The id inside `tool_call` is used only when the line has no `call_id` at all; a
        // `call_id` of another kind leaves the record without an id.
        J* id = find(line, "call_id");
        if (id == nullptr) {
            id = find(*tool_call, "toolCallId");
        }
        if (id != nullptr && id->is_string()) {
            record.tool_call_id = take(id->template get_ref<StringOf<J>&>());
        }
        return record;
    }
    return std::nullopt;
}

// Builds the record for one of the types that is_tool_item_type accepts. `type` is a view of the
// item's own text, so the item's `type` member must not be taken here, or the comparisons below
// would read a moved-from string.
template <class J>
PartialEvent codex_tool_item(J& item, std::string_view type, bool finished) {
    PartialEvent record{.kind = "tool_call", .finished = finished};
    // The status reads `status`, `error`, `type` and the exit code, none of
    // which a record takes.
    if (finished) {
        record.status = item_status(item);
    }
    record.tool_call_id = optional_take(find_string(item, "id"));
    if (type == "web_search" || type == "file_change") {
        // The value is wrapped under its own key so that the input is an object: a query "x" gives
        // {"query":"x"}. Without the key the input stays absent.
        std::string_view key = type == "web_search" ? "query" : "changes";
        record.name = std::string(type);
        if (J* value = find(item, key)) {
            Json input = Json::object();
            input[std::string(key)] = take(*value);
            record.input = std::move(input);
        }
    } else if (type == "mcp_tool_call") {
        StringOf<J>* tool = find_string(item, "tool");
        record.name = tool ? take(*tool) : "mcp_tool_call";
        record.input = optional_take(find(item, "arguments"));
        J* error = find(item, "error");
        // An error message wins over a result. An `error` that is null or has no string message
        // yields no message here, and the result is used instead.
        StringOf<J>* message = error ? find_string(*error, "message") : nullptr;
        if (message != nullptr) {
            record.output = take(*message);
        } else if (const Json* result = member(item, "result")) {
            record.output = platform::json::dump(*result);
        }
    } else if (type == "collab_tool_call") {
        StringOf<J>* tool = find_string(item, "tool");
        record.name = tool ? take(*tool) : "collab_tool_call";
        Json input = Json::object();
        // Copies only these three members, in the order in which the item has them. The input is
        // set even when none is there, as an empty object.
        for (auto& [key, value] : item.items()) {
            if (key == "prompt" || key == "sender_thread_id" || key == "receiver_thread_ids") {
                input[key] = take(value);
            }
        }
        record.input = std::move(input);
    } else {  // command_execution
        record.name = "command_execution";
        // The command may be any JSON value here. Without one there is no input, and the exit code
        // then shows only through the status.
        if (J* command = find(item, "command")) {
            record.input = command_input(take(*command), member(item, "exit_code"), finished);
        }
        record.output = optional_take(find_string(item, "aggregated_output"));
    }
    return record;
}

// Reads an item line of the started, updated or completed kind. Tool items give a record at each
// stage, which the tracker pairs by id; text items give one only at the end.
template <class J>
std::optional<LineShape> codex_item(J& line) {
    const std::string* line_type = string_member(line, "type");
    if (line_type == nullptr ||
        (*line_type != "item.started" && *line_type != "item.updated" &&
         *line_type != "item.completed")) {
        return std::nullopt;
    }
    J* item = find(line, "item");
    if (item == nullptr || !item->is_object() || item->empty()) {
        return std::nullopt;
    }
    const std::string* item_type = string_member(*item, "type");
    if (item_type == nullptr) {
        return std::nullopt;
    }
    bool finished = *line_type == "item.completed";
    if (auto kind = text_item_kind(*item_type)) {
        StringOf<J>* text = non_blank_string_member(*item, "text");
        // An unfinished or blank text item makes the line unrecognised, not an empty shape, so it
        // does not set the tracker's label.
        if (!finished || text == nullptr) {
            return std::nullopt;
        }
        return LineShape{codex_items_shape, {text_record(*kind, take(*text))}};
    }
    if (is_tool_item_type(*item_type)) {
        return LineShape{codex_items_shape, {codex_tool_item(*item, *item_type, finished)}};
    }
    return std::nullopt;
}

// Joins the string elements and skips the others: ["a", 5, "b"] gives "a" and "b" on two lines. A
// blank result is nullopt, which lets the caller fall back to another list.
std::optional<std::string> joined_strings(const Json* list) {
    if (list == nullptr || !list->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string_view> texts;
    for (const Json& element : *list) {
        if (element.is_string()) {
            texts.push_back(element.get_ref<const std::string&>());
        }
    }
    std::string text = joined(texts);
    if (platform::text::is_blank(text)) {
        return std::nullopt;
    }
    return text;
}

// Once the method matches and the item is an object, the line counts as recognised even if no
// record comes of it. That stops the search for other formats and can set the tracker's label,
// unlike in codex_item.
template <class J>
std::optional<LineShape> codex_app_server_item(J& line) {
    const std::string* method = string_member(line, "method");
    if (method == nullptr || (*method != "item/started" && *method != "item/completed")) {
        return std::nullopt;
    }
    J* params = find(line, "params");
    J* item = params ? find(*params, "item") : nullptr;
    if (item == nullptr || !item->is_object()) {
        return std::nullopt;
    }
    LineShape shape{codex_app_server_items_shape, {}};
    bool finished = *method == "item/completed";
    const std::string* type = string_member(*item, "type");
    if (type == nullptr) {
        return shape;
    }
    if (*type == "agentMessage" || *type == "agent_message") {
        StringOf<J>* text = non_blank_string_member(*item, "text");
        if (finished && text != nullptr) {
            shape.records.push_back(text_record("message", take(*text)));
        }
    } else if (*type == "reasoning") {
        if (finished) {
            // The summary is preferred; the full content is read only when the summary is missing,
            // not an array or blank.
            auto text = joined_strings(member(*item, "summary"));
            if (!text) {
                text = joined_strings(member(*item, "content"));
            }
            if (text) {
                shape.records.push_back(text_record("reasoning", std::move(*text)));
            }
        }
    } else if (*type == "commandExecution") {
        PartialEvent record{.kind = "tool_call", .name = "command_execution", .finished = finished};
        // Read before anything is taken from the item.
        if (finished) {
            record.status = item_status(*item);
        }
        record.output = optional_take(find_string(*item, "aggregatedOutput"));
        record.tool_call_id = optional_take(find_string(*item, "id"));
        // Only a string command gives an input here, while codex_tool_item takes any kind of
        // value.
        if (StringOf<J>* command = find_string(*item, "command")) {
            record.input = command_input(Json(take(*command)), member(*item, "exitCode"), finished);
        }
        shape.records.push_back(std::move(record));
    }
    return shape;
}

// A string content is kept as it is, even when empty. From an array the `text` members are joined,
// one a line, and blocks without one are skipped; only a completely empty join becomes nullopt.
template <class J>
std::optional<std::string> tool_result_output(J& block) {
    J* content = find(block, "content");
    if (content == nullptr) {
        return std::nullopt;
    }
    if (content->is_string()) {
        return take(content->template get_ref<StringOf<J>&>());
    }
    if (!content->is_array()) {
        return std::nullopt;
    }
    std::vector<std::string_view> texts;
    for (const Json& element : *content) {
        if (const std::string* text = string_member(element, "text")) {
            texts.push_back(*text);
        }
    }
    std::string text = joined(texts);
    if (text.empty()) {
        return std::nullopt;
    }
    return text;
}

// Reads a message made of typed blocks, where one line can give several records, in block order.
template <class J>
std::optional<LineShape> content_blocks(J& line) {
    J* message = find(line, "message");
    J* blocks = message ? find(*message, "content") : nullptr;
    // The line's own `content` is a fallback only for a missing message content; one that is
    // present but not an array ends the reading.
    if (blocks == nullptr) {
        blocks = find(line, "content");
    }
    if (blocks == nullptr || !blocks->is_array()) {
        return std::nullopt;
    }
    // Decided once for the line: text and thinking blocks are recorded only for the assistant,
    // while tool blocks are recorded whoever sent them.
    bool assistant = member_equals(line, "type", "assistant") ||
                     (message != nullptr && member_equals(*message, "role", "assistant"));
    LineShape shape{content_blocks_shape, {}};
    for (J& block : *blocks) {
        const std::string* type = string_member(block, "type");
        if (type == nullptr) {
            continue;
        }
        if (*type == "text" || *type == "thinking") {
            // The text sits under a member named like the block's type, so `type` serves as the
            // key too.
            StringOf<J>* text = non_blank_string_member(block, *type);
            if (assistant && text != nullptr) {
                shape.records.push_back(
                    text_record(*type == "text" ? "message" : "reasoning", take(*text)));
            }
        } else if (*type == "tool_use") {
            shape.records.push_back(
                PartialEvent{.kind = "tool_call",
                             .name = optional_take(find_string(block, "name")),
                             .input = optional_take(find(block, "input")),
                             .tool_call_id = optional_take(find_string(block, "id"))});
        } else if (*type == "tool_result") {
            shape.records.push_back(
                PartialEvent{.kind = "tool_result",
                             .output = tool_result_output(block),
                             .tool_call_id = optional_take(find_string(block, "tool_use_id"))});
        }
    }
    // A message without usable blocks, such as a user's plain text, leaves the line unrecognised.
    if (shape.records.empty()) {
        return std::nullopt;
    }
    return shape;
}

// Tries the formats on the same line one after another. A reader that returns nullopt must not
// have taken anything from the line, or the readers after it would see moved-from members; each of
// them therefore takes values only once it is sure to return a shape.
template <class J>
std::optional<LineShape> shape_of(J& line) {
    J* part = find(line, "part");
    if (part != nullptr && part->is_object() && member_equals(*part, "type", "tool")) {
        return LineShape{opencode_parts_shape, {opencode_part(*part)}};
    }
    if (!line.is_object()) {
        return std::nullopt;
    }
    if (auto record = cursor_tool_call(line)) {
        return LineShape{cursor_tool_calls_shape, {std::move(*record)}};
    }
    if (auto shape = codex_item(line)) {
        return shape;
    }
    if (auto shape = codex_app_server_item(line)) {
        return shape;
    }
    return content_blocks(line);
}

}  // namespace

std::optional<LineShape> parse_line(const Json& line) {
    return shape_of(line);
}

// Inside the function `line` is an lvalue of type Json, so the readers are instantiated as
// non-const and move out of it. The caller must treat the line as used up, even though its type
// allows further reads.
std::optional<LineShape> parse_line(Json&& line) {
    return shape_of(line);
}

bool is_failed_part_state(const Json& state) {
    return member_equals(state, "status", "error") || member_equals(state, "status", "failed");
}

// The order of the checks sets the precedence: words for an interruption or a timeout come first,
// then an error member, then the remaining words, and the exit code last. A status "completed"
// beside a non-null `error` is thus failed. nullopt means that nothing in the item settles the
// outcome.
std::optional<ToolCallStatus> item_status(const Json& item) {
    const std::string* status = string_member(item, "status");
    auto is = [&](std::initializer_list<std::string_view> words) {
        if (status == nullptr) {
            return false;
        }
        for (std::string_view word : words) {
            if (*status == word) {
                return true;
            }
        }
        return false;
    };
    if (is({"aborted", "canceled", "cancelled", "interrupted"})) {
        return ToolCallStatus::interrupted;
    }
    if (is({"timeout", "timed_out"})) {
        return ToolCallStatus::timeout;
    }
    if (const Json* error = member(item, "error"); error != nullptr && !error->is_null()) {
        return ToolCallStatus::failed;
    }
    if (is({"error", "failed", "declined"})) {
        return ToolCallStatus::failed;
    }
    if (is({"success", "completed", "succeeded"})) {
        return ToolCallStatus::completed;
    }
    const std::string* type = string_member(item, "type");
    if (type != nullptr && (*type == "commandExecution" || *type == "command_execution")) {
        // `exitCode` is tried only when `exit_code` is missing; an `exit_code` of null settles
        // nothing.
        const Json* code = member(item, "exit_code");
        if (code == nullptr) {
            code = member(item, "exitCode");
        }
        if (code != nullptr && is_i64(*code)) {
            // Each number is read in the signedness in which it is stored: 0 gives completed,
            // while 1 and -1 give failed.
            bool zero = code->is_number_unsigned() ? code->get<std::uint64_t>() == 0
                                                   : code->get<std::int64_t>() == 0;
            return zero ? ToolCallStatus::completed : ToolCallStatus::failed;
        }
    }
    return std::nullopt;
}

// These words must match the branches of codex_tool_item. A type added here without a branch there
// would be recorded as a command execution.
bool is_tool_item_type(std::string_view item_type) {
    constexpr std::array<std::string_view, 5> types{
        "web_search", "file_change", "mcp_tool_call", "collab_tool_call", "command_execution"};
    for (std::string_view type : types) {
        if (type == item_type) {
            return true;
        }
    }
    return false;
}

// Gives the event kind for a text item, as a view of a literal that stays valid after the item is
// gone.
std::optional<std::string_view> text_item_kind(std::string_view item_type) {
    if (item_type == "reasoning") {
        return "reasoning";
    }
    if (item_type == "agentMessage" || item_type == "agent_message") {
        return "message";
    }
    return std::nullopt;
}

// The step family marks the end in either of two spellings: "step_finish" as the line's type or
// "step-finish" as its part's type. The flag picks one family, so the other's end line is not
// accepted.
bool is_turn_end_line(const Json& line, bool step_family) {
    if (!step_family) {
        return member_equals(line, "type", "turn.completed");
    }
    if (member_equals(line, "type", "step_finish")) {
        return true;
    }
    const Json* part = member(line, "part");
    return part != nullptr && member_equals(*part, "type", "step-finish");
}

}  // namespace tavrin_core::domain::events
