// Reading session logs back: attachment of events to runs, lenient lines,
// the unmigrated warning and unreadable files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "domain/history/history_line.hpp"
#include "io/history/history_reader.hpp"
#include "history_test_support.hpp"
#include "scratch_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_core::domain::history;
using tavrin_core::io::history::collect_lines;
using tavrin_core::io::history::for_each_history_run;
using tavrin_core::io::history::parse_history_line;
using tavrin_core::io::history::read_history_file;

const fs::path fixtures = fs::path(FIXTURES_DIR) / "history";

std::vector<std::string> outputs(const HistoryRun& run)
{
    std::vector<std::string> texts;
    for (const auto& event : run.events.value_or(std::vector<tavrin_core::domain::events::ActionEvent>{})) {
        texts.push_back(event.output.value_or("?"));
    }
    return texts;
}

// A log holding `content`, in a scratch folder of its own: every test runs
// in a process of its own, side by side with the others.
class ScratchFile {
public:
    explicit ScratchFile(const std::string& content) : path_(dir_ / "session.jsonl")
    {
        std::ofstream(path_, std::ios::binary) << content;
    }
    const fs::path& path() const { return path_; }

private:
    test_support::ScratchDir dir_;
    fs::path path_;
};

// Every unmigrated line in this binary is read here, so the once-per-process
// warning is seen by this test whatever order the tests run in.
TEST(HistoryReader, AttachesEventsAndWarnsOnceForUnmigratedLines)
{
    ::testing::internal::CaptureStderr();
    auto runs = read_history_file(fixtures / "mixed.jsonl");
    const std::string warning = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(runs) << runs.error().message();
    EXPECT_EQ(warning, "tavrin: warning: skipped unmigrated history lines in `" + (fixtures / "mixed.jsonl").native() +
                           "`; run `tavrin history migrate`\n");

    ASSERT_EQ(runs->size(), 2u);
    // Sorted by index, equal indices in file order; an event of another
    // harness and an upper-case run id still belong to the run.
    EXPECT_EQ(outputs((*runs)[0]), (std::vector<std::string>{"B", "C", "D", "A"}));
    EXPECT_EQ((*runs)[0].harness_id(), "codex");
    EXPECT_EQ((*runs)[0].record.harness_id, "codex");
    // The second run line with the same id takes only what came between.
    EXPECT_EQ(outputs((*runs)[1]), (std::vector<std::string>{"E"}));

    ScratchFile second("null\n[]\n{}\n{\"type\":3}\n");
    ::testing::internal::CaptureStderr();
    auto none = read_history_file(second.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(HistoryReader, LinesThatAreDroppedOrRead)
{
    auto run_line = [](auto change) {
        auto run = history_test::plain_run();
        change(run);
        return HistoryLine{run}.serialize();
    };
    const std::string run = run_line([](auto&) {});
    auto with = [&](const std::string& member) { return run.substr(0, run.size() - 1) + "," + member + "}"; };
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string line = run;
        line.replace(line.find(from), from.size(), to);
        return line;
    };

    struct Case {
        const char* name;
        std::string line;
        bool yields;
        bool unmigrated;
    };
    const std::vector<Case> cases = {
        {"run line", run, true, false},
        {"trailing spaces and tabs", run + " \t", true, false},
        {"text after the object", run + " x", false, false},
        {"cut short", run.substr(0, run.size() - 3), false, false},
        {"byte-order mark", "\xEF\xBB\xBF" + run, false, false},
        {"number", "42", false, true},
        {"null", "null", false, true},
        {"empty array", "[]", false, true},
        {"empty object", "{}", false, true},
        {"numeric type", R"({"type":1})", false, true},
        {"type Run", replaced(R"("type":"run")", R"("type":"Run")"), false, false},
        {"usage null", replaced(R"("usage":{)", R"("usage":null,"x":{)"), false, false},
        {"labels null", replaced(R"("project")", R"("labels":null,"project")"), false, false},
        {"error empty", with(R"("error":"")"), false, false},
        {"error null", with(R"("error":null)"), true, false},
        {"exit code -1", replaced(R"("exit_code":null)", R"("exit_code":-1)"), true, false},
        {"exit code 1.0", replaced(R"("exit_code":null)", R"("exit_code":1.0)"), false, false},
        {"exit code beyond i32", replaced(R"("exit_code":null)", R"("exit_code":2147483648)"), false, false},
        {"unknown member", with(R"("later":{"a":[1]})"), true, false},
        {"permission mode object", replaced(R"("default")", R"({"plan":null})"), true, false},
        {"permission mode null", replaced(R"("default")", "null"), false, false},
        {"duration beyond 64 bits", replaced(R"("duration_ms":null)", R"("duration_ms":18446744073709551616)"),
         false, false},
        {"session not a session name", replaced(R"("session":"fix-20260101T000000Z-42")", R"("session":"A_B")"), true,
         false},
    };
    for (const auto& c : cases) {
        bool unmigrated = false;
        auto got = parse_history_line(c.line, unmigrated);
        EXPECT_EQ(got.has_value(), c.yields) << c.name << ": " << c.line;
        EXPECT_EQ(unmigrated, c.unmigrated) << c.name;
    }

    // A repeated member counts with its last value.
    bool unmigrated = false;
    auto twice = parse_history_line(with(R"("harness":"codex","harness":"claude-code","harness_id":"claude-code")"),
                                    unmigrated);
    ASSERT_TRUE(twice);
    EXPECT_EQ(std::get<HistoryRunRecord>(twice->record).harness, "claude-code");

    auto event = history_test::event_line(0);
    const std::string event_text = HistoryLine{event}.serialize();
    std::string bad_name = event_text.substr(0, event_text.size() - 1) + R"(,"session_name":"Not-Slug"})";
    EXPECT_FALSE(parse_history_line(bad_name, unmigrated));
    EXPECT_FALSE(unmigrated);
}

TEST(HistoryReader, LineEndsAndEmptyLogs)
{
    const std::string event = HistoryLine{history_test::event_line(0)}.serialize();
    const std::string run = HistoryLine{history_test::plain_run()}.serialize();
    bool unmigrated = false;
    const auto lf = collect_lines(event + "\n" + run + "\n", unmigrated);
    const auto crlf = collect_lines(event + "\r\n" + run + "\r\n", unmigrated);
    const auto no_final_feed = collect_lines(event + "\n" + run, unmigrated);
    EXPECT_EQ(lf.size(), 2u);
    EXPECT_EQ(lf, crlf);
    EXPECT_EQ(lf, no_final_feed);
    // A lone carriage return inside a line stays in it, so the line is not JSON.
    EXPECT_TRUE(collect_lines(event + "\r" + run, unmigrated).empty());
    EXPECT_FALSE(unmigrated);

    for (const std::string& content : {std::string(), std::string("\n \t\n\r\n")}) {
        ScratchFile blank(content);
        ::testing::internal::CaptureStderr();
        auto runs = read_history_file(blank.path());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(runs);
        EXPECT_TRUE(runs->empty());
    }

    ScratchFile alone(run + "\n");
    auto single = read_history_file(alone.path());
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    EXPECT_EQ((*single)[0].events, std::nullopt);
}

TEST(HistoryReader, UnreadableFiles)
{
    const test_support::ScratchDir dir;
    const fs::path missing = dir / "missing.jsonl";
    auto gone = read_history_file(missing);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(),
              "could not access history under `" + missing.native() + "`: No such file or directory (os error 2)");

    const std::string run = HistoryLine{history_test::plain_run()}.serialize();
    ScratchFile not_utf8(run + "\n\xFF\n");
    auto refused = read_history_file(not_utf8.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "could not access history under `" + not_utf8.path().native() + "`: stream did not contain valid UTF-8");
}

