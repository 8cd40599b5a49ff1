// Installing a pre-tool hook into each harness's own files and putting those
// files back afterwards, byte for byte and mode for mode.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "domain/harness/harness_descriptor.hpp"
#include "harness_test_support.hpp"
#include "io/hooks/install.hpp"
#include "io/hooks/settings_restore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_core::io::hooks;
using harness_test::read_bytes;
using harness_test::write_bytes;
using tavrin_core::domain::harness::find_descriptor;
using tavrin_core::domain::harness::HarnessDescriptor;
using tavrin_core::domain::harness::registry;
using Status = HookFileStatus;

// Every install in these tests uses this spec, apart from the refused-name test, which changes a
// copy. The plugin name ends up in paths such as `.github/hooks/tavrin-mock.json` and
// `.agents/plugins/tavrin-mock`, so the fixture's older files must carry the same name to be
// replaced.
const HookSpec mock_hook{.command = "/usr/bin/tavrin mock any --rules /r/rules.json", .plugin_name = "tavrin-mock"};

// The mode is set by a separate chmod because a mode given at creation is narrowed by the umask,
// and rewriting an existing file keeps its old mode. A failed ASSERT here returns from this helper
// only; the calling test runs on, marked as failed.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0644)
{
    write_bytes(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Everything under a folder: each entry's kind, mode, bytes or link target.
std::map<std::string, std::string> tree(const fs::path& root)
{
    // Keyed by path in a sorted map, so two snapshots compare equal whatever order the directory
    // iterator visits entries in.
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // lstat describes the link itself; stat would report the mode of the file behind it and
        // hide a link that was replaced by a plain file.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        // The mask drops the file-type bits and keeps permissions plus setuid, setgid and sticky.
        // The number is printed in decimal, so expectations must use decimal too.
        std::string facts = std::to_string(st.st_mode & 07777) + " ";
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be recorded as a folder.
        if (entry.is_symlink()) {
            facts += "link " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            facts += "dir";
        } else {
            facts += "file " + read_bytes(entry.path());
        }
        entries[entry.path().lexically_relative(root).string()] = facts;
    }
    return entries;
}

// A success gives a fixed text instead of reaching for an error that isn't there, so a test
// expecting a refusal fails with a readable mismatch.
std::string error_of(const HookResult& result)
{
    return result ? std::string("(installed)") : result.error().message();
}

// A project that already holds each harness's files, some of them with
// Windows line ends, tight modes or behind a symbolic link.
class HookProject : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Windows line ends, the user's own key and mode 0640 would all be lost if restore wrote
        // JSON back from a parsed form; only the saved bytes and mode bring them back.
        write_file(dir() / ".claude/settings.json", "{\r\n  \"model\": \"opus\",\r\n  \"hooks\": {}\r\n}\r\n", 0640);
        // Holds someone else's hook under an event already in use, so the install has to work
        // beside an existing entry.
        write_file(dir() / ".codex/hooks.json",
                   R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"lint"}]}]}})", 0600);
        write_file(dir() / ".agents/plugins/other/plugin.json", "{}\n");
        write_file(dir() / "shared/qwen.json", R"({"permissions":{"allow":["Read"]}})");
        fs::create_directories(dir() / ".qwen");
        // The link target is relative to `.qwen`, so it leads to `shared/qwen.json` in the same
        // project and both ends show up in a snapshot.
        fs::create_symlink("../shared/qwen.json", dir() / ".qwen/settings.json");
        write_file(dir() / ".crush.json", R"({"options":{"debug":true}})", 0664);
        // Both names crush may use exist here. This one does not parse, so an install that touched
        // it would be refused or would change its bytes.
        write_file(dir() / "crush.json", "not even json");
        write_file(dir() / ".github/hooks/team.json", R"({"version":1,"hooks":{}})");
        // Named after the mock hook, as if from an earlier install: this file is the tool's own to
        // update, while `team.json` beside it belongs to the user.
        write_file(dir() / ".github/hooks/tavrin-mock.json",
                   R"({"version":1,"hooks":{"preToolUse":[{"type":"command","bash":"old","powershell":"old"}]}})");
        write_file(dir() / ".cursor/hooks.json",
                   "{\"version\":1,\"hooks\":{\"beforeShellExecution\":[{\"command\":\"./audit.sh\"}]}}", 0600);
        // A plugin script left by an earlier version, and the user's own plugin.
        write_file(dir() / ".opencode/plugin/tavrin-mock.js", older_opencode_script, 0755);
        write_file(dir() / ".opencode/plugin/team.js", "export const team = async () => ({});\n");
    }

    // The first line matches that of the current script and the rest differs, so recognising the
    // header alone would wrongly count this file as up to date.
    static constexpr const char* older_opencode_script =
        "// tavrin-mock OpenCode plugin \xe2\x80\x94 installed by tavrin.\n"
        "export const tavrin_mock = async () => ({ \"tool.execute.before\": async () => {} });\n";

    const fs::path& dir() const { return scratch_.path(); }

    // The launch plan's sequence for one harness: a dry run, the capture of
    // the files it names, then the real install.
    void install(const HarnessDescriptor& harness, SettingsRestore& record)
    {
        const HookLocation here = ProjectDir{dir()};
        // The last argument, true, asks for a dry run: it returns the paths and statuses an
        // install would produce, without writing.
        const auto planned = install_hooks(here, harness, mock_hook, true);
        ASSERT_TRUE(planned) << harness.id << ": " << planned.error().message();
        std::vector<fs::path> paths;
        for (const WrittenHookFile& file : *planned) {
            paths.push_back(file.path);
        }
        // The capture has to come before the real install; taken afterwards, it would save the
        // installed bytes as the originals.
        auto captured = capture_restore(paths);
        ASSERT_TRUE(captured) << harness.id;
        // The record grows harness by harness. If a path is captured twice, the earlier capture is
        // the one restored, so a file shared by two harnesses goes back to its state before the
        // first install.
        merge_install(record, std::move(*captured));
        const auto installed = install_hooks(here, harness, mock_hook, false);
        ASSERT_TRUE(installed) << harness.id << ": " << installed.error().message();
        // Paths, statuses and order must all match the plan, since the plan decided what was
        // captured: a file written but not planned could not be put back.
        EXPECT_EQ(*installed, *planned) << harness.id;
    }

    // Harnesses are installed one after another in registry order, so later captures see what
    // earlier installs wrote. A failed ASSERT inside install() ends that harness only, and the
    // loop goes on.
    SettingsRestore install_all()
    {
        SettingsRestore record;
        for (const HarnessDescriptor& harness : registry()) {
            install(harness, record);
        }
        return record;
    }

    harness_test::ScratchDir scratch_;
};

