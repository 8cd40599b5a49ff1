// Queue and document names, the files they name, and the error messages.
#include <gtest/gtest.h>

#include "transport/error.hpp"
#include "transport/names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace message_bus::transport;

// One row of the table: `as_queue` picks which of the two checks the name goes through, and
// `message` is the complete text of the refusal, compared byte for byte.
struct NameCase {
    const char* name;
    bool as_queue;
    const char* message;  // nullptr: accepted
};

// Runs each name through its check and compares the outcome with the table: a refusal must match
// its whole message, and an accepted name must come back unchanged from `text()`.
TEST(JournalNames, RefusalsNameTheFirstBrokenRule)
{
    // Rows that break two rules pin which one is reported. `-a/b` has a bad start and a bad
    // character, and the slash is named; `a"b\nc` has two bad characters, and the first, the
    // quote, is named. `run.1` appears twice because a dot is refused in a queue name but allowed
    // in a document name. The `caf\xC3\xA9` row expects both bytes of the UTF-8 character to be
    // quoted together, not just the first.
    const NameCase cases[] = {
        {"", true, R"("" is not a queue name: it is empty)"},
        {"-abc", true, R"("-abc" is not a queue name: it does not start with a letter or digit)"},
        {"-a/b", true, R"("-a/b" is not a queue name: '/' is not one of ASCII letters, digits, `-` and `_`)"},
        {"a/b", true, R"("a/b" is not a queue name: '/' is not one of ASCII letters, digits, `-` and `_`)"},
        {"run.1", true, R"("run.1" is not a queue name: '.' is not one of ASCII letters, digits, `-` and `_`)"},
        {"run.1", false, nullptr},
        {"caf\xC3\xA9", true,
         "\"caf\xC3\xA9\" is not a queue name: '\xC3\xA9' is not one of ASCII letters, digits, `-` and `_`"},
        {"a\"b\nc", true,
         R"("a\"b\nc" is not a queue name: '"' is not one of ASCII letters, digits, `-` and `_`)"},
        {"tab\there", true,
         R"("tab\there" is not a queue name: '\t' is not one of ASCII letters, digits, `-` and `_`)"},
        {"esc\x1b", true,
         R"("esc\u{1b}" is not a queue name: '\u{1b}' is not one of ASCII letters, digits, `-` and `_`)"},
        {"_x", false, R"("_x" is not a document name: it does not start with a letter or digit)"},
        {"q.jsonl", false, R"("q.jsonl" is not a document name: it ends in `.jsonl`, which a queue's own files are kept under)"},
        {"q.jsonl.torn", false, R"("q.jsonl.torn" is not a document name: it ends in `.torn`, which a queue's own files are kept under)"},
        {"q.staging", false, R"("q.staging" is not a document name: it ends in `.staging`, which a queue's own files are kept under)"},
        {"q.lock", false, R"("q.lock" is not a document name: it ends in `.lock`, which a queue's own files are kept under)"},
        {"q-cursor.x", false, R"("q-cursor.x" is not a document name: it holds `-cursor.`, which a consumer's cursor file is named with)"},
        {"a-cursor", false, nullptr},
        {"cursor.json", false, nullptr},
        {"Run_2-x", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both branches put their refusal here, as the two checks return different types; it stays
        // empty when the name was accepted.
        std::optional<std::string> message;
        if (c.as_queue) {
            auto checked = check_queue_name(c.name);
            if (!checked) message = checked.error().message();
            else EXPECT_EQ(checked->text(), c.name);
        } else {
            auto checked = check_document_name(c.name);
            if (!checked) message = checked.error().message();
            else EXPECT_EQ(checked->text(), c.name);
        }
        if (c.message == nullptr) {
            // The streamed `*message` is evaluated only when the expectation fails, which is
            // exactly when there is a message to dereference.
            EXPECT_FALSE(message) << *message;
        } else {
            // Must be an ASSERT: the next line dereferences the optional. It ends the test, so
            // rows after a wrongly accepted name are not tried.
            ASSERT_TRUE(message);
            EXPECT_EQ(*message, c.message);
        }
    }
}

TEST(JournalNames, QueueFilesLiveWhereEveryProcessLooks)
{
    const fs::path dir = "/j";
    const QueueName q = *check_queue_name("q");
    EXPECT_EQ(queue_log_path(dir, q), "/j/q.jsonl");
    EXPECT_EQ(torn_log_path(dir, q), "/j/q.jsonl.torn");
    EXPECT_EQ(lock_path(dir, q), "/j/.lock/q.lock");
    // The consumer `default` has no name in its cursor file, while other names go between
    // `-cursor.` and `json`. The match is case-sensitive, so `Default` gets a file of its own.
    EXPECT_EQ(cursor_path(dir, q, "default"), "/j/q-cursor.json");
    EXPECT_EQ(cursor_path(dir, q, "Default"), "/j/q-cursor.Default.json");
    EXPECT_TRUE(is_cursor_file_of("q-cursor.json", q));
    EXPECT_TRUE(is_cursor_file_of("q-cursor.Default.json", q));
    EXPECT_FALSE(is_cursor_file_of("q.jsonl", q));
    // The queue name has to match as a whole: `qq-cursor.json` belongs to queue `qq`, although it
    // too starts with a `q`.
    EXPECT_FALSE(is_cursor_file_of("qq-cursor.json", q));
}

TEST(JournalErrors, MessagesOfEveryKind)
{
    // One row for each shape of message. The `Other` row shows that its first field, `ctx`, is
    // left out of the text, and the `UnknownKind` row that quotes inside a kind are escaped.
    const struct {
        Error error;
        const char* message;
    } cases[] = {
        {Error::io("read", "/j/q.jsonl", platform::OsError{13, "Permission denied (os error 13)"}),
         "cannot read /j/q.jsonl: Permission denied (os error 13)"},
        {Error{Error::BadRecord{"q", "holds a newline"}},
         "q: a record is one non-empty line of bytes, and this one holds a newline"},
        {Error{Error::PastEnd{"q", 9, 4}},
         "q: position 9 is past the end of the queue, which ends at 4; the log was replaced or truncated"},
        {Error{Error::NotBoundary{"q", 3}}, "q: position 3 is not a record boundary"},
        {Error{Error::Backend{"nats", "down"}}, "the nats transport: down"},
        {Error{Error::Other{"ctx", "just this"}}, "just this"},
        {Error{Error::UnknownKind{"s3 \"x\"", "file, nats"}},
         R"("s3 \"x\"" is not a transport kind this build can open; the kinds there are: file, nats. A plugin serves a kind as an executable named corvix-transport-<kind> on PATH)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
    }
    // The answer hangs on the error number, 2 against 13, and not on the text: neither "gone" nor
    // "no" is what the system would say.
    EXPECT_TRUE(Error::io("read", "/x", platform::OsError{2, "gone"}).is_not_found());
    EXPECT_FALSE(Error::io("read", "/x", platform::OsError{13, "no"}).is_not_found());
}

}  // namespace