// A write cut off in the middle of a character (a crash, a full disk) leaves
// a line that is dropped like any cut line; only other bytes that are not
// UTF-8 make the whole log unreadable.
TEST(HistoryReader, LinesCutInACharacter)
{
    const std::string run = HistoryLine{history_test::plain_run()}.serialize() + "\n";
    const std::string cut = R"({"type":"run","prompt":"na)";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::size_t> runs;
    };
    const Case cases[] = {
        {"cut in a two-byte character, then repaired", run + cut + "\xC3\n" + run, 2},
        {"cut in a three-byte character at the end", run + cut + "\xE6\x97", 1},
        {"cut in a four-byte character, then repaired", run + cut + "\xF0\x9F\x98\n" + run, 2},
        {"a stray continuation byte", run + cut + "\x97\n" + run, std::nullopt},
        {"a whole character is followed by a stray byte", run + cut + "\xC3\xA9\xFF\n", std::nullopt},
        {"a cut character in the middle of a line", run + cut + "\xE6\x97" + "x\n", std::nullopt},
    };
    for (const Case& c : cases) {
        ScratchFile file(c.text);
        auto read = read_history_file(file.path());
        ASSERT_EQ(read.has_value(), c.runs.has_value()) << c.name;
        if (c.runs) {
            EXPECT_EQ(read->size(), *c.runs) << c.name;
        }
    }
}

// Runs are handed over one at a time, each with its events, as its run line
// is read; a log that turns out to be unreadable further on fails after
// handing over the runs before that point, which the caller drops.
TEST(HistoryReader, RunsAreHandedOverAsTheirRunLinesAreRead)
{
    HistoryRunRecord first = history_test::plain_run();
    HistoryRunRecord second = history_test::plain_run();
    second.history_id = RunId::mint();
    HistoryEventLine event = history_test::event_line(0);
    event.run_id = second.history_id;
    event.event.output = "looked";
    const std::string log = HistoryLine{first}.serialize() + "\n" + HistoryLine{event}.serialize() + "\n" +
                            HistoryLine{second}.serialize() + "\n";

    ScratchFile whole(log);
    std::vector<std::pair<RunId, std::vector<std::string>>> seen;
    auto read = for_each_history_run(whole.path(), [&](HistoryRun&& run) {
        seen.emplace_back(run.record.history_id, outputs(run));
    });
    ASSERT_TRUE(read);
    EXPECT_EQ(seen, (std::vector<std::pair<RunId, std::vector<std::string>>>{{first.history_id, {}},
                                                                            {second.history_id, {"looked"}}}));

    ScratchFile broken(log + "\xFF\n" + HistoryLine{first}.serialize() + "\n");
    seen.clear();
    auto refused = for_each_history_run(broken.path(), [&](HistoryRun&& run) {
        seen.emplace_back(run.record.history_id, outputs(run));
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "could not access history under `" + broken.path().native() + "`: stream did not contain valid UTF-8");
    EXPECT_EQ(seen.size(), 2u) << "reading stops at the first byte that refuses the log";
}

}  // namespace
