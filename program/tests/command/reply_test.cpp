/*
 * Covers the two steps from a program's raw output to a typed result, with no program involved.
 * The first test hands bytes to read_reply, which decodes, trims and parses them; the second hands
 * a payload that is already parsed to supervisor_decision, which applies the rules between its
 * members.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/reply.hpp"

namespace {

using namespace quorvel;
using provider::ProviderError;
using provider::ProviderErrorKind;

ProviderError protocol(std::string op, std::string message)
{
    return ProviderError::with_kind(std::move(op), std::move(message), ProviderErrorKind::protocol);
}

TEST(CommandReply, OutputIsDecodedTrimmedAndReadAsExactlyOneReply)
{
    const std::string no_output = "provider produced no output (expected one JSON response object)";
    struct Case {
        std::string name;
        std::string output;
        // A row fills either message or error. The loop picks its branch by message alone, so a
        // row with neither would read an empty optional.
        std::optional<std::string> message;  // the user's message when read
        std::optional<ProviderError> error;
    };
    const std::vector<Case> cases = {
        {"plain", R"({"message":"hi"})", "hi", std::nullopt},
        {"white space around, Unicode included", "\u00a0\n  {\"message\":\"hi\"}\n\u3000", "hi", std::nullopt},
        {"bytes that are not UTF-8 are replaced", "{\"message\":\"a\xff\"}", "a\uFFFD", std::nullopt},
        {"an extra member of another name", R"({"message":"hi","mood":"fine"})", "hi", std::nullopt},
        {"nothing", "", std::nullopt, protocol("user", no_output)},
        {"only white space", " \n\t\r\n", std::nullopt, protocol("user", no_output)},
        {"two objects on two lines", "{\"message\":\"a\"}\n{\"message\":\"b\"}\n", std::nullopt,
         protocol("user", "provider response was not valid JSON for `user`: trailing characters at line 2 column 1; "
                          "got: {\"message\":\"a\"}\n{\"message\":\"b\"}")},
        {"a missing member, quoted as received but trimmed", "  {\"stop\":true}\n", std::nullopt,
         protocol("user", "provider response was not valid JSON for `user`: missing field `message` at line 1 "
                          "column 13; got: {\"stop\":true}")},
    };
    for (const auto& test : cases) {
        const auto read = command::read_reply<report::UserPayload>("user", test.output);
        if (test.message) {
            ASSERT_TRUE(read.has_value()) << test.name << ": " << read.error().to_string();
            EXPECT_EQ(read->message, *test.message) << test.name;
        } else {
            ASSERT_FALSE(read.has_value()) << test.name;
            EXPECT_EQ(read.error(), *test.error) << test.name << ": " << read.error().to_string();
        }
    }
}

// A completion needs a reason with words in it and no message at all. An unfinished answer turns
// on its message alone, and its reason may be empty.
TEST(CommandReply, SupervisorAnswersBecomeDecisions)
{
    const std::string broken = "completed response requires non-empty `reason` and forbids `message`";
    struct Case {
        std::string name;
        report::SupervisorPayload payload;
        provider::Result<provider::SupervisorDecision> expected;
    };
    // Presence and content are treated differently. For a completion even an empty message is
    // forbidden, since it is present. For an unfinished answer three spaces count as no
    // instruction, while "  add a test  " is passed on with its spaces.
    const std::vector<Case> cases = {
        {"done", {true, std::nullopt, "all green", std::nullopt}, provider::SupervisorDone{"all green"}},
        {"done with a blank reason", {true, std::nullopt, " \n", std::nullopt},
         std::unexpected(protocol("supervisor", broken))},
        {"done with an empty message", {true, "", "all green", std::nullopt},
         std::unexpected(protocol("supervisor", broken))},
        {"continue keeps the message as sent", {false, "  add a test  ", "", std::nullopt},
         provider::SupervisorContinue{"  add a test  ", ""}},
        {"a blank message is no instruction", {false, "   ", "stuck", std::nullopt},
         provider::SupervisorNoInstruction{"stuck"}},
        {"no message is no instruction", {false, std::nullopt, "", std::nullopt},
         provider::SupervisorNoInstruction{""}},
    };
    for (const auto& test : cases) {
        const auto decided = command::supervisor_decision(test.payload);
        if (test.expected) {
            ASSERT_TRUE(decided.has_value()) << test.name;
            // The decision alone is compared; a change in how usage is carried over would not show
            // up here.
            EXPECT_EQ(decided->decision, *test.expected) << test.name;
        } else {
            ASSERT_FALSE(decided.has_value()) << test.name;
            EXPECT_EQ(decided.error(), test.expected.error()) << test.name;
        }
    }
}

}  // namespace
