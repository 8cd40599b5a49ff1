// The named-session store: where records live, which files read as a
// record, and how a record is written and replaced.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "io/config/session_store.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"

using test_support::ScratchDir;
namespace {

namespace fs = std::filesystem;
using tavrin_core::domain::history::SessionRecord;
using namespace tavrin_core::io::config;

const fs::path fixtures = fs::path(FIXTURES_DIR) / "history" / "sessions";

// A file that cannot be opened reads as an empty string, so a missing record shows up as a failed
// comparison of its text.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SessionStorePaths, DirectoryAndFileNames)
{
    const char* old = std::getenv("LOCALAPPDATA");
    // The value is copied before `setenv`, which may invalidate the pointer from `getenv`. The
    // optional keeps an unset variable apart from an empty one, so each can be put back as it was.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LOCALAPPDATA", "/local", 1);
    EXPECT_EQ(session_store_dir(std::nullopt), fs::path("/local/tavrin/sessions"));
    // An empty folder setting counts as none given.
    EXPECT_EQ(session_store_dir(""), fs::path("/local/tavrin/sessions"));
    EXPECT_EQ(session_store_dir("/given"), fs::path("/given"));
    saved ? ::setenv("LOCALAPPDATA", saved->c_str(), 1) : ::unsetenv("LOCALAPPDATA");

    // The slashes of the project become dashes, with none in front, and the dot stays. The session
    // name is put in lower case with a dash for the space, so `My Task` and `my-task` share one
    // file.
    EXPECT_EQ(session_file_path("/s", "/work/my.app", "My Task").value(), fs::path("/s/work-my.app/my-task.json"));
    EXPECT_EQ(session_file_path("/s", "/work/my.app", "my-task").value(), fs::path("/s/work-my.app/my-task.json"));
    // Taken as folder names, these two would lead to the store itself or out of it.
    for (const char* escaping : {".", ".."}) {
        auto refused = session_file_path("/s", escaping, "n");
        ASSERT_FALSE(refused) << escaping;
        EXPECT_EQ(refused.error(), std::string("project `") + escaping + "` cannot name a directory of the session store");
    }
}

TEST(SessionStoreReading, WhichFilesHoldARecord)
{
    struct Case {
        const char* file;
        bool current;  // read and of the current version
        // The default lets rows without a usage leave it out; it then means that the record must
        // have none.
        std::optional<std::uint64_t> reported_input{};
    };
    const std::vector<Case> cases = {
        {"object.json", true},
        {"reported_usage.json", true, 6102},
        // A usage that cannot be read costs the session nothing but the usage.
        {"unreadable_usage.json", true},
        {"array.json", true},
        {"extra_member.json", true},
        {"blank_lines_after.json", true},
        {"old_version.json", false},
        {"missing_token.json", false},
        {"unknown_harness.json", false},
        {"second_value.json", false},
        {"duplicate_member.json", false},
        {"short_array.json", false},
        {"absent.json", false},
    };
    for (const auto& c : cases) {
        // A file that cannot be read and a record of an old version both end as nullopt, so the
        // caller starts a new session either way.
        auto record = SessionRecord::keep_if_current(read_session_record(fixtures / c.file));
        EXPECT_EQ(record.has_value(), c.current) << c.file;
        if (record) {
            EXPECT_EQ(record->harness, "codex:fast") << c.file;
            EXPECT_EQ(record->token, "tok-1") << c.file;
            EXPECT_EQ(record->reported_usage.has_value(), c.reported_input.has_value()) << c.file;
            if (record->reported_usage) {
                EXPECT_EQ(record->reported_usage->input_tokens, c.reported_input) << c.file;
            }
        }
    }

    struct Message {
        std::string text;
        std::string message;
    };
    // The array row stops after `created`, which makes 6 of the 7 required elements. The last row
    // is complete, so only its harness can be at fault.
    const std::vector<Message> messages = {
        {R"({"schema_version":"0.2","name":"n","project":"/p","harness":"codex","created":"c","updated":"u"})",
         "missing field `token`"},
        {R"({"name":"a","name":"b"})", "duplicate field `name`"},
        {R"(["0.2","n","/p","codex","t","c"])", "invalid length 6, expected struct SessionRecord with 7 elements"},
        {R"({"schema_version":"0.2","name":"n","project":"/p","harness":"nope","token":"t","created":"c","updated":"u"})",
         "expected a harness id, optionally qualified by `:<variant>` (`claude-code, codex, opencode, goose, qwen, "
         "crush, copilot, cursor`; variant [A-Za-z0-9][A-Za-z0-9_-]{0,63})"},
    };
    for (const auto& m : messages) {
        auto refused = SessionRecord::from_str(m.text);
        ASSERT_FALSE(refused) << m.text;
        EXPECT_EQ(refused.error().message(), m.message) << m.text;
    }
}

TEST(SessionStoreWriting, WholeRecordsCreatedKeptUpdatedAdvanced)
{
    ScratchDir dir;
    // Neither the store nor the project folder exists yet; writing the record makes both.
    auto path = session_file_path(dir.path() / "store", "/work/app", "My Task");
    ASSERT_TRUE(path);
    ASSERT_TRUE(
        write_session_record(*path, "/work/app", "codex:fast", "My Task", "tok-1", std::nullopt, std::nullopt));

    const std::string text = read_text(*path);
    // The two timestamps differ from run to run, so the text is compared up to the first one and
    // again after the last. The ending also shows that no `reported_usage` is written when none
    // was given.
    const std::string prefix = "{\n  \"schema_version\": \"0.2\",\n  \"name\": \"my-task\",\n  \"project\": \"/work/app\",\n"
                               "  \"harness\": \"codex:fast\",\n  \"token\": \"tok-1\",\n  \"created\": \"";
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_TRUE(text.ends_with("\"\n}\n")) << text;
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // The mask drops the file type from the mode. The token can resume a session, so the file and
    // its folder are open to the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path->parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto first = lookup_session(dir.path() / "store", "/work/app", "my-task").record;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->created, first->updated);

    // The same harness keeps `created`; another one starts again.
    SessionRecord aged = *first;
    // An old date makes `created` differ from `updated` without having to wait for the clock to
    // move on.
    aged.created = "2020-01-01T00:00:00Z";
    ASSERT_TRUE(write_session_record(*path, "/work/app", "codex:fast", "my-task", "tok-2", aged, std::nullopt));
    auto kept = read_session_record(*path);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->created, "2020-01-01T00:00:00Z");
    EXPECT_EQ(kept->token, "tok-2");
    EXPECT_NE(kept->updated, kept->created);
    // No previous record is passed, so `created` starts afresh although the file with the old one
    // is still there. The date is carried over from the argument, not from the file.
    ASSERT_TRUE(
        write_session_record(*path, "/work/app", "claude-code", "my-task", "tok-3", std::nullopt, std::nullopt));
    auto taken = read_session_record(*path);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->created, taken->updated);
    EXPECT_EQ(taken->harness, "claude-code");

    // A token of bytes that are not UTF-8 still leaves a readable record.
    ASSERT_TRUE(
        write_session_record(*path, "/work/app", "claude-code", "my-task", "t\xFF", std::nullopt, std::nullopt));
    auto odd = read_session_record(*path);
    ASSERT_TRUE(odd);
    // The invalid byte becomes one U+FFFD, so the token read back is not the one given.
    EXPECT_EQ(odd->token, "t\uFFFD");

    // No temporaries are left beside the record.
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path->parent_path())) {
        files.push_back(entry.path());
    }
    // Replacing the record several times must leave this one file and nothing else in the folder.
    EXPECT_EQ(files, std::vector<fs::path>{*path});
}