TEST_F(HookProject, InstallThenRestoreLeavesEveryFileAsItWas)
{
    const auto before = tree(dir());
    SettingsRestore record = install_all();

    const auto during = tree(dir());
    // Guards against an empty success: if the install wrote nothing, the comparison after restore
    // would pass without proving anything.
    EXPECT_NE(during, before);
    EXPECT_NE(read_bytes(dir() / ".claude/settings.json").find("\"command\": \"/usr/bin/tavrin mock any"),
              std::string::npos);
    // The fixture wrote this file on one line, so the indented opening shows that it was
    // rewritten.
    EXPECT_TRUE(read_bytes(dir() / ".github/hooks/tavrin-mock.json").starts_with("{\n  \"version\": 1,\n  \"hooks\""));
    EXPECT_NE(read_bytes(dir() / ".opencode/plugin/tavrin-mock.js"), older_opencode_script);
    // The user's hook under `beforeShellExecution` must survive next to the added `preToolUse`
    // key.
    EXPECT_NE(read_bytes(dir() / ".cursor/hooks.json").find("\"./audit.sh\""), std::string::npos);
    EXPECT_NE(read_bytes(dir() / ".cursor/hooks.json").find("\"preToolUse\""), std::string::npos);
    EXPECT_TRUE(fs::exists(dir() / ".agents/plugins/tavrin-mock/hooks/hooks.json"));
    EXPECT_EQ(read_bytes(dir() / "crush.json"), "not even json");
    // The hook went through the link into the shared file, and the link is still a link. Replacing
    // `.qwen/settings.json` by a rename over it would break the second check.
    EXPECT_NE(read_bytes(dir() / "shared/qwen.json").find("tavrin mock"), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(dir() / ".qwen/settings.json"));
    // 0640 is 6*64 + 4*8 = 416 in the decimal form tree() prints; the trailing space keeps a
    // longer number from matching.
    EXPECT_EQ(during.at(".claude/settings.json").substr(0, 4), "416 ");  // 0640 kept
    for (const auto& [path, facts] : during) {
        // No temporary file may stay behind in the project once an install has finished.
        EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
    }

    // restore consumes the record and returns the paths it could not put back, so an empty list
    // means that all went well.
    EXPECT_EQ(restore(std::move(record)), std::vector<RestoreFailure>{});
    EXPECT_EQ(tree(dir()), before);
}

