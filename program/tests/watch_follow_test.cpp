// Following a session from another thread of control than the run: before,
// during and after it; a newer run; announcements that cannot be used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fcntl.h>

#include "transport/names.hpp"
#include "watch/announcement.hpp"
#include "watch/follow.hpp"
#include "watch_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace transport = message_bus::transport;
using namespace quorvel;
using watch::LineAnswer;
using watch_test::ScratchDir;
using watch_test::write_bytes;

// Remembers every line it is handed, and stops on a line that begins with
// "stop" (its last character is the exit code).
class Recorder {
public:
    watch::LineHandler handler()
    {
        return [this](std::string_view line) -> std::expected<LineAnswer, cli::CliError> {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
            if (line.starts_with("stop")) {
                return LineAnswer::stop(line.back() - '0');
            }
            if (on_line_) {
                on_line_(line);
            }
            return LineAnswer::go_on();
        };
    }

    std::vector<std::string> lines()
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::function<void(std::string_view)> on_line_;

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

const std::vector<std::string> run_records = {"one", "two", "three", "stop 1", "after the end"};

void publish(const watch::Publication& run, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i) {
        ASSERT_TRUE(run.journal.append(run.queue, run_records[i]));
    }
}

enum class Start { before_the_run, during_the_run, after_the_run };

TEST(FollowSession, AFollowerStartedBeforeDuringOrAfterTheRunSeesTheSameRecords)
{
    for (const Start start : {Start::before_the_run, Start::during_the_run, Start::after_the_run}) {
        SCOPED_TRACE(static_cast<int>(start));
        ScratchDir dir;
        Recorder recorder;
        std::future<std::expected<std::int32_t, cli::CliError>> followed;
        const auto follow = [&] {
            followed = std::async(std::launch::async, [&] {
                return watch::follow_session(dir.path(), "quorvel", recorder.handler());
            });
        };

        if (start == Start::before_the_run) follow();
        auto run = watch::announce_run(dir.path(), "quorvel");
        ASSERT_TRUE(run);
        publish(*run, 0, 2);
        if (start == Start::during_the_run) follow();
        publish(*run, 2, run_records.size());
        if (start == Start::after_the_run) follow();

        const auto code = followed.get();
        ASSERT_TRUE(code) << code.error().to_string();
        EXPECT_EQ(*code, 1);
        EXPECT_EQ(recorder.lines(), std::vector<std::string>(run_records.begin(), run_records.begin() + 4));
    }
}

TEST(FollowSession, TwoWatchesOfOneSessionDoNotDisturbEachOther)
{
    ScratchDir dir;
    auto run = watch::announce_run(dir.path(), "quorvel");
    ASSERT_TRUE(run);
    Recorder first, second;
    auto a = std::async(std::launch::async, [&] { return watch::follow_session(dir.path(), "quorvel", first.handler()); });
    auto b = std::async(std::launch::async, [&] { return watch::follow_session(dir.path(), "quorvel", second.handler()); });
    publish(*run, 0, run_records.size());
    EXPECT_EQ(a.get(), 1);
    EXPECT_EQ(b.get(), 1);
    EXPECT_EQ(first.lines(), second.lines());
}

TEST(FollowSession, ANewerRunEndsTheWatchOfTheOlderOne)
{
    ScratchDir dir;
    auto older = watch::announce_run(dir.path(), "s");
    ASSERT_TRUE(older);
    publish(*older, 0, 2);
    Recorder recorder;
    // The newer run is announced once the watch has the first record.
    recorder.on_line_ = [&](std::string_view line) {
        if (line == "one") {
            ASSERT_TRUE(watch::announce_run(dir.path(), "s"));
        }
    };
    const auto code = watch::follow_session(dir.path(), "s", recorder.handler());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(),
              "config error: a newer run of session `s` started before the one being watched finished; run "
              "`quorvel watch s` again to follow it");
    // What the watch had read was handed over first.
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"one", "two"}));
}

// Whether this process holds the directory `dir` open for reading, as a
// watch holds its folder once opened; a descriptor held as a path only is
// one of the steps of looking it up, not yet the watch's.
bool holds_open(const fs::path& dir)
{
    std::error_code error;
    const fs::path wanted = fs::canonical(dir, error);
    if (error) {
        return false;
    }
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        if (fs::read_symlink(entry.path(), error) != wanted) {
            continue;
        }
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        std::string field;
        unsigned long flags = 0;
        while (info >> field && field != "flags:") {
        }
        if (info >> std::oct >> flags && (flags & O_PATH) == 0) {
            return true;
        }
    }
    return false;
}