// The usage a harness reported rides last in the record, each member on a
// line of its own, and reads back as it was given.
TEST(SessionStoreWriting, AReportedUsageFollowsTheStrings)
{
    ScratchDir dir;
    const fs::path path = dir.path() / "app" / "my-task.json";
    // The absent figure must be written as null, not left out or turned into 0.
    const tavrin_core::domain::usage::Usage reported{6102, 168, 2400, std::nullopt, 0.020448};
    ASSERT_TRUE(write_session_record(path, "/work/app", "codex", "my-task", "tok-1", std::nullopt, reported));

    const std::string text = read_text(path);
    // Begins with the end of the `updated` timestamp, which fixes the place of the usage right
    // after it.
    const std::string tail = "Z\",\n  \"reported_usage\": {\n    \"input_tokens\": 6102,\n    \"output_tokens\": 168,\n"
                             "    \"cache_read_tokens\": 2400,\n    \"cache_write_tokens\": null,\n"
                             "    \"cost_usd\": 0.020448\n  }\n}\n";
    EXPECT_TRUE(text.ends_with(tail)) << text;
    auto read = read_session_record(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->reported_usage, reported);

    // Stored again without one, the record has none.
    ASSERT_TRUE(write_session_record(path, "/work/app", "codex", "my-task", "tok-1", read, std::nullopt));
    // The previous record passed in did have a usage. It is used for `created` but its usage is
    // not carried over, since old totals must not pass for a new report.
    EXPECT_TRUE(read_text(path).ends_with("Z\"\n}\n"));
    EXPECT_FALSE(read_session_record(path)->reported_usage.has_value());
}