TEST_F(HookProject, RestoreAfterARunThatDamagedOrDroppedTheFiles)
{
    const auto before = tree(dir());
    SettingsRestore record = install_all();

    // What a crashed harness may leave behind: a file replaced by another
    // with a wider mode, files deleted, a folder the user had and one the
    // install created deleted with everything in them.
    fs::remove(dir() / ".claude/settings.json");
    // Both content and mode are wrong now: restore must bring back the CRLF text and narrow 0666
    // to 0640.
    write_file(dir() / ".claude/settings.json", "{garbage", 0666);
    fs::remove(dir() / ".codex/hooks.json");
    // The user's folder has to be made again along with its file, and tree() compares folder modes
    // as well.
    fs::remove_all(dir() / ".cursor");
    // This folder did not exist before the install, so finding it gone already must count as done,
    // not as a failure.
    fs::remove_all(dir() / ".agents/plugins/tavrin-mock");
    write_file(dir() / ".opencode/plugin/tavrin-mock.js", "// half a scri", 0600);
    // `.qwen/settings.json` now dangles. Restore has to recreate the file behind the link; writing
    // a plain file in the link's place would fail the comparison.
    fs::remove(dir() / "shared/qwen.json");

    EXPECT_EQ(restore(std::move(record)), std::vector<RestoreFailure>{});
    EXPECT_EQ(tree(dir()), before);
}

// The installing process dies after writing every harness's files; the
// record it captured beforehand is all the restore needs.
TEST_F(HookProject, RestoreAfterTheInstallerWasKilled)
{
    const auto before = tree(dir());
    // Unlike install_all(), this captures for all harnesses before any of them is installed, and
    // in the parent, whose memory the child cannot change after the fork.
    SettingsRestore record;
    for (const HarnessDescriptor& harness : registry()) {
        const auto planned = install_hooks(ProjectDir{dir()}, harness, mock_hook, true);
        ASSERT_TRUE(planned) << harness.id;
        std::vector<fs::path> paths;
        for (const WrittenHookFile& file : *planned) {
            paths.push_back(file.path);
        }
        auto captured = capture_restore(paths);
        ASSERT_TRUE(captured) << harness.id;
        merge_install(record, std::move(*captured));
    }

    const pid_t installer = ::fork();
    ASSERT_NE(installer, -1);
    // The child must not return into the test runner, or the remaining tests would run twice. It
    // leaves through _exit when an install fails, which skips destructors and exit handlers, or
    // through SIGKILL, which cannot be caught and so allows no cleanup.
    if (installer == 0) {
        for (const HarnessDescriptor& harness : registry()) {
            if (!install_hooks(ProjectDir{dir()}, harness, mock_hook, false)) {
                ::_exit(1);
            }
        }
        ::raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(installer, &status, 0), installer);
    // Tells the intended kill from exit code 1, which means an install failed and the files may be
    // incomplete.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the installer failed: " << status;
    EXPECT_TRUE(fs::exists(dir() / ".agents/plugins/tavrin-mock/hooks/hooks.json"));
    EXPECT_NE(tree(dir()), before);

    EXPECT_EQ(restore(std::move(record)), std::vector<RestoreFailure>{});
    EXPECT_EQ(tree(dir()), before);
}

