#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"

namespace tavrin_core::mock {

// A test on one named argument of a tool call.
struct StringPredicate {
    std::optional<std::string> equals{};
    std::optional<std::string> contains{};
    std::optional<std::string> regex{};

    bool operator==(const StringPredicate&) const = default;
};

// Which tool calls a rule applies to.
struct MatchSpec {
    std::optional<std::string> tool{};
    std::optional<std::string> tool_regex{};
    std::optional<std::string> event_contains{};
    std::optional<std::string> event_regex{};
    std::map<std::string, StringPredicate> input{};  // by argument name

    bool operator==(const MatchSpec&) const = default;
};

// What a rule answers a matching tool call.
struct Action {
    struct Deny {
        std::string message;
        bool operator==(const Deny&) const = default;
    };
    struct Rewrite {
        platform::json::Value input;  // the substituted tool arguments
        std::optional<std::string> message{};
        bool operator==(const Rewrite&) const = default;
    };
    struct Stub {
        std::string output;
        std::int32_t exit_code = 0;
        bool operator==(const Stub&) const = default;
    };

    std::variant<Deny, Rewrite, Stub> kind;

    bool operator==(const Action&) const = default;

    // "deny", "rewrite" or "stub".
    std::string_view name() const;
};

struct MockRule {
    MatchSpec match;
    Action action;

    bool operator==(const MockRule&) const = default;
};

struct MockRules {
    std::vector<MockRule> rules;

    bool operator==(const MockRules&) const = default;
};

// Reads a mock-rules file's whole text and checks every rule, so that a bad
// file stops a run before any harness is touched. Members a record does not
// declare are refused, as is a 128th level of nesting. Fails with the first
// problem only: the reader's message with " at line L column C", or a rule's
// own, such as "rule 0: empty `match.tool` is not allowed (it would match
// everything)" or "rule 2: invalid `match.tool_regex` regex: {engine's
// text}".
std::expected<MockRules, std::string> load_rules(std::string_view text);

}  // namespace tavrin_core::mock