TEST(SessionStoreLookup, ARecordOfAnotherProjectIsMissing)
{
    ScratchDir dir;
    // Both project paths give the slug `work-app`.
    auto path = session_file_path(dir.path(), "/work/app", "n");
    ASSERT_TRUE(path);
    // The slug loses the difference between the two paths, so the project stored inside the record
    // has to tell them apart.
    ASSERT_EQ(*path, *session_file_path(dir.path(), "/work-app", "n"));
    ASSERT_TRUE(write_session_record(*path, "/work/app", "codex", "n", "tok", std::nullopt, std::nullopt));

    ::testing::internal::CaptureStderr();
    auto other = lookup_session(dir.path(), "/work-app", "n").record;
    const std::string warning = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(other);
    EXPECT_EQ(warning, "tavrin: warning: session `n` in the store belongs to project `/work/app`, not `/work-app`; "
                       "starting a new session\n");
    // The refused lookup left the record as it was, and its own project still finds it.
    EXPECT_TRUE(lookup_session(dir.path(), "/work/app", "n").record);
}

TEST(SessionStoreWriting, FailedOrConcurrentStoresLeaveNoPartOrTemporary)
{
    ScratchDir dir;
    // A directory in the record's place makes the rename fail.
    const fs::path blocked = dir.path() / "p" / "blocked.json";
    // A file cannot be renamed over a directory; the error is EISDIR. The folder inside keeps the
    // directory from being empty.
    fs::create_directories(blocked / "inside");
    auto failed = write_session_record(blocked, "/p", "codex", "blocked", "t", std::nullopt, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, EISDIR) << failed.error().message;
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(blocked.parent_path())) {
        left.push_back(entry.path());
    }
    // The temporary file must be removed on the way out of the failed rename too.
    EXPECT_EQ(left, std::vector<fs::path>{blocked});

    // Runs of one process storing one session at once each leave a whole
    // record behind.
    const fs::path path = dir.path() / "q" / "shared.json";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        // `t` is captured by value because the loop goes on changing it. The rest can be captured
        // by reference, as the threads are joined before it goes out of scope.
        writers.emplace_back([&, t] {
            // 8 threads with 20 stores each give 160 writes to one path, the first of them also
            // competing to make the folder `q`.
            for (int i = 0; i < 20; ++i) {
                EXPECT_TRUE(write_session_record(path, "/q", "codex", "shared", "tok-" + std::to_string(t),
                                                 std::nullopt, std::nullopt));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    auto record = read_session_record(path);
    ASSERT_TRUE(record);
    // Which thread stores last is open, so the check is that the record is whole and holds one of
    // their tokens.
    EXPECT_TRUE(record->token.starts_with("tok-"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) {
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

// A record in a folder someone else could write may be planted there, its
// token resuming a session of their choosing: such a store is not used.
TEST(SessionStoreFolders, FoldersOthersCouldChangeAreRefused)
{
    ScratchDir dir;
    test_support::ScopedEnv env;
    env.set("LOCALAPPDATA", (dir.path() / "state").string());
    const fs::path store = *session_store_dir(std::nullopt);
    // Below the scratch folder this is `state/tavrin/sessions/work-app/n.json`.
    const fs::path path = *session_file_path(store, "/work/app", "n");
    const fs::path theirs = dir.path() / "theirs";
    // A valid record under the right file name: if a lookup followed the link to this folder, it
    // would return `their-token`.
    ASSERT_TRUE(write_session_record(theirs / path.filename(), "/work/app", "codex", "n", "their-token", std::nullopt, std::nullopt));

    // Nothing stored yet: nothing to warn about, nothing made.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(lookup_session(store, "/work/app", "n").record);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // A lookup makes no folders; that is left to the first store.
    EXPECT_FALSE(fs::exists(dir.path() / "state"));

    fs::create_directory(dir.path() / "elsewhere");
    // The first link replaces `state/tavrin`, a folder above the store, and the second the
    // project's folder within it. Both levels must be checked, not just the last folder of the
    // path.
    const struct {
        fs::path planted;
        fs::path target;
    } links[] = {{store.parent_path(), dir.path() / "elsewhere"}, {path.parent_path(), theirs}};
    for (const auto& [planted, target] : links) {
        SCOPED_TRACE(planted);
        // Removes the link of the previous round without following it, so the targets keep their
        // contents.
        fs::remove_all(dir.path() / "state");
        fs::create_directories(planted.parent_path());
        fs::create_directory_symlink(target, planted);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(lookup_session(store, "/work/app", "n").record);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "tavrin: warning: the session store cannot be used: " + planted.string() +
                      " is a symbolic link; starting a new session\n");
        auto written = write_session_record(path, "/work/app", "codex", "n", "my-token", std::nullopt, std::nullopt);
        ASSERT_FALSE(written);
        // Unlike a lookup, which warns and carries on without a record, a store reports the
        // refusal to its caller as an error.
        EXPECT_EQ(written.error().code, EACCES);
        EXPECT_EQ(written.error().message, planted.string() + " is a symbolic link");
        // Read by its real path, this shows that the refused store did not replace the record
        // behind the link.
        EXPECT_EQ(read_session_record(theirs / path.filename())->token, "their-token");
        EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
    }
}

// The record is read from the folder checked, and stored back into it, even
// when the store's folders were renamed and replaced in between.
TEST(SessionStoreFolders, ARecordGoesBackWhereItWasRead)
{
    ScratchDir dir;
    const fs::path store = dir.path() / "store";
    const fs::path path = *session_file_path(store, "/work/app", "n");
    ASSERT_TRUE(write_session_record(path, "/work/app", "codex", "n", "tok-1", std::nullopt, std::nullopt));
    auto found = lookup_session(store, "/work/app", "n");
    ASSERT_TRUE(found.record);
    // The folder that was checked comes back with the record and has to be passed on when the
    // session is stored again.
    ASSERT_TRUE(found.folder);

    // A rename moves the folder to another path but leaves it the same folder, so what the lookup
    // returned still refers to it.
    fs::rename(store, dir.path() / "away");
    // With no folder passed, the store goes by the path and builds a second one where the first
    // used to be.
    ASSERT_TRUE(write_session_record(path, "/work/app", "codex", "n", "forged", std::nullopt, std::nullopt));
    ASSERT_TRUE(
        write_session_record(path, "/work/app", "codex", "n", "tok-2", found.record, std::nullopt, found.folder));
    // `tok-2` follows the folder to `away/work-app/n.json`, and the record now at the old path
    // stays untouched.
    EXPECT_EQ(read_session_record(dir.path() / "away" / path.parent_path().filename() / path.filename())->token,
              "tok-2");
    EXPECT_EQ(read_session_record(path)->token, "forged");
}

}  // namespace
