/*
 * Checks how a run moves long prompts off the command line, writes captured output and opens its
 * history, using real files, links and permissions in scratch folders. A plan goes through
 * stage_prompt_files, which changes its delivery or names a staged file in it, while StagedFiles
 * holds the path and removes the file when it is destroyed. Environment variables are set before
 * the call under test, since they decide where its files may go. Failures come back as error
 * values or as text on standard error, and the tests compare that wording closely.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "config_env_support.hpp"
#include "file_bytes.hpp"
#include "io/history/history_writer.hpp"
#include "io/hooks/install.hpp"
#include "io/run/side_files.hpp"
#include "run_test_support.hpp"

namespace {

using tavrin_core::domain::config::FileConfig;
using tavrin_core::io::run::FallbackReport;
using tavrin_core::io::run::InvocationPlan;
using tavrin_core::io::run::PromptDelivery;
using tavrin_core::io::run::RunRequest;
using tavrin_core::io::run::RunResult;
using tavrin_core::io::run::StagedFiles;
namespace run = tavrin_core::io::run;

// The limit is 65536 bytes, inclusive: a prompt of that size stays an argument and one byte more
// moves it to standard input. A prompt that is already streamed stays streamed. None of these
// cases needs a file.
TEST(SideFiles, OnlyTextsPastTheInlineLimitLeaveTheCommandLine)
{
    struct Case {
        std::size_t prompt_bytes;
        PromptDelivery before, after;
    };
    const Case cases[] = {
        {65536, PromptDelivery::argument, PromptDelivery::argument},
        {65537, PromptDelivery::argument, PromptDelivery::standard_input},
        {65537, PromptDelivery::streamed, PromptDelivery::streamed},
    };
    for (const auto& c : cases) {
        InvocationPlan plan = run_test::plan_for("claude-code", "claude", std::string(c.prompt_bytes, 'p'));
        // Set by hand so that the row, not the plan's default, decides the starting state.
        plan.prompt_delivery = c.before;
        StagedFiles staged;
        ASSERT_TRUE(run::stage_prompt_files(plan, std::nullopt, 0, "tag", staged));
        EXPECT_EQ(plan.prompt_delivery, c.after) << c.prompt_bytes;
        EXPECT_TRUE(staged.paths().empty());
    }

    // A long system prompt rides standard input with the prompt on a
    // harness without a system option.
    InvocationPlan codex = run_test::plan_for("codex", "codex");
    StagedFiles staged;
    // At 70000 bytes the system prompt is past the 65536 limit. The prompt's own delivery changes
    // with it, and no file is named in the plan.
    ASSERT_TRUE(run::stage_prompt_files(codex, std::string(70000, 's'), 0, "tag", staged));
    EXPECT_EQ(codex.prompt_delivery, PromptDelivery::standard_input);
    EXPECT_FALSE(codex.system_file);
}

TEST(SideFiles, ALongSystemPromptIsStagedPrivatelyAndRemovedWithTheRun)
{
    config_test::ScopedEnv env;
    config_test::ScratchDir dir;
    env.set("TMPDIR", dir.path().string());
    // Declared outside the block so that the path can still be checked after StagedFiles is gone.
    std::filesystem::path staged_path;
    {
        StagedFiles staged;
        InvocationPlan plan = run_test::plan_for("claude-code", "claude");
        ASSERT_TRUE(run::stage_prompt_files(plan, std::string(70000, 's'), 3, "abc", staged));
        ASSERT_EQ(staged.paths().size(), 1U);
        staged_path = staged.paths().front();
        EXPECT_EQ(plan.system_file, staged_path.string());
        // Only the long text moves; the prompt itself stays on the command line.
        EXPECT_EQ(plan.prompt_delivery, PromptDelivery::argument);
        EXPECT_TRUE(staged_path.filename().string().starts_with("tavrin-input-claude-code-"));
        // The index 3 and the tag `abc` given to the call end the name.
        EXPECT_TRUE(staged_path.filename().string().ends_with("-3-abc.txt"));
        EXPECT_EQ(std::filesystem::file_size(staged_path), 70000U);
        // The mask leaves the nine read, write and execute bits, which must come to 0600: no
        // access for group or others.
        EXPECT_EQ(std::filesystem::status(staged_path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // The folder is this user's own.
        EXPECT_EQ(std::filesystem::status(staged_path.parent_path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    }
    // The end of the block destroyed StagedFiles, and that alone must have removed the file.
    EXPECT_FALSE(std::filesystem::exists(staged_path));
    // Two calls in a row must differ, because the tag is part of a staged file's name and equal
    // tags could make two names collide.
    EXPECT_NE(run::run_file_tag(), run::run_file_tag());
}

// A staged prompt that cannot be written where its name would go on
// leading to it is a failed write, and says so: nothing is staged, and
// nothing is made in a temporary directory that others may change.
TEST(SideFiles, ASystemPromptThatCannotBeStagedIsAFailedWrite)
{
    config_test::ScopedEnv env;
    config_test::ScratchDir dir;
    // The expected message is built from this path, so links in it are resolved before it goes
    // into TMPDIR.
    const auto tmp = std::filesystem::canonical(dir.path());
    // Mode 0777 without the sticky bit lets any user rename or remove what others put here, which
    // is why staging refuses the folder.
    std::filesystem::permissions(tmp, std::filesystem::perms::all);
    env.set("TMPDIR", tmp.string());
    StagedFiles staged;
    InvocationPlan plan = run_test::plan_for("claude-code", "claude");
    const auto failed = run::stage_prompt_files(plan, std::string(70000, 's'), 3, "abc", staged);
    ASSERT_FALSE(failed);
    const std::string message = failed.error().message();
    const std::string file = (tmp / ("quorvel-" + std::to_string(::geteuid()))).string() + "/tavrin-input-claude-code-";
    // Only the start and the end of the message are compared; the part of the file name between
    // the harness and the index is left open.
    EXPECT_TRUE(message.starts_with("could not write prompt file `" + file)) << message;
    EXPECT_TRUE(message.ends_with("-3-abc.txt`: " + tmp.string() +
                                  " is writable by others without the sticky bit (mode 0777)"))
        << message;
    EXPECT_TRUE(staged.paths().empty());
    // Not even the per-user folder named in the message may have been made.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    // The plan must not name a file that was never written.
    EXPECT_FALSE(plan.system_file);
}

// Builds a result with the same text as harness and harness id. Standard error and the other
// members keep their defaults, so a test can see that an empty stream still gets its file.
RunResult captured(std::string harness, std::string out)
{
    RunResult result;
    result.harness = harness;
    result.harness_id = harness;
    result.stdout_text = std::move(out);
    return result;
}

// Two results share the name codex, so their files carry a number; goose appears once and gets
// none. The missing folders `out` and `nested` are made on the way.
TEST(SideFiles, CapturedOutputIsNamedByHarnessAndPositionWhenShared)
{
    config_test::ScratchDir dir;
    const std::vector<RunResult> results{captured("codex", "a"), captured("codex", "b"), captured("goose", "")};
    ASSERT_TRUE(run::write_captured_output(dir.path() / "out" / "nested", results));
    const auto out = dir.path() / "out" / "nested";
    EXPECT_EQ(run_test::read(out / "codex-0.stdout"), "a");
    EXPECT_EQ(run_test::read(out / "codex-1.stdout"), "b");
    EXPECT_TRUE(std::filesystem::exists(out / "codex-1.stderr"));
    EXPECT_TRUE(std::filesystem::exists(out / "goose.stdout"));
    EXPECT_TRUE(std::filesystem::exists(out / "goose.stderr"));

    // A plain file stands where a folder is needed, so the write fails for root too, which a
    // folder without write permission would not ensure.
    const auto blocked = dir.write("file", "x");
    const auto failed = run::write_captured_output(blocked / "sub", results);
    ASSERT_FALSE(failed);
    // The system's own reason follows the colon and is not compared.
    EXPECT_TRUE(failed.error().message().starts_with("could not write output to `" + (blocked / "sub").string() + "`: "));
}

// Paths the user names are theirs, and their links are followed, except
// where someone else could have put the link: in a folder others may
// write, a link of another user's is refused, and nothing is written or
// made where it leads; folders that are missing are made in the folder held
// above them.
TEST(SideFiles, UserNamedFilesFollowNoLinkAnotherUserCouldHavePlanted)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a link to another user needs root";
    }
    config_test::ScratchDir scratch;
    const auto dir = std::filesystem::canonical(scratch.path());
    const auto shared = dir / "shared";
    std::filesystem::create_directories(shared);
    // Mode 1777, as on a usual /tmp: the sticky bit keeps users from removing each other's
    // entries, but anyone may still add a link.
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directory_symlink(dir / "elsewhere", shared / "planted");
    // lchown changes the link itself; chown would follow it and give away `elsewhere` instead. The
    // new owner has to differ from root, who runs the test.
    ASSERT_EQ(::lchown((shared / "planted").c_str(), 65534, 65534), 0);
    // `new` does not exist, so a writer that followed the link would have to make it inside
    // `elsewhere`, where the emptiness check would find it.
    const auto below = shared / "planted" / "new";
    const std::string refusal = "the link `" + (shared / "planted").string() + "` belongs to uid 65534, in a folder "
                                "others may write";

    const std::vector<RunResult> results{captured("codex", "a")};
    const struct {
        const char* name;
        // Gives an empty string on success, in which the refusal cannot be found, so a write that
        // goes through fails the row.
        std::function<std::string()> write;  // the error text
    } rows[] = {
        {"captured output",
         [&] {
             auto written = run::write_captured_output(below, results);
             return written ? std::string() : written.error().message();
         }},
        {"a harness's settings file",
         [&] {
             auto written = tavrin_core::io::hooks::write_harness_file(below / "settings.json", "{}");
             return written ? std::string() : written.error().message();
         }},
        {"the history pointer file",
         [&] {
             auto writer = tavrin_core::io::history::HistoryWriter::open(dir / "history", dir, "s", {});
             EXPECT_TRUE(writer) << writer.error().message;
             // Standard error is captured only after this call, so the refusal has to come from
             // appending the line, not from naming the file.
             writer->set_pointer_file(below / "pointer.ndjson");
             ::testing::internal::CaptureStderr();
             (void)writer->append_pointer_line("codex");
             return ::testing::internal::GetCapturedStderr();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Searched for anywhere in the text, since each writer puts its own words around the
        // refusal.
        EXPECT_NE(row.write().find(refusal), std::string::npos);
        // Checked after each row, so a stray file is blamed on the writer that made it.
        EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    }

    // A settings file's own name may be a link of the user's (a dotfiles
    // checkout), written through and kept; one of another user's there is
    // refused like one on the way.
    {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the link is used. `elsewhere` is no longer empty from here on, so this block has to come
        // after the loop.
        std::ofstream(dir / "elsewhere" / "victim") << "private\n";
        std::filesystem::create_symlink(dir / "elsewhere" / "victim", shared / "settings.json");
        ASSERT_EQ(::lchown((shared / "settings.json").c_str(), 65534, 65534), 0);
        auto written = tavrin_core::io::hooks::write_harness_file(shared / "settings.json", "{}");
        ASSERT_FALSE(written);
        EXPECT_NE(written.error().message().find("the link `" + (shared / "settings.json").string() +
                                                 "` belongs to uid 65534, in a folder others may write"),
                  std::string::npos)
            << written.error().message();
        // The refusal must come before the target is opened for writing, or its text would already
        // be cut off.
        EXPECT_EQ(test_support::read_bytes(dir / "elsewhere" / "victim"), "private\n");
        // The same link now belongs to the user running the test, and its owner is the one thing
        // that changed between refusal and success.
        ASSERT_EQ(::lchown((shared / "settings.json").c_str(), 0, 0), 0);
        ASSERT_TRUE(tavrin_core::io::hooks::write_harness_file(shared / "settings.json", "{}"));
        EXPECT_EQ(test_support::read_bytes(dir / "elsewhere" / "victim"), "{}");
        // Renaming a new file over the link's name would also store the text, but would turn the
        // user's link into a plain file.
        EXPECT_TRUE(std::filesystem::is_symlink(shared / "settings.json"));
    }
}

TEST(SideFiles, HistoryLabelsAreCheckedEvenWithHistoryOff)
{
    RunRequest request;
    // Labels are checked before the history switch is looked at, so a malformed one fails the run
    // either way.
    request.history = false;
    request.history_labels = {"no-equals"};
    const auto opened = run::open_history(request, FileConfig{}, "/tmp", std::vector<std::string>{"p"});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "invalid history label: invalid history label `no-equals`: expected KEY=VALUE");
}

TEST(SideFiles, HistoryWithoutADirectoryIsSkipped)
{
    config_test::ScopedEnv env;
    env.set("LOCALAPPDATA", std::nullopt);
    env.set("XDG_STATE_HOME", std::nullopt);
    RunRequest request;
    request.history = true;
    const auto opened = run::open_history(request, FileConfig{}, "/tmp", std::vector<std::string>{"p"});
    // Success holding an empty optional means the run goes on without history; it is not an error.
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->has_value());

    config_test::ScratchDir dir;
    // A folder named in the request is used although both variables are still unset.
    request.history_dir = dir.path();
    request.history_name = "Fix It";
    const auto open = run::open_history(request, FileConfig{}, dir.path(), std::vector<std::string>{"p"});
    ASSERT_TRUE(open && open->has_value());
    // The name is lower-cased and its space becomes a hyphen.
    EXPECT_EQ((*open)->session_slug(), "fix-it");
    EXPECT_TRUE(std::filesystem::path(run::history_file_text(**open)).is_absolute());
    // The folder would still resolve, so the dry run alone is what turns history off here.
    request.dry_run = true;
    EXPECT_FALSE(run::open_history(request, FileConfig{}, dir.path(), std::vector<std::string>{"p"})->has_value());
}

// The request's knob picks the advice: a command-line user is told of the flag, while a user of
// settings is pointed to tavrin.toml. The warning is compared whole, and the run still succeeds
// without history.
TEST(SideFiles, HistoryWithoutADirectoryWarnsNamingWhatTheCallersUsersSet)
{
    using tavrin_core::domain::config::Knob;
    const std::pair<Knob, std::string> cases[] = {
        {Knob::flag, "pass --history-dir, set `history_dir`, or TAVRIN_HISTORY_DIR"},
        {Knob::setting, "set `history_dir` in tavrin.toml, or TAVRIN_HISTORY_DIR"},
    };
    for (const auto& [knob, advice] : cases) {
        config_test::ScopedEnv env;
        for (auto variable : {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME"}) {
            env.set(variable, std::nullopt);
        }
        RunRequest request;
        request.history = true;
        request.knob = knob;
        testing::internal::CaptureStderr();
        const auto opened = run::open_history(request, FileConfig{}, "/tmp", std::vector<std::string>{"p"});
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "tavrin: warning: history is enabled but no history directory could be resolved (" + advice +
                      "); skipping history for this run\n");
        ASSERT_TRUE(opened);
        EXPECT_FALSE(opened->has_value());
    }
}

// The result is a pointer into the given vector, compared by address, so the vector must outlive
// it.
TEST(SideFiles, TheSessionIsFedByTheResultThatRan)
{
    std::vector<RunResult> results{captured("claude-code", ""), captured("codex", "")};
    // Without a fallback report the first result is taken.
    EXPECT_EQ(run::session_result(results, std::nullopt), &results[0]);
    FallbackReport chain;
    // The report names a harness, which is looked up among the results: codex is the second.
    chain.ran = "codex";
    EXPECT_EQ(run::session_result(results, chain), &results[1]);
    // A report in which nothing ran gives null even though results exist; the first one is not
    // used in its place.
    chain.ran.reset();
    EXPECT_EQ(run::session_result(results, chain), nullptr);
    // With no results there is no first one to point to.
    EXPECT_EQ(run::session_result({}, std::nullopt), nullptr);
}

}  // namespace
