/*
 * Builds the JSON and script text that register a command hook, and merges such JSON into a
 * document that already exists. A hook spec becomes one entry in the layout its shape asks for, is
 * filed under each event name, and can then be wrapped in outer keys. Merging keeps what is
 * already there and relies on the equality defined here to avoid adding an entry twice. The two
 * template functions fill placeholders instead, for plugins described by a manifest or a script.
 */
#include "io/hooks/hook_document.hpp"

#include "domain/harness/invariant.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::hooks {

namespace {

using domain::harness::HookEntryShape;
using Shape = HookEntryShape::Kind;

bool is_ascii_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Replaces every occurrence from left to right. `from` must not be empty, since an empty one is
// found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        // Steps past the inserted text, so a replacement that contains `from` is not replaced
        // again.
        at += to.size();
    }
    return text;
}

// The matcher and timeout are written only for the nested and flat kinds; the other two carry just
// the command.
Value entry_object(const HookSpec& spec, const HookEntryShape& shape)
{
    Value entry = Value::object();
    switch (shape.kind) {
    case Shape::nested: {
        if (spec.matcher) {
            entry["matcher"] = *spec.matcher;
        }
        Value hook = Value::object();
        hook["type"] = "command";
        hook["command"] = spec.command;
        // The nested kind needs the shape's consent as well as a timeout, whereas the flat kind
        // writes any timeout given.
        if (shape.include_timeout && spec.timeout) {
            hook["timeout"] = *spec.timeout;
        }
        entry["hooks"] = Value::array({std::move(hook)});
        break;
    }
    case Shape::flat:
        if (spec.matcher) {
            entry["matcher"] = *spec.matcher;
        }
        entry["command"] = spec.command;
        if (spec.timeout) {
            entry["timeout"] = *spec.timeout;
        }
        break;
    case Shape::command_only: entry["command"] = spec.command; break;
    case Shape::shell_pair:
        // The harness picks the line for its shell; both run the same command.
        entry["type"] = "command";
        entry["bash"] = spec.command;
        entry["powershell"] = spec.command;
        break;
    }
    return entry;
}

enum class NumberKind { non_negative, negative, floating };

NumberKind number_kind(const Value& v)
{
    if (v.is_number_float()) {
        return NumberKind::floating;
    }
    if (v.is_number_unsigned()) {
        return NumberKind::non_negative;
    }
    // Only signed integers are left here, as callers pass numbers alone. One that is zero or more
    // shares a kind with unsigned values, so a 5 held either way compares equal.
    return v.get<std::int64_t>() < 0 ? NumberKind::negative : NumberKind::non_negative;
}

bool numbers_equal(const Value& a, const Value& b)
{
    const NumberKind kind = number_kind(a);
    // Kinds must agree first, so 1 and 1.0 differ, and integers are never compared through a
    // double, which would round large ones.
    if (kind != number_kind(b)) {
        return false;
    }
    switch (kind) {
    case NumberKind::floating: return a.get<double>() == b.get<double>();
    case NumberKind::negative: return a.get<std::int64_t>() == b.get<std::int64_t>();
    case NumberKind::non_negative: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    return false;
}

}  // namespace

