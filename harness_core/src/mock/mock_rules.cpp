/*
 * Turns the text of a mock-rules file into checked rules in two passes. The first pass parses:
 * nested readers, from the rule list down to single predicates and actions, build the structs and
 * refuse wrong shapes and unknown members. The second pass runs over the finished rules and
 * refuses what parses but makes no sense, such as an empty pattern or a match without conditions.
 * Parse errors come from the JSON reader, while errors of the second pass name the rule by its
 * index. Either pass stops at its first problem.
 */
#include "mock/mock_rules.hpp"

#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "json/messages.hpp"
#include "json/read.hpp"
#include "json/readers.hpp"
#include "json/record.hpp"

namespace tavrin_core::mock {

namespace {

namespace json = platform::json;
using json::member;
using json::Presence;
using json::UnknownMembers;

// The order must be that of the alternatives in `Action::kind`, because `Action::name` indexes
// this array with the variant's index. The same names are listed in the unknown-variant errors.
constexpr std::array<std::string_view, 3> action_names{"deny", "rewrite", "stub"};

// --- reading ----------------------------------------------------------------

std::expected<StringPredicate, json::Error> read_predicate(json::Source& in)
{
    // All three tests may be absent here, so `{}` parses; `check_rule` later refuses a predicate
    // that has none, and can then name the rule and the argument.
    static const json::Record<StringPredicate> record(
        "StringPredicate",
        {
            member<&StringPredicate::equals, json::read_optional<json::read_string>>("equals", Presence::defaulted),
            member<&StringPredicate::contains, json::read_optional<json::read_string>>("contains",
                                                                                       Presence::defaulted),
            member<&StringPredicate::regex, json::read_optional<json::read_string>>("regex", Presence::defaulted),
        },
        UnknownMembers::refuse);
    return record.read(in);
}

// An object of predicates by argument name; a repeated name keeps its last.
std::expected<std::map<std::string, StringPredicate>, json::Error> read_input(json::Source& in)
{
    auto kind = in.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    // Checked before `begin_object` so that a wrong kind is reported as a type error that says a
    // map was expected.
    if (*kind != json::Kind::object) {
        return std::unexpected(in.invalid_type("a map"));
    }
    if (auto begin = in.begin_object(); !begin) {
        return std::unexpected(std::move(begin.error()));
    }
    std::map<std::string, StringPredicate> input;
    for (;;) {
        auto key = in.next_key();
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        // An empty key result marks the end of the object, as opposed to a failed read, which was
        // handled above.
        if (!*key) {
            break;
        }
        std::string name(**key);
        auto predicate = read_predicate(in);
        if (!predicate) {
            return std::unexpected(std::move(predicate.error()));
        }
        // A repeated name replaces the whole predicate and does not merge with it: `equals` under
        // a first `path` and `contains` under a second leave only `contains`. The earlier
        // predicate must still parse.
        input.insert_or_assign(std::move(name), std::move(*predicate));
    }
    if (auto end = in.end_object(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return input;
}

std::expected<MatchSpec, json::Error> read_match(json::Source& in)
{
    // No member is required, so an empty match parses; `check_rule` refuses it.
    static const json::Record<MatchSpec> record(
        "MatchSpec",
        {
            member<&MatchSpec::tool, json::read_optional<json::read_string>>("tool", Presence::defaulted),
            member<&MatchSpec::tool_regex, json::read_optional<json::read_string>>("tool_regex",
                                                                                   Presence::defaulted),
            member<&MatchSpec::event_contains, json::read_optional<json::read_string>>("event_contains",
                                                                                       Presence::defaulted),
            member<&MatchSpec::event_regex, json::read_optional<json::read_string>>("event_regex",
                                                                                    Presence::defaulted),
            member<&MatchSpec::input, read_input>("input", Presence::defaulted),
        },
        UnknownMembers::refuse);
    return record.read(in);
}

std::expected<Action::Deny, json::Error> read_deny(json::Source& in)
{
    static const json::Record<Action::Deny> record(
        "variant Action::Deny", {member<&Action::Deny::message, json::read_string>("message", Presence::required)},
        UnknownMembers::refuse);
    return record.read(in);
}

std::expected<Action::Rewrite, json::Error> read_rewrite(json::Source& in)
{
    // `input` is read as any JSON value, and `check_rule` insists on an object, so that the
    // refusal can name the rule.
    static const json::Record<Action::Rewrite> record(
        "variant Action::Rewrite",
        {
            member<&Action::Rewrite::input, json::read_any>("input", Presence::required),
            member<&Action::Rewrite::message, json::read_optional<json::read_string>>("message",
                                                                                      Presence::defaulted),
        },
        UnknownMembers::refuse);
    return record.read(in);
}

std::expected<Action::Stub, json::Error> read_stub(json::Source& in)
{
    // `exit_code` may be left out and then keeps the struct's default of 0.
    static const json::Record<Action::Stub> record(
        "variant Action::Stub",
        {
            member<&Action::Stub::output, json::read_string>("output", Presence::required),
            member<&Action::Stub::exit_code, json::read_i32>("exit_code", Presence::defaulted),
        },
        UnknownMembers::refuse);
    return record.read(in);
}

// Lifts the result of one kind's reader into an `Action`; the type of `Kind` selects the variant
// alternative, and an error passes through unchanged.
template <class Kind>
std::expected<Action, json::Error> as_action(std::expected<Kind, json::Error> kind)
{
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    return Action{std::move(*kind)};
}

// An action is an object whose one member names its kind and holds the
// kind's record. A bare kind name is a unit variant, which no kind is.
std::expected<Action, json::Error> read_action(json::Source& in)
{
    auto kind = in.peek();
    if (!kind) {
        return std::unexpected(std::move(kind.error()));
    }
    // A bare string is always refused, but with two messages: `"deny"` is a known name in the
    // wrong form, while `"block"` is an unknown variant.
    if (*kind == json::Kind::string) {
        auto name = in.read_string();
        if (!name) {
            return std::unexpected(std::move(name.error()));
        }
        if (std::ranges::find(action_names, *name) == action_names.end()) {
            return std::unexpected(in.locate(json::unknown_variant(*name, action_names)));
        }
        return std::unexpected(in.locate(json::invalid_type("unit variant", "struct variant")));
    }
    if (*kind != json::Kind::object) {
        return std::unexpected(in.locate(json::Error("expected value")));
    }
    if (auto begin = in.begin_object(); !begin) {
        return std::unexpected(std::move(begin.error()));
    }
    auto key = in.next_key();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    // `{}` names no kind, so there is nothing to read.
    if (!*key) {
        return std::unexpected(in.locate(json::Error("expected value")));
    }
    // Only a starting value, needed because the type has to hold something: each branch below
    // either overwrites it or returns.
    std::expected<Action, json::Error> action = std::unexpected(json::Error(""));
    if (**key == "deny") {
        action = as_action(read_deny(in));
    } else if (**key == "rewrite") {
        action = as_action(read_rewrite(in));
    } else if (**key == "stub") {
        action = as_action(read_stub(in));
    } else {
        return std::unexpected(in.locate(json::unknown_variant(**key, action_names)));
    }
    if (!action) {
        return action;
    }
    // Asking for another key proves that the object has exactly one member: `{"deny": {…}, "stub":
    // {…}}` is refused at the second key, rather than one of the two actions being picked
    // silently.
    auto more = in.next_key();
    if (!more) {
        return std::unexpected(std::move(more.error()));
    }
    if (*more) {
        return std::unexpected(in.locate(json::Error("expected value")));
    }
    if (auto end = in.end_object(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return action;
}

std::expected<MockRule, json::Error> read_rule(json::Source& in)
{
    static const json::Record<MockRule> record("MockRule",
                                               {
                                                   member<&MockRule::match, read_match>("match", Presence::required),
                                                   member<&MockRule::action, read_action>("action", Presence::required),
                                               },
                                               UnknownMembers::refuse);
    return record.read(in);
}

std::expected<MockRules, json::Error> read_rules(json::Source& in)
{
    // `rules` must be present, but no check here refuses an empty list, which yields a rule set
    // that matches nothing.
    static const json::Record<MockRules> record(
        "MockRules", {member<&MockRules::rules, json::read_list<read_rule>>("rules", Presence::required)},
        UnknownMembers::refuse);
    return record.read(in);
}

// --- checking ---------------------------------------------------------------

// The engine's refusal of `pattern`, or nothing when it compiles. The
// compiled pattern is only proof; the mock command matches for itself.
std::optional<std::string> pattern_error(const std::string& pattern)
{
    RE2::Options options;
    options.set_log_errors(false);  // the refusal is returned, not logged
    const RE2 compiled(pattern, options);
    if (compiled.ok()) {
        return std::nullopt;
    }
    // The text is copied into the result, so it outlives `compiled`.
    return compiled.error();
}

// Returns the first problem of one rule, or nothing when it is sound. `number` is the zero-based
// position in the file's list, so the first rule is reported as `rule 0`. Empty texts are tested
// before patterns are compiled, because an empty pattern compiles and would otherwise pass.
std::optional<std::string> check_rule(std::size_t number, const MockRule& rule)
{
    const MatchSpec& match = rule.match;
    // Pointers avoid copying the texts; they stay valid because `rule` outlives this table.
    const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> texts{{
        {"tool", &match.tool},
        {"tool_regex", &match.tool_regex},
        {"event_contains", &match.event_contains},
        {"event_regex", &match.event_regex},
    }};
    for (const auto& [name, value] : texts) {
        // An absent text is fine, and only one that is present but empty is refused.
        if (*value && (*value)->empty()) {
            return fmt::format("rule {}: empty `match.{}` is not allowed (it would match everything)", number, name);
        }
    }
    // Picks `tool_regex` and `event_regex` by position, so reordering `texts` means changing these
    // indexes too.
    for (const auto& [name, value] : {texts[1], texts[3]}) {
        if (*value) {
            if (auto error = pattern_error(**value)) {
                return fmt::format("rule {}: invalid `match.{}` regex: {}", number, name, *error);
            }
        }
    }
    // The map is sorted by argument name, so with faults in both `path` and `command`, the one in
    // `command` is reported, whatever the order in the file.
    for (const auto& [argument, predicate] : match.input) {
        if (!predicate.equals && !predicate.contains && !predicate.regex) {
            return fmt::format("rule {}: `match.input.{}` needs one of `equals`/`contains`/`regex`", number,
                               argument);
        }
        // An empty `equals` is let through: it matches only an empty argument, not everything.
        if ((predicate.contains && predicate.contains->empty()) || (predicate.regex && predicate.regex->empty())) {
            return fmt::format(
                "rule {}: empty `contains`/`regex` in `match.input.{}` is not allowed (it would match everything)",
                number, argument);
        }
        if (predicate.regex) {
            if (auto error = pattern_error(*predicate.regex)) {
                return fmt::format("rule {}: invalid `match.input.{}.regex` regex: {}", number, argument, *error);
            }
        }
    }
    // Any one condition is enough. An `input` entry counts as one, since the loop above has shown
    // that each entry holds a test.
    if (!match.tool && !match.tool_regex && !match.event_contains && !match.event_regex && match.input.empty()) {
        return fmt::format(
            "rule {}: `match` needs at least one of `tool`, `tool_regex`, `event_contains`, `event_regex`, or "
            "`input`",
            number);
    }
    // `get_if` gives null for the other kinds, so only a rewrite is held to this.
    if (const auto* rewrite = std::get_if<Action::Rewrite>(&rule.action.kind); rewrite && !rewrite->input.is_object()) {
        return fmt::format("rule {}: `rewrite.input` must be a JSON object (the substituted tool arguments)", number);
    }
    return std::nullopt;
}

}  // namespace

std::string_view Action::name() const
{
    // Relies on `action_names` following the order of the variant: a `Stub` has index 2 and gives
    // "stub".
    return action_names[kind.index()];
}

std::expected<MockRules, std::string> load_rules(std::string_view text)
{
    auto rules = json::from_text(text, &read_rules);
    if (!rules) {
        return std::unexpected(rules.error().text());
    }
    // Checking starts only once the whole text has parsed, so a syntax error in the last rule is
    // reported ahead of an empty text in the first.
    for (std::size_t number = 0; number < rules->rules.size(); ++number) {
        if (auto problem = check_rule(number, rules->rules[number])) {
            return std::unexpected(std::move(*problem));
        }
    }
    return std::move(*rules);
}

}  // namespace tavrin_core::mock