TEST_F(HookProject, RestoreAfterAnInstallThatStoppedHalfway)
{
    const auto before = tree(dir());
    const HarnessDescriptor& goose = *find_descriptor("goose");
    const HookLocation here = ProjectDir{dir()};
    const auto planned = install_hooks(here, goose, mock_hook, true);
    ASSERT_TRUE(planned);
    // Goose's plan holds two files, the plugin manifest first and then `hooks/hooks.json`. That
    // order is what leaves the manifest behind when the second step fails.
    auto record = capture_restore(std::vector{(*planned)[0].path, (*planned)[1].path});
    ASSERT_TRUE(record);
    // Only missing folders are listed, outermost first. `.agents/plugins` is absent from the list
    // because the fixture already put another plugin there.
    EXPECT_EQ(record->created_dirs,
              (std::vector<fs::path>{dir() / ".agents/plugins/tavrin-mock",
                                     dir() / ".agents/plugins/tavrin-mock/hooks"}));

    // Something takes the hooks folder's place between the check and the write.
    write_file(dir() / ".agents/plugins/tavrin-mock/hooks", "in the way");
    // With a plain file named `hooks`, the path `hooks/hooks.json` cannot be opened, which differs
    // from a file that is simply missing, so the install reports a read error.
    const auto failed = install_hooks(here, goose, mock_hook, false);
    EXPECT_TRUE(error_of(failed).starts_with("could not read harness config `" +
                                             (dir() / ".agents/plugins/tavrin-mock/hooks/hooks.json").string()))
        << error_of(failed);
    // A failed install does not undo its earlier writes; cleaning up is left to restore and the
    // record.
    EXPECT_TRUE(fs::exists(dir() / ".agents/plugins/tavrin-mock/plugin.json"));

    // The obstacle is not in the record, so restore would keep its folder for its sake; the test
    // removes it to get back to the starting state.
    fs::remove(dir() / ".agents/plugins/tavrin-mock/hooks");
    EXPECT_EQ(restore(std::move(*record)), std::vector<RestoreFailure>{});
    EXPECT_EQ(tree(dir()), before);
}

// A second run over the tool's own output must recognise it: no repeated hook entries, no
// reformatting, no mode changes.
TEST_F(HookProject, InstallingAgainChangesNothing)
{
    SettingsRestore record = install_all();
    const auto once = tree(dir());
    for (const HarnessDescriptor& harness : registry()) {
        const auto again = install_hooks(ProjectDir{dir()}, harness, mock_hook, false);
        ASSERT_TRUE(again) << harness.id;
        for (const WrittenHookFile& file : *again) {
            EXPECT_EQ(file.status, Status::unchanged) << file.path;
        }
    }
    EXPECT_EQ(tree(dir()), once);
}

TEST_F(HookProject, ADryRunCreatesNothing)
{
    // With the folder gone too, the plan has to report `created` for a path whose parent is
    // missing, and still not make that parent.
    fs::remove_all(dir() / ".codex");
    const auto before = tree(dir());
    const auto planned = install_hooks(ProjectDir{dir()}, *find_descriptor("codex"), mock_hook, true);
    ASSERT_TRUE(planned);
    EXPECT_EQ(*planned, (std::vector<WrittenHookFile>{{dir() / ".codex/hooks.json", Status::created}}));
    EXPECT_EQ(tree(dir()), before);
}

TEST_F(HookProject, WhichFileCrushTakes)
{
    // Plans again on each call, so the files can be changed in between. A refused plan gives an
    // empty path, which matches neither candidate.
    const auto target = [&] {
        const auto planned = install_hooks(ProjectDir{dir()}, *find_descriptor("crush"), mock_hook, true);
        return planned ? (*planned)[0].path : fs::path();
    };
    // Makes `crush.json` valid, so that choosing `.crush.json` shows precedence and not just
    // avoidance of a broken file.
    write_file(dir() / "crush.json", "{}");
    EXPECT_EQ(target(), dir() / ".crush.json");
    fs::remove(dir() / ".crush.json");
    // A folder under the preferred name does not count as a settings file, so the choice falls to
    // `crush.json`.
    fs::create_directory(dir() / ".crush.json");
    EXPECT_EQ(target(), dir() / "crush.json");
}