// Waits, a minute at most, until `dir` is held open (`holds_open`).
void await_held(const fs::path& dir)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!holds_open(dir)) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << dir << " is still not held";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A clean-up removes the journal's folder while a watch waits for the next
// run, which then makes the folder anew: the watch follows that run.
TEST(FollowSession, AWaitingWatchFindsItsFolderAgainOnceRemoved)
{
    ScratchDir scratch;
    const fs::path dir = scratch / "state" / "journal";
    fs::create_directories(dir);
    // Private, the folder is not listed once held: nothing is left to look
    // at that the clean-up could take away from under the watch.
    fs::permissions(scratch / "state", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    Recorder recorder;
    auto followed =
        std::async(std::launch::async, [&] { return watch::follow_session(dir, "s", recorder.handler()); });
    await_held(dir);
    fs::remove_all(scratch / "state");
    // Nothing there yet: the watch waits, and makes nothing.
    EXPECT_EQ(followed.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    EXPECT_FALSE(fs::exists(scratch / "state"));

    auto run = watch::announce_run(dir, "s");
    ASSERT_TRUE(run);
    publish(*run, 0, run_records.size());
    const auto code = followed.get();
    ASSERT_TRUE(code) << code.error().to_string();
    EXPECT_EQ(*code, 1);
    EXPECT_EQ(recorder.lines(), std::vector<std::string>(run_records.begin(), run_records.begin() + 4));
}

// The run followed is in the folder the watch holds; a newer run announced
// in the folder made anew where it was still ends the watch.
TEST(FollowSession, ANewerRunInTheFolderMadeAnewEndsTheWatch)
{
    ScratchDir scratch;
    const fs::path dir = scratch / "journal";
    auto older = watch::announce_run(dir, "s");
    ASSERT_TRUE(older);
    publish(*older, 0, 2);
    Recorder recorder;
    recorder.on_line_ = [&](std::string_view line) {
        if (line == "two") {
            fs::remove_all(dir);
            ASSERT_TRUE(watch::announce_run(dir, "s"));
        }
    };
    const auto code = watch::follow_session(dir, "s", recorder.handler());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(),
              "config error: a newer run of session `s` started before the one being watched finished; run "
              "`quorvel watch s` again to follow it");
}

TEST(FollowSession, ChangedAnnouncementIsOnlyANewQueue)
{
    ScratchDir dir;
    auto journal = transport::FileTransport::open(dir.path()).value();
    auto names = watch::announcement_name("s").value();
    const auto watched = transport::check_queue_name("watched").value();
    const fs::path document = dir / names.document.text();
    const struct {
        const char* document;
        bool changed;
    } cases[] = {
        {nullptr, false},
        {"{", false},
        {R"({"session":"s"})", false},
        {R"({"session":"other","queue":"watched"})", false},
        {R"(["s","watched"])", false},
        {R"({"session":"s","queue":"newer"})", true},
        {R"({"session":"s","queue":"not/a/queue"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document ? c.document : "(none)");
        if (c.document) write_bytes(document, c.document);
        EXPECT_EQ(watch::announcement_changed(names, watched, journal), c.changed);
    }
}

TEST(FollowSession, AnAnnouncementOfNoQueueEndsTheWatch)
{
    ScratchDir dir;
    auto names = watch::announcement_name("s").value();
    write_bytes(dir / names.document.text(), R"({"session":"s","queue":"../run"})");
    Recorder recorder;
    const auto code = watch::follow_session(dir.path(), "s", recorder.handler());
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(),
              "config error: the watch stream names no queue: \"../run\" is not a queue name: '.' is not one of "
              "ASCII letters, digits, `-` and `_`");
}

TEST(FollowSession, KeepsWaitingThroughAMalformedAnnouncement)
{
    ScratchDir dir;
    auto names = watch::announcement_name("s").value();
    write_bytes(dir / names.document.text(), "not json");
    Recorder recorder;
    auto followed =
        std::async(std::launch::async, [&] { return watch::follow_session(dir.path(), "s", recorder.handler()); });
    // The watch cannot end before a usable announcement exists.
    EXPECT_EQ(followed.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
    auto run = watch::announce_run(dir.path(), "s");
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->journal.append(run->queue, "stop 0"));
    EXPECT_EQ(followed.get(), 0);
}

TEST(FollowSession, HandlerErrorsAndUndecodableBytesPassThrough)
{
    ScratchDir dir;
    auto run = watch::announce_run(dir.path(), "s");
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->journal.append(run->queue, "bad \xff byte"));
    std::vector<std::string> seen;
    const auto code = watch::follow_session(dir.path(), "s", [&](std::string_view line)
                                                                 -> std::expected<LineAnswer, cli::CliError> {
        seen.emplace_back(line);
        return std::unexpected(cli::CliError::config("handler says no"));
    });
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().to_string(), "config error: handler says no");
    EXPECT_EQ(seen, std::vector<std::string>{"bad \xEF\xBF\xBD byte"});
}

TEST(FollowSession, ASessionThatCannotBeNamedIsRefusedAtOnce)
{
    ScratchDir dir;
    Recorder recorder;
    const auto code = watch::follow_session(dir.path(), "my cursor", recorder.handler());
    ASSERT_FALSE(code);
    EXPECT_THAT(code.error().to_string(), ::testing::StartsWith("config error: cannot name the watch stream: "));
}

}  // namespace