// Accepts 1 to 64 bytes of ASCII letters, digits, dots, underscores and hyphens, starting with a
// letter or digit. So `a.b-1` passes, while `..`, `-x` and `a/b` don't.
bool is_safe_hook_name(std::string_view name)
{
    if (name.empty() || name.size() > 64 || !is_ascii_alnum(name.front())) {
        return false;
    }
    for (char c : name) {
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

Value hook_entries_json(const HookSpec& spec, const HookEntryShape& shape)
{
    return event_map_json(shape.events, Value::array({entry_object(spec, shape)}));
}

// Every event gets its own copy of the value. A repeated name is simply set again, and no events
// give an empty object.
Value event_map_json(domain::harness::TextList events, const Value& value)
{
    Value map = Value::object();
    for (std::string_view event : events) {
        map[std::string(event)] = value;
    }
    return map;
}

Value nest_under_key_path(domain::harness::TextList keys, Value value)
{
    // Wraps from the last key to the first, so the first ends up outermost: keys `a`, `b` around 1
    // give `{"a":{"b":1}}`. Without keys the value comes back as it was.
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        Value wrapper = Value::object();
        wrapper[std::string(*key)] = std::move(value);
        value = std::move(wrapper);
    }
    return value;
}

// Objects merge member by member, arrays gain the elements they lack, and anything else, including
// a mismatch of types, becomes the incoming value. Merging `{"a":[1,3],"b":5}` into
// `{"a":[1],"b":2}` gives `{"a":[1,3],"b":5}`.
Value merge_json(const Value& existing, const Value& incoming)
{
    if (existing.is_object() && incoming.is_object()) {
        Value merged = existing;
        for (const auto& [name, value] : incoming.items()) {
            if (merged.contains(name)) {
                merged[name] = merge_json(merged[name], value);
            } else {
                merged[name] = value;
            }
        }
        return merged;
    }
    if (existing.is_array() && incoming.is_array()) {
        Value merged = existing;
        for (const Value& element : incoming) {
            // Looks through the growing result, so duplicates within the incoming array are added
            // once. An entry that differs in any member, such as its timeout, counts as new and
            // joins the old one.
            const bool present = std::any_of(merged.begin(), merged.end(),
                                             [&](const Value& held) { return json_equal(held, element); });
            if (!present) {
                merged.push_back(element);
            }
        }
        return merged;
    }
    return incoming;
}

bool json_equal(const Value& a, const Value& b)
{
    // Must come before the type test, because signed and unsigned integers have different types
    // even when they hold the same number.
    if (a.is_number() && b.is_number()) {
        return numbers_equal(a, b);
    }
    if (a.type() != b.type()) {
        return false;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) {
            return false;
        }
        // With equal sizes, finding each name of `a` in `b` is enough; the order of members plays
        // no part, unlike that of array elements below.
        for (const auto& [name, value] : a.items()) {
            const auto other = b.find(name);
            if (other == b.end() || !json_equal(value, *other)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b;
}

Value goose_manifest(std::string_view manifest_template, const HookSpec& spec)
{
    auto manifest = platform::json::parse(replace_all(std::string(manifest_template), "{name}", spec.name()));
    if (!manifest) {
        domain::harness::broken_invariant("the plugin manifest template reads as JSON");
    }
    // Set after parsing, so quotes or line breaks in the description need no escaping.
    if (spec.description && manifest->is_object()) {
        (*manifest)["description"] = *spec.description;
    }
    return std::move(*manifest);
}

std::string opencode_plugin_script(std::string_view script_template, const HookSpec& spec)
{
    Value argv = Value::array();
    for (std::string_view word : platform::text::split_white_space(spec.command)) {
        argv.push_back(std::string(word));
    }
    std::string script = replace_all(std::string(script_template), "{export}", plugin_export_identifier(spec.name()));
    // The dumped array also reads as a script array literal: `python hook.py` becomes
    // `["python","hook.py"]`.
    script = replace_all(std::move(script), "{argv}", platform::json::dump(argv));
    return replace_all(std::move(script), "{name}", spec.name());
}

std::string plugin_export_identifier(std::string_view name)
{
    std::string identifier;
    for (std::size_t at = 0; at < name.size();) {
        const auto scalar = platform::text::next_scalar(name, at);
        // A multi-byte character yields one underscore, not one per byte. Different names can
        // meet: `a-b` and `a.b` both give `a_b`.
        identifier += scalar.length == 1 && is_ascii_alnum(name[at]) ? name[at] : '_';
        at += scalar.length;
    }
    // An identifier can't be empty or start with a digit, so `2fa` becomes `_2fa` and an empty
    // name `_`.
    if (identifier.empty() || (identifier.front() >= '0' && identifier.front() <= '9')) {
        identifier.insert(identifier.begin(), '_');
    }
    return identifier;
}

std::string json_file_text(const Value& value)
{
    return platform::json::dump(value, platform::json::Layout::pretty) + "\n";
}

}  // namespace tavrin_core::io::hooks