TEST_F(HookProject, FilesThatCannotBeReadOrParsedAreLeftAlone)
{
    // Runs a real install, not a dry one, against the given content, checks that the bytes are
    // unchanged and hands back the message.
    const auto refusal = [&](const std::string& content) {
        write_file(dir() / ".claude/settings.json", content);
        const std::string message =
            error_of(install_hooks(ProjectDir{dir()}, *find_descriptor("claude-code"), mock_hook, false));
        EXPECT_EQ(read_bytes(dir() / ".claude/settings.json"), content);
        return message;
    };
    const std::string path = (dir() / ".claude/settings.json").string();
    EXPECT_EQ(refusal("{\n  // mine\n}\n"),
              "cannot sync into `" + path +
                  "`: not valid JSON (key must be a string at line 2 column 3); fix or remove it and re-run (tavrin only "
                  "rewrites files it can parse, so it never destroys content it does not understand)");
    // An empty file is refused as malformed and is not taken as empty settings.
    EXPECT_TRUE(refusal("").starts_with("cannot sync into `" + path + "`: not valid JSON (EOF while parsing"));
    // The byte 0xff cannot occur in UTF-8, so this fails at the reading step, before JSON parsing,
    // and carries a different message.
    EXPECT_EQ(refusal("{\"a\":\"\xff\"}"),
              "could not read harness config `" + path + "`: stream did not contain valid UTF-8");
}

TEST_F(HookProject, OpencodeScriptIsReplacedWholeWhenItDiffers)
{
    const HarnessDescriptor& opencode = *find_descriptor("opencode");
    const fs::path script = dir() / ".opencode/plugin/tavrin-mock.js";
    // A failed install is reported as `created`, a status none of the checks below expect, so it
    // cannot pass unnoticed.
    const auto status = [&] {
        const auto installed = install_hooks(ProjectDir{dir()}, opencode, mock_hook, false);
        return installed ? (*installed)[0].status : Status::created;
    };
    EXPECT_EQ(status(), Status::updated);
    const std::string written = read_bytes(script);
    EXPECT_TRUE(written.starts_with("// tavrin-mock OpenCode plugin \xe2\x80\x94 installed by tavrin.\n//\n"));
    EXPECT_NE(written.find("export const tavrin_mock = async ({ directory }) => ({"), std::string::npos);
    EXPECT_EQ(status(), Status::unchanged);
    // One added space is enough to have the script rewritten: the whole content is compared, not a
    // marker or its header.
    write_file(script, written + " ");
    EXPECT_EQ(status(), Status::updated);
    EXPECT_EQ(read_bytes(script), written);
}

TEST_F(HookProject, UnsafeHookNamesAreRefusedBeforeAnythingIsTouched)
{
    const auto before = tree(dir());
    // The first and last could lead outside the intended folder; the quote could end a string
    // literal in generated plugin code.
    for (const char* name : {"../escape", "a\"b", "x/y"}) {
        HookSpec spec = mock_hook;
        spec.plugin_name = name;
        EXPECT_EQ(error_of(install_hooks(ProjectDir{dir()}, *find_descriptor("copilot"), spec, false)),
                  std::string("invalid hook name `") + name +
                      "`: expected 1-64 ASCII letters, digits, `.`, `_`, or `-`, beginning with a letter or digit "
                      "(it names files and is written into plugin code)");
    }
    EXPECT_EQ(tree(dir()), before);
}

TEST(HookInstall, UserGlobalLocations)
{
    harness_test::ScratchDir home;
    // Home folders are passed in as values, so the test neither reads nor changes the process
    // environment.
    const HomeDirs no_home{};
    EXPECT_EQ(error_of(install_hooks(no_home, *find_descriptor("claude-code"), mock_hook, true)),
              "cannot resolve the user-global hook directory for `claude-code`: HOME is not set");
    EXPECT_EQ(error_of(install_hooks(no_home, *find_descriptor("crush"), mock_hook, true)),
              "cannot resolve the user-global hook directory for `crush`: XDG_CONFIG_HOME or HOME is not set");

    // Without a config home, the path falls back to `.config` under home. This is a real install
    // into an empty folder, so the missing parents have to be made.
    const HomeDirs only_home{.home = home.path().string()};
    const auto opencode = install_hooks(only_home, *find_descriptor("opencode"), mock_hook, false);
    ASSERT_TRUE(opencode);
    EXPECT_EQ((*opencode)[0].path, home.path() / ".config/opencode/plugin/tavrin-mock.js");
    EXPECT_TRUE(fs::exists((*opencode)[0].path));

    // Setting a config home moves crush under it, while copilot stays directly under home. Both
    // are dry runs, so `cfg` need not exist.
    const HomeDirs with_config{.home = home.path().string(), .xdg_config_home = (home.path() / "cfg").string()};
    const auto crush = install_hooks(with_config, *find_descriptor("crush"), mock_hook, true);
    ASSERT_TRUE(crush);
    EXPECT_EQ((*crush)[0].path, home.path() / "cfg/crush/crush.json");
    const auto copilot = install_hooks(with_config, *find_descriptor("copilot"), mock_hook, true);
    ASSERT_TRUE(copilot);
    EXPECT_EQ((*copilot)[0].path, home.path() / ".copilot/hooks/tavrin-mock.json");
}

