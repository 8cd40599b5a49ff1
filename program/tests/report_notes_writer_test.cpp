/*
 * Pins the exact compact JSON that `to_json` gives for notes, delivered notes, settle causes and
 * turn outcomes. The texts are compared as strings, so member order and spacing count too. The
 * records are written while the table is built, and the loop then compares each result with its
 * expected text.
 */
#include <string>

#include <gtest/gtest.h>

#include "report/note_writer.hpp"

using namespace quorvel::report;
using notes::Addressee;
using notes::DeliveredNote;
using notes::DeliveryParty;
using notes::Note;

TEST(NoteRecordsWriter, CompactForms)
{
    struct Row {
        const char* name;
        std::string written;
        std::string expected;
    };
    // An unset `criterion` or `harness` is left out, not written as null, but an empty text is
    // still written. A settle cause is named by its outer key, whereas a turn outcome is named by
    // an `outcome` member beside its other data. In `all\ndone` the input holds a real newline,
    // while the raw string expects a backslash and an `n`.
    const Row rows[] = {
        {"note with criterion",
         to_json(Note{.addressee = Addressee::both, .text = "t", .criterion = "c"}),
         R"({"addressee":"both","text":"t","criterion":"c"})"},
        {"note without criterion", to_json(Note{.addressee = Addressee::supervisor, .text = "say \"hi\""}),
         R"({"addressee":"supervisor","text":"say \"hi\""})"},
        {"delivered note",
         to_json(DeliveredNote{.note = {.addressee = Addressee::worker, .text = "t"},
                               .delivered_to = DeliveryParty::worker}),
         R"({"note":{"addressee":"worker","text":"t"},"delivered_to":"worker"})"},
        {"delivered to the supervisor",
         to_json(DeliveredNote{.note = {.addressee = Addressee::both, .text = ""},
                               .delivered_to = DeliveryParty::supervisor}),
         R"({"note":{"addressee":"both","text":""},"delivered_to":"supervisor"})"},
        {"completed", to_json(SettleCause{ConversationCompleted{"all\ndone"}}),
         R"({"conversation_completed":{"completion_reason":"all\ndone"}})"},
        {"settled with empty text", to_json(SettleCause{MemberSettled{""}}),
         R"({"member_settled":{"outcome":""}})"},
        {"no conversation",
         to_json(SettleCause{NoConversation{"the conversation's note inbox was dropped"}}),
         R"({"no_conversation":{"reason":"the conversation's note inbox was dropped"}})"},
        {"turn taken", to_json(TurnOutcome{TurnTaken{}}), R"({"outcome":"taken"})"},
        {"turn lost without harness", to_json(TurnOutcome{TurnLost{.cause = "boom"}}),
         R"({"outcome":"lost","cause":"boom"})"},
        {"turn lost on a harness", to_json(TurnOutcome{TurnLost{.cause = "boom", .harness = "codex"}}),
         R"({"outcome":"lost","cause":"boom","harness":"codex"})"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.written, row.expected) << row.name;
    }
}
