#include "domain/events/line_shapes.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "json/writer.hpp"
#include "domain/events/json_members.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::domain::events {

namespace {

std::optional<std::string> optional_text(const std::string* text) {
    if (text == nullptr) {
        return std::nullopt;
    }
    return *text;
}

std::optional<Json> optional_copy(const Json* value) {
    if (value == nullptr) {
        return std::nullopt;
    }
    return *value;
}

const std::string* non_blank_string_member(const Json& value, std::string_view name) {
    const std::string* text = string_member(value, name);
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
PartialEvent opencode_part(const Json& part) {
    const Json* state = member(part, "state");
    if (state != nullptr && !state->is_object()) {
        state = nullptr;
    }
    PartialEvent record{.kind = "tool_call", .name = optional_text(string_member(part, "tool"))};
    if (const Json* call_id = member(part, "callID")) {
        if (call_id->is_string()) {
            record.tool_call_id = call_id->get<std::string>();
        }
    } else {
        record.tool_call_id = optional_text(string_member(part, "id"));
    }
    if (state != nullptr) {
        record.input = optional_copy(member(*state, "input"));
        record.output = optional_text(string_member(*state, "output"));
        // A failed part is printed once, already finished, with its text
        // under `error` and no `output`: without it the event would show
        // nothing of why the call failed.
        if (!record.output && is_failed_part_state(*state)) {
            record.output = optional_text(string_member(*state, "error"));
        }
        const std::string* status = string_member(*state, "status");
        record.finished = !(status != nullptr && (*status == "pending" || *status == "running"));
    }
    return record;
}

std::optional<PartialEvent> cursor_tool_call(const Json& line) {
    if (!member_equals(line, "type", "tool_call") || !member_equals(line, "subtype", "completed")) {
        return std::nullopt;
    }
    const Json* tool_call = member(line, "tool_call");
    if (tool_call == nullptr || !tool_call->is_object()) {
        return std::nullopt;
    }
    constexpr std::string_view suffix = "ToolCall";
    for (const auto& [key, call] : tool_call->items()) {
        if (key.size() < suffix.size() || !key.ends_with(suffix) || !call.is_object()) {
            continue;
        }
        PartialEvent record{.kind = "tool_call",
                            .name = key.substr(0, key.size() - suffix.size()),
                            .input = optional_copy(member(call, "args")),
                            .output = optional_text([&]() -> const std::string* {
                                const Json* success = member_path(call, {"result", "success"});
                                return success ? string_member(*success, "stdout") : nullptr;
                            }())};
        const Json* id = member(line, "call_id");
        if (id == nullptr) {
            id = member(*tool_call, "toolCallId");
        }
        if (id != nullptr && id->is_string()) {
            record.tool_call_id = id->get<std::string>();
        }
        return record;
    }
    return std::nullopt;
}

PartialEvent codex_tool_item(const Json& item, std::string_view type, bool finished) {
    PartialEvent record{.kind = "tool_call",
                        .tool_call_id = optional_text(string_member(item, "id")),
                        .finished = finished};
    if (finished) {
        record.status = item_status(item);
    }
    if (type == "web_search" || type == "file_change") {
        std::string_view key = type == "web_search" ? "query" : "changes";
        record.name = std::string(type);
        if (const Json* value = member(item, key)) {
            Json input = Json::object();
            input[std::string(key)] = *value;
            record.input = std::move(input);
        }
    } else if (type == "mcp_tool_call") {
        const std::string* tool = string_member(item, "tool");
        record.name = tool ? *tool : "mcp_tool_call";
        record.input = optional_copy(member(item, "arguments"));
        const Json* error = member(item, "error");
        const std::string* message = error ? string_member(*error, "message") : nullptr;
        if (message != nullptr) {
            record.output = *message;
        } else if (const Json* result = member(item, "result")) {
            record.output = platform::json::dump(*result);
        }
    } else if (type == "collab_tool_call") {
        const std::string* tool = string_member(item, "tool");
        record.name = tool ? *tool : "collab_tool_call";
        Json input = Json::object();
        for (const auto& [key, value] : item.items()) {
            if (key == "prompt" || key == "sender_thread_id" || key == "receiver_thread_ids") {
                input[key] = value;
            }
        }
        record.input = std::move(input);
    } else {  // command_execution
        record.name = "command_execution";
        if (const Json* command = member(item, "command")) {
            record.input = command_input(*command, member(item, "exit_code"), finished);
        }
        record.output = optional_text(string_member(item, "aggregated_output"));
    }
    return record;
}

std::optional<LineShape> codex_item(const Json& line) {
    const std::string* line_type = string_member(line, "type");
    if (line_type == nullptr ||
        (*line_type != "item.started" && *line_type != "item.updated" &&
         *line_type != "item.completed")) {
        return std::nullopt;
    }
    const Json* item = member(line, "item");
    if (item == nullptr || !item->is_object() || item->empty()) {
        return std::nullopt;
    }
    const std::string* item_type = string_member(*item, "type");
    if (item_type == nullptr) {
        return std::nullopt;
    }
    bool finished = *line_type == "item.completed";
    if (auto kind = text_item_kind(*item_type)) {
        const std::string* text = non_blank_string_member(*item, "text");
        if (!finished || text == nullptr) {
            return std::nullopt;
        }
        return LineShape{codex_items_shape, {text_record(*kind, *text)}};
    }
    if (is_tool_item_type(*item_type)) {
        return LineShape{codex_items_shape, {codex_tool_item(*item, *item_type, finished)}};
    }
    return std::nullopt;
}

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

std::optional<LineShape> codex_app_server_item(const Json& line) {
    const std::string* method = string_member(line, "method");
    if (method == nullptr || (*method != "item/started" && *method != "item/completed")) {
        return std::nullopt;
    }
    const Json* params = member(line, "params");
    const Json* item = params ? member(*params, "item") : nullptr;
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
        const std::string* text = non_blank_string_member(*item, "text");
        if (finished && text != nullptr) {
            shape.records.push_back(text_record("message", *text));
        }
    } else if (*type == "reasoning") {
        if (finished) {
            auto text = joined_strings(member(*item, "summary"));
            if (!text) {
                text = joined_strings(member(*item, "content"));
            }
            if (text) {
                shape.records.push_back(text_record("reasoning", std::move(*text)));
            }
        }
    } else if (*type == "commandExecution") {
        PartialEvent record{.kind = "tool_call",
                            .name = "command_execution",
                            .output = optional_text(string_member(*item, "aggregatedOutput")),
                            .tool_call_id = optional_text(string_member(*item, "id")),
                            .finished = finished};
        if (const std::string* command = string_member(*item, "command")) {
            record.input = command_input(Json(*command), member(*item, "exitCode"), finished);
        }
        if (finished) {
            record.status = item_status(*item);
        }
        shape.records.push_back(std::move(record));
    }
    return shape;
}

std::optional<std::string> tool_result_output(const Json& block) {
    const Json* content = member(block, "content");
    if (content == nullptr) {
        return std::nullopt;
    }
    if (content->is_string()) {
        return content->get<std::string>();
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

std::optional<LineShape> content_blocks(const Json& line) {
    const Json* message = member(line, "message");
    const Json* blocks = message ? member(*message, "content") : nullptr;
    if (blocks == nullptr) {
        blocks = member(line, "content");
    }
    if (blocks == nullptr || !blocks->is_array()) {
        return std::nullopt;
    }
    bool assistant = member_equals(line, "type", "assistant") ||
                     (message != nullptr && member_equals(*message, "role", "assistant"));
    LineShape shape{content_blocks_shape, {}};
    for (const Json& block : *blocks) {
        const std::string* type = string_member(block, "type");
        if (type == nullptr) {
            continue;
        }
        if (*type == "text" || *type == "thinking") {
            const std::string* text = non_blank_string_member(block, *type);
            if (assistant && text != nullptr) {
                shape.records.push_back(
                    text_record(*type == "text" ? "message" : "reasoning", *text));
            }
        } else if (*type == "tool_use") {
            shape.records.push_back(
                PartialEvent{.kind = "tool_call",
                             .name = optional_text(string_member(block, "name")),
                             .input = optional_copy(member(block, "input")),
                             .tool_call_id = optional_text(string_member(block, "id"))});
        } else if (*type == "tool_result") {
            shape.records.push_back(
                PartialEvent{.kind = "tool_result",
                             .output = tool_result_output(block),
                             .tool_call_id = optional_text(string_member(block, "tool_use_id"))});
        }
    }
    if (shape.records.empty()) {
        return std::nullopt;
    }
    return shape;
}

}  // namespace

std::optional<LineShape> parse_line(const Json& line) {
    const Json* part = member(line, "part");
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

bool is_failed_part_state(const Json& state) {
    return member_equals(state, "status", "error") || member_equals(state, "status", "failed");
}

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
        const Json* code = member(item, "exit_code");
        if (code == nullptr) {
            code = member(item, "exitCode");
        }
        if (code != nullptr && is_i64(*code)) {
            bool zero = code->is_number_unsigned() ? code->get<std::uint64_t>() == 0
                                                   : code->get<std::int64_t>() == 0;
            return zero ? ToolCallStatus::completed : ToolCallStatus::failed;
        }
    }
    return std::nullopt;
}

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

std::optional<std::string_view> text_item_kind(std::string_view item_type) {
    if (item_type == "reasoning") {
        return "reasoning";
    }
    if (item_type == "agentMessage" || item_type == "agent_message") {
        return "message";
    }
    return std::nullopt;
}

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
