#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "command/scratch.hpp"
#include "os/account_files.hpp"
#include "scoped_env.hpp"
#include "shared_group.hpp"
#include "tavrin/judge_defaults.hpp"

using test_support::ScopedEnv;
namespace quorvel::tavrin {
namespace {

namespace fs = std::filesystem;
using command_test::Scratch;
using provider::ProviderErrorKind;

mode_t mode_of(const fs::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

std::string read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Judge-side configuration with every outside source pointed into a
// scratch directory: the state folder, the user's configuration folder and
// the harness runner's own variables.
class JudgeDefaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        env_.set("LOCALAPPDATA", (scratch_ / "state").string());
        env_.set("APPDATA", (scratch_ / "user-config").string());
        for (const char* name : {"TAVRIN_CONFIG", "TAVRIN_NO_CONFIG", "TAVRIN_MODE", "TAVRIN_BYPASS"}) {
            env_.set(name, std::nullopt);
        }
        env_.set("TMPDIR", (scratch_ / "tmp").string());
        fs::create_directories(scratch_ / "project");
        fs::create_directories(scratch_ / "user-config" / "tavrin");
        fs::create_directories(scratch_ / "tmp");
    }

    // The run ends with each test: a folder made for it goes.
    void TearDown() override { remove_run_defaults(); }

    // The one warning of a run whose state folder could not be used.
    std::string refused_warning(const std::string& why, const fs::path& file) const
    {
        return "quorvel: warning \u2014 provider error (judge-defaults): could not write quorvel's judge-side "
               "defaults to `" +
               defaults().string() + "`: " + why + "; this run keeps them in `" + file.string() +
               "` instead, removed at its end";
    }

    fs::path defaults() const { return scratch_ / "state" / "quorvel" / "judge-defaults-v1.toml"; }
    // How a warning names the group of `test_support::shared_group`.
    static std::string shared_name()
    {
        const gid_t group = test_support::shared_group().value_or(0);
        const auto name = platform::os::group_name(group);
        return name ? "`" + *name + "`" : std::to_string(group);
    }
    std::string project() const { return (scratch_ / "project").string(); }
    // This user's private temporary folder, where a run's own folder goes.
    fs::path private_temp() const { return scratch_ / "tmp" / ("quorvel-" + std::to_string(::geteuid())); }