TEST(HookRestore, CaptureAndRestoreOfSingleFiles)
{
    harness_test::ScratchDir project;
    const fs::path crlf = project / "a.json";
    // A byte order mark and CRLF line ends, which a text or JSON round trip could drop.
    write_file(crlf, "\xef\xbb\xbf{\r\n}\r\n", 0600);
    const fs::path created = project / ".agents/plugins/p/hooks/hooks.json";

    // Passing `a.json` twice must be harmless. The missing file contributes its four missing
    // parent folders.
    auto record = capture_restore(std::vector{crlf, created, crlf});
    ASSERT_TRUE(record);
    EXPECT_EQ(record->created_dirs,
              (std::vector<fs::path>{project / ".agents", project / ".agents/plugins", project / ".agents/plugins/p",
                                     project / ".agents/plugins/p/hooks"}));

    // The second capture of a.json is taken after an install wrote it: the
    // first one wins. Someone else's file keeps a created folder.
    auto later = capture_restore(std::vector{crlf});
    // Changed after the first capture and before the second, so the two hold different bytes for
    // the same path.
    write_file(crlf, "{\"hooks\":1}\n", 0600);
    auto second = capture_restore(std::vector{crlf, project / ".agents/plugins/q.json"});
    ASSERT_TRUE(later && second);
    merge_install(*record, std::move(*second));
    // The second capture found `.agents` and `.agents/plugins` missing too, yet the folders stay
    // at four: repeats are merged. File entries are not, so 3 + 2 gives 5 for three distinct
    // paths.
    EXPECT_EQ(record->created_dirs.size(), 4u);
    EXPECT_EQ(record->entries.size(), 5u);
    // The record knows this file as missing, so restore deletes it and then the folders left
    // empty.
    write_bytes(created, "{}");
    write_bytes(project / ".agents/plugins/keep.txt", "mine");

    EXPECT_EQ(restore(std::move(*record)), std::vector<RestoreFailure>{});
    EXPECT_EQ(read_bytes(crlf), "\xef\xbb\xbf{\r\n}\r\n");
    EXPECT_FALSE(fs::exists(project / ".agents/plugins/p"));
    EXPECT_TRUE(fs::exists(project / ".agents/plugins/keep.txt"));

    // A file that exists but cannot be read is never captured as missing,
    // which would delete it at restore.
    fs::create_directory(project / "dir.json");
    // A folder in the file's place makes the read fail without the path being absent, so the
    // capture as a whole returns an error.
    const auto unreadable = capture_restore(std::vector{project / "dir.json"});
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("could not read harness config `" +
                                                         (project / "dir.json").string() + "`: "));
}

TEST(HookRestore, ARestoreThatCannotWriteReportsAndGoesOn)
{
    harness_test::ScratchDir project;
    const fs::path blocked = project / "blocked/settings.json";
    const fs::path fine = project / "fine.json";
    write_file(blocked, "old");
    write_file(fine, "old");
    auto record = capture_restore(std::vector{blocked, fine});
    ASSERT_TRUE(record);
    // The parent folder is gone and a plain file holds its name, so `settings.json` can be neither
    // written nor given a new folder.
    fs::remove_all(project / "blocked");
    write_file(project / "blocked", "a file where the folder was");
    write_file(fine, "new");

    const auto failures = restore(std::move(*record));
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].path, blocked);
    // The failure carries the system's own error text and number, not just a general message.
    EXPECT_NE(failures[0].error.find("(os error"), std::string::npos);
    EXPECT_EQ(read_bytes(fine), "old");
}

}  // namespace