    // The folders made for a run that are there now.
    std::vector<fs::path> run_folders() const
    {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(private_temp(), ignored)) {
            if (entry.path().filename().string().starts_with("judge-defaults-")) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    provider::Result<std::vector<fs::path>> write(const std::optional<fs::path>& judge_file = fs::path("judge.toml"))
    {
        return write_judge_defaults(judge_file, project(), warn_);
    }

    Scratch scratch_;
    ScopedEnv env_;
    std::vector<std::string> warnings_;
    Warn warn_ = [this](std::string_view line) { warnings_.emplace_back(line); };
};

TEST_F(JudgeDefaults, WritesTheDefaultsOnceAndListsTheJudgesFile)
{
    scratch_.write("project/tavrin.toml", "not toml at all [");
    auto files = write();
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_EQ(*files, (std::vector<fs::path>{defaults(), "judge.toml"})) << "no discovery with a judge file";
    EXPECT_EQ(scratch_.read("state/quorvel/judge-defaults-v1.toml"), "mode = \"read-only\"\n");

    // A file without its final line break is an older one: it is replaced.
    scratch_.write("state/quorvel/judge-defaults-v1.toml", "mode = \"read-only\"");
    ASSERT_TRUE(write());
    EXPECT_EQ(scratch_.read("state/quorvel/judge-defaults-v1.toml"), "mode = \"read-only\"\n");
}

// The judges read the file after it was checked: no one else may write it,
// whatever the umask, and one left writable by its group is made anew.
TEST_F(JudgeDefaults, TheDefaultsFileIsOursAloneWhateverTheUmask)
{
    const mode_t old = ::umask(002);
    auto files = write();
    ::umask(old);
    ASSERT_TRUE(files) << files.error().to_string();
    struct stat info {};
    ASSERT_EQ(::stat(defaults().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(defaults().c_str(), 0664), 0);
    ASSERT_TRUE(write());
    ASSERT_EQ(::stat(defaults().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(scratch_.read("state/quorvel/judge-defaults-v1.toml"), "mode = \"read-only\"\n");
}

// Judge-side runs read the defaults by their path: once the folder has been
// checked, a path that leads to another folder is refused, and what was put
// there is never rewritten or handed on; the run has them in a folder of its
// own from then on.
TEST_F(JudgeDefaults, AFolderReplacedAfterItWasCheckedIsRefused)
{
    ASSERT_TRUE(write());
    fs::rename(scratch_ / "state" / "quorvel", scratch_ / "state" / "away");
    fs::create_directory(scratch_ / "state" / "quorvel");
    scratch_.write("state/quorvel/judge-defaults-v1.toml", "mode = \"bypass\"\n");
    auto swapped = write();
    ASSERT_TRUE(swapped) << swapped.error().to_string();
    ASSERT_EQ(run_folders().size(), 1u);
    EXPECT_EQ(swapped->front(), run_folders()[0] / "judge-defaults-v1.toml");
    EXPECT_EQ(warnings_, std::vector<std::string>{refused_warning(
                             (scratch_ / "state" / "quorvel").string() + " was replaced after it was checked",
                             swapped->front())});
    EXPECT_EQ(scratch_.read("state/quorvel/judge-defaults-v1.toml"), "mode = \"bypass\"\n");

    // Once the run's folder is gone, the state folder is tried again:
    // deleted meanwhile, it is made and checked anew.
    remove_run_defaults();
    fs::remove_all(scratch_ / "state" / "quorvel");
    fs::remove_all(scratch_ / "state" / "away");
    auto anew = write();
    ASSERT_TRUE(anew) << anew.error().to_string();
    EXPECT_EQ(anew->front(), defaults());
    EXPECT_EQ(scratch_.read("state/quorvel/judge-defaults-v1.toml"), "mode = \"read-only\"\n");
}

TEST_F(JudgeDefaults, WithoutAStateFolderTheDefaultsGoBelowThePrivateTemporaryFolder)
{
    env_.set("LOCALAPPDATA", "");
    env_.set("XDG_STATE_HOME", std::nullopt);
    env_.set("HOME", std::nullopt);
    env_.set("TMPDIR", (scratch_ / "tmp").string());
    fs::create_directories(scratch_ / "tmp");
    auto files = write();
    ASSERT_TRUE(files) << files.error().to_string();
    const fs::path expected =
        scratch_ / "tmp" / ("quorvel-" + std::to_string(::geteuid())) / "quorvel" / "judge-defaults-v1.toml";
    EXPECT_EQ(files->front(), expected);
    EXPECT_TRUE(fs::is_regular_file(expected));
}

TEST_F(JudgeDefaults, DiscoveredFilesAreTheHeadsOfTheirChainsMadeAbsolute)
{
    scratch_.write("project/base.toml", "timeout = 30\n");
    scratch_.write("project/tavrin.toml", "extends = \"base.toml\"\n");
    scratch_.write("user-config/tavrin/config.toml", "model = \"m\"\n");
    env_.set("TAVRIN_MODE", "plan");
    auto files = write(std::nullopt);
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_EQ(*files, (std::vector<fs::path>{defaults(), scratch_ / "user-config/tavrin/config.toml",
                                             scratch_ / "project/tavrin.toml"}));

    // The environment's layer is no file: alone, it leaves the defaults.
    fs::remove(scratch_ / "user-config/tavrin/config.toml");
    fs::remove(scratch_ / "project/tavrin.toml");
    EXPECT_EQ(*write(std::nullopt), std::vector<fs::path>{defaults()});
}

TEST_F(JudgeDefaults, PostureComesFromTheStrongestLayerThatDecidesIt)
{
    const std::string judge_file = scratch_.path() / "judge.toml";
    const struct {
        std::string name;
        std::string judge_toml;
        std::string mode;
        std::string source;
    } rows[] = {
        {"the judge's own mode", "mode = \"edit\"\n", "edit", judge_file},
        {"bypass does not beat the defaults' mode", "bypass = true\n", "read-only", defaults().string()},
        {"nothing set by the judge", "timeout = 5\n", "read-only", defaults().string()},
    };
    for (const auto& row : rows) {
        scratch_.write("judge.toml", row.judge_toml);
        auto posture = judge_config(fs::path(judge_file), project(), warn_);
        ASSERT_TRUE(posture) << row.name << ": " << posture.error().to_string();
        EXPECT_EQ(posture->mode, row.mode) << row.name;
        EXPECT_EQ(posture->source, row.source) << row.name;
        EXPECT_EQ(posture->config_files, (std::vector<std::string>{defaults().string(), judge_file})) << row.name;
    }

    // Without the defaults' mode, `bypass` decides.
    scratch_.write("judge.toml", "bypass = true\n");
    const std::vector<fs::path> only_judge{judge_file};
    auto posture = read_judge_config(only_judge, project());
    ASSERT_TRUE(posture);
    EXPECT_EQ(posture->mode, "bypass");
    EXPECT_EQ(posture->source, judge_file);
    scratch_.write("judge.toml", "");
    EXPECT_EQ(read_judge_config(only_judge, project())->source, "default");
}

TEST_F(JudgeDefaults, ContextRecordsEventsByPostureUnlessTheProviderSays)
{
    scratch_.write("judge.toml", "mode = \"edit\"\n");
    const fs::path judge_file = scratch_.path() / "judge.toml";
    std::vector<std::string> warnings;
    const Warn warn = [&](std::string_view line) { warnings.emplace_back(line); };

    EXPECT_TRUE(judge_context(judge_file, project(), std::nullopt, warn)->record_events);
    EXPECT_FALSE(judge_context(judge_file, project(), false, warn)->record_events);
    scratch_.write("judge.toml", "mode = \"plan\"\n");
    EXPECT_FALSE(judge_context(judge_file, project(), std::nullopt, warn)->record_events);
    EXPECT_TRUE(warnings.empty());

    const fs::path missing = scratch_.path() / "missing.toml";
    auto context = judge_context(missing, project(), std::nullopt, warn);
    ASSERT_TRUE(context) << "an unreadable posture does not stop the run";
    EXPECT_FALSE(context->posture);
    EXPECT_FALSE(context->record_events);
    EXPECT_EQ(context->config_files, (std::vector<fs::path>{defaults(), missing}));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("quorvel: warning \u2014 provider error (judge-config): the judge's tavrin "
                                        "configuration could not be read: "))
        << warnings[0];
    EXPECT_TRUE(warnings[0].ends_with("; the judge's posture is unknown, so its prompt states the read-only default"))
        << warnings[0];

    auto posture = judge_config(missing, project(), warn_);
    ASSERT_FALSE(posture);
    EXPECT_EQ(posture.error().kind(), ProviderErrorKind::protocol);
}

// The defaults file holds one fixed line: where quorvel's state folder
// cannot be used, the run has it in a folder of its own, and fails only
// when that cannot be had either.
TEST_F(JudgeDefaults, WithNeitherFolderTheJudgeSideFails)
{
    const std::string open_lead = " is writable by its group (mode 0775), so another user could make that name lead "
                                  "to a file of theirs";
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;  // the state folder's, then the run's folder's
    } rows[] = {
        {"a file where either folder should be",
         [&] {
             scratch_.write("state", "a file where the folder should be");
             env_.set("TMPDIR", (scratch_ / "state").string());
         },
         "Not a directory (os error 20), nor to a folder made for this run: TMPDIR `" +
             (scratch_ / "state").string() + "` is not a folder"},
        // Whoever could rename a folder on the way could hand the judges a
        // file of theirs by that name, in either place.
        {"both ways open to its group",
         [&] {
             fs::create_directories(scratch_ / "state");
             for (const char* folder : {"state", "tmp"}) {
                 ASSERT_TRUE(test_support::share_with_group(scratch_ / folder));
                 ::chmod((scratch_ / folder).c_str(), 0775);
             }
         },
         (scratch_ / "state").string() + open_lead + ", nor to a folder made for this run: " +
             (scratch_ / "tmp").string() + open_lead},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (!test_support::shared_group()) {
            continue;
        }
        row.make();
        auto files = write();
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error(), provider::ProviderError::with_kind("judge-defaults",
                                                                    "could not write quorvel's judge-side defaults to `" +
                                                                        defaults().string() + "`: " + row.why,
                                                                    ProviderErrorKind::protocol));
        EXPECT_TRUE(warnings_.empty());
        remove_run_defaults();
        fs::remove_all(scratch_ / "state");
        env_.set("TMPDIR", (scratch_ / "tmp").string());
    }
}

// Under umask 002 with a group of one's own, as Debian and Ubuntu make
// every account, folders are 0775 and nobody else may change them: the
// defaults stay in the state folder, without a word.
TEST_F(JudgeDefaults, AGroupOfOnesFoldersKeepTheDefaultsInTheStateFolder)
{
    if (!test_support::own_group_of_one()) {
        GTEST_SKIP() << "this user's group holds others";
    }
    for (const char* folder : {"state", "state/quorvel", "tmp"}) {
        fs::create_directories(scratch_ / folder);
        ASSERT_EQ(::chmod((scratch_ / folder).c_str(), 0775), 0);
    }
    auto files = write();
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_EQ(files->front(), defaults());
    EXPECT_EQ(scratch_.read("state/quorvel/judge-defaults-v1.toml"), "mode = \"read-only\"\n");
    EXPECT_TRUE(warnings_.empty()) << warnings_.front();
    EXPECT_TRUE(run_folders().empty());
}

// A state folder named relatively is handed to the judges, who may run
// elsewhere, by its absolute path.
TEST_F(JudgeDefaults, ARelativeStateFolderIsHandedOnByItsAbsolutePath)
{
    const fs::path before = fs::current_path();
    fs::current_path(scratch_.path());
    env_.set("LOCALAPPDATA", "state");
    auto files = write();
    fs::current_path(before);
    ASSERT_TRUE(files) << files.error().to_string();
    EXPECT_EQ(files->front(), fs::canonical(scratch_.path()) / "state" / "quorvel" / "judge-defaults-v1.toml");
    EXPECT_TRUE(warnings_.empty());
}

// A judge's configuration that is a FIFO nobody writes to, or a device,
// fails the posture at once, naming the file, instead of being read.
TEST_F(JudgeDefaults, AJudgeFileThatIsNoRegularFileIsRefused)
{
    const fs::path fifo = scratch_ / "project" / "judge.toml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = scratch_ / "project" / "zero.toml";
    fs::create_symlink("/dev/zero", zero);
    const struct {
        fs::path file;
        const char* kind;
    } cases[] = {{fifo, "a FIFO"}, {zero, "a character device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        auto posture = judge_config(c.file, project(), warn_);
        ASSERT_FALSE(posture);
        EXPECT_EQ(posture.error(),
                  provider::ProviderError::with_kind("judge-config",
                                                     "the judge's tavrin configuration could not be read: `" +
                                                         c.file.string() + "` is not a regular file (" + c.kind + ")",
                                                     ProviderErrorKind::protocol));
    }
}

// Whoever could swap the defaults' folder could swap the file for one that
// frees the judges: a folder that others could change is refused, and what
// it holds is never read, rewritten or listed; so is a folder that cannot
// be made. The file holds one fixed line, so the run goes on with it in a
// folder of its own: made once, private, warned about once, and gone at the
// run's end.
TEST_F(JudgeDefaults, AStateFolderThatCannotBeUsedLeavesTheDefaultsToAFolderOfTheRun)
{
    const fs::path folder = scratch_ / "state" / "quorvel";
    const auto plant = [&](const fs::path& where) {
        fs::create_directories(where);
        std::ofstream(where / "judge-defaults-v1.toml") << "mode = \"bypass\"\n";
    };
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;
        // The warning, when it is not that the state folder was refused
        // for `why`.
        std::optional<std::string> warning = std::nullopt;
    } rows[] = {
        {"a file where the state folder should be", [&] { scratch_.write("state", "a file"); },
         "Not a directory (os error 20)"},
        {"a link to a folder of someone else's",
         [&] {
             plant(scratch_ / "theirs");
             fs::create_directories(scratch_ / "state");
             fs::create_directory_symlink(scratch_ / "theirs", folder);
         },
         folder.string() + " is a symbolic link"},
        {"a folder others may write",
         [&] {
             plant(folder);
             fs::permissions(folder, fs::perms::all);
         },
         folder.string() + " is writable by others (mode 0777)"},
        // The judges find the file by its name: a member of the group could
        // rename the folder away and put one of theirs in its place. Nothing
        // failed: the warning says what to change instead.
        {"a state folder its group may write",
         [&] {
             plant(folder);
             ASSERT_TRUE(test_support::share_with_group(scratch_ / "state"));
             ::chmod((scratch_ / "state").c_str(), 0775);
         },
         "",
         "quorvel: warning \u2014 `" + (scratch_ / "state").string() + "` may be written by group " + shared_name() +
             " (mode 0775), so the judges get their read-only defaults from a folder made for this run; `chmod g-w " +
             (scratch_ / "state").string() + "` keeps them in `" + folder.string() + "`"},
        {"a way others and its group may write",
         [&] {
             plant(folder);
             ::chmod((scratch_ / "state").c_str(), 0757);
             env_.set("LOCALAPPDATA", (scratch_ / "state" / "team").string());
             fs::create_directories(scratch_ / "state" / "team");
             ASSERT_TRUE(test_support::share_with_group(scratch_ / "state" / "team"));
             ::chmod((scratch_ / "state" / "team").c_str(), 0775);
         },
         "",
         "quorvel: warning \u2014 `" + (scratch_ / "state").string() + "` may be written by others (mode 0757) and `" +
             (scratch_ / "state" / "team").string() + "` may be written by group " + shared_name() +
             " (mode 0775), so the judges get their read-only defaults from a folder made for this run; `chmod g-w " +
             (scratch_ / "state" / "team").string() + "` and `chmod o-w " + (scratch_ / "state").string() +
             "` keep them in `" + (scratch_ / "state" / "team" / "quorvel").string() + "`"},
        // Another user's folder is not the user's to change.
        {"a way through another user's folder",
         [&] {
             plant(folder);
             fs::create_directories(scratch_ / "state" / "theirs" / "state");
             env_.set("LOCALAPPDATA", (scratch_ / "state" / "theirs" / "state").string());
             ASSERT_EQ(::chown((scratch_ / "state" / "theirs").c_str(), 4242, 4242), 0);
         },
         "",
         "quorvel: warning \u2014 `" + (scratch_ / "state" / "theirs").string() +
             "` belongs to uid 4242, so the judges get their read-only defaults from a folder made for this run; a "
             "state folder (`LOCALAPPDATA` or `XDG_STATE_HOME`) on a way that only you and root can change keeps "
             "them there"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.warning && (!test_support::shared_group() || ::geteuid() != 0)) {
            continue;
        }
        env_.set("LOCALAPPDATA", (scratch_ / "state").string());
        fs::remove_all(scratch_ / "state");
        fs::remove_all(scratch_ / "theirs");
        warnings_.clear();
        row.make();
        auto files = write();
        ASSERT_TRUE(files) << files.error().to_string();
        const auto made = run_folders();
        ASSERT_EQ(made.size(), 1u);
        const fs::path file = made[0] / "judge-defaults-v1.toml";
        EXPECT_EQ(*files, (std::vector<fs::path>{file, "judge.toml"}));
        EXPECT_EQ(mode_of(made[0]), 0700u);
        EXPECT_EQ(mode_of(file), 0600u);
        EXPECT_EQ(read(file), "mode = \"read-only\"\n");
        EXPECT_EQ(warnings_, std::vector<std::string>{row.warning.value_or(refused_warning(row.why, file))});
        if (fs::is_directory(folder)) {
            EXPECT_EQ(read(folder / "judge-defaults-v1.toml"), "mode = \"bypass\"\n") << "theirs, untouched";
        }

        // The run's later judges have the same file, without a word more.
        auto again = write();
        ASSERT_TRUE(again) << again.error().to_string();
        EXPECT_EQ(again->front(), file);
        EXPECT_EQ(warnings_.size(), 1u);

        remove_run_defaults();
        EXPECT_TRUE(run_folders().empty());
    }
}

TEST_F(JudgeDefaults, SixteenJudgesAtOnceWriteItWithoutError)
{
    const auto sixteen_judges = [this] {
        std::vector<provider::Result<std::vector<fs::path>>> results(16, std::vector<fs::path>{});
        {
            std::vector<std::jthread> judges;
            for (auto& result : results) {
                judges.emplace_back(
                    [&result, this] { result = write(); });
            }
        }
        for (const auto& result : results) {
            ASSERT_TRUE(result) << result.error().to_string();
            EXPECT_EQ(result->front(), defaults());
        }
    };
    const auto inode = [this] {
        struct stat info{};
        EXPECT_EQ(::stat(defaults().c_str(), &info), 0);
        return info.st_ino;
    };
    sixteen_judges();
    const auto written = inode();
    sixteen_judges();
    EXPECT_EQ(inode(), written) << "a file with the right content is only read, never replaced";
    EXPECT_EQ(scratch_.read("state/quorvel/judge-defaults-v1.toml"), "mode = \"read-only\"\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(defaults().parent_path())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary is left behind";
}

}  // namespace
}  // namespace quorvel::tavrin
