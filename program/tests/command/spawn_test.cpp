/*
 * Starts real processes through the spawn functions and checks what a hook may change, what the
 * registry records and the exact error text when a start fails. `ScriptedHook` sits between test
 * and library: a test sets its error or group fields, installs it in a `ProcessRegistry`, spawns,
 * then reads back its counter and pid. The start-failure tests use no hook; they hand one command
 * to `spawn_tavrin`, `spawn_command` and `spawn_glisk` and compare the wording. Expected texts
 * carry Linux error numbers and one test looks in `/proc`, so the tests depend on Linux.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command/scratch.hpp"
#include "process/process.hpp"
#include "report/spawned_process_writer.hpp"
#include "spawn/spawn.hpp"

namespace {

using namespace quorvel;
using platform::process::Command;
using provider::ProviderError;
using provider::ProviderErrorKind;

// A hook whose steps fail on request; `prepare` adds an environment
// variable, so a test sees that the changed command is the one started.
class ScriptedHook final : public spawn::SpawnHook {
public:
    // Errno value that `prepare` fails with; empty lets it succeed. Tests change it after
    // installing the hook, which works because the registry is handed a `shared_ptr` to this same
    // object.
    std::optional<int> prepare_error;
    std::optional<int> group_error;
    // Returned as it is, so an empty value means that grouping succeeded without giving a name.
    std::optional<std::string> group_name;
    int prepared = 0;
    // Raised on entry, before the error check, so a failed call counts too and zero proves that
    // the step was not reached.
    int grouped = 0;
    // Lets a test look up the process after a failed spawn, when it has no child handle to ask.
    // Zero until `group` runs.
    pid_t grouped_pid = 0;

    std::expected<void, platform::OsError> prepare(Command& command, const spawn::SpawnContext&) override
    {
        ++prepared;
        if (prepare_error) {
            return std::unexpected(platform::os_error(*prepare_error));
        }
        // The first test's script echoes this variable, so its output is `yes` only if the command
        // is started as it stands after this call.
        command.env_set.emplace_back("PREPARED_BY_HOOK", "yes");
        return {};
    }

    std::expected<std::optional<std::string>, platform::OsError> group(platform::process::Child& child,
                                                                      const spawn::SpawnContext&) override
    {
        ++grouped;
        // Stored before the error return, because the failing case is the one that reads it.
        grouped_pid = child.pid();
        if (group_error) {
            return std::unexpected(platform::os_error(*group_error));
        }
        return group_name;
    }
};

// The first field turns up as `op` in the record's JSON and as the name in a `ProviderError`, the
// second as `program` and in the hook failure messages. Some tests pass the provider command `x`
// beside it, which shows that those texts come from the context.
const spawn::SpawnContext user_context{"user", "my-provider", report::TelemetryRole::judge};

Command shell(const std::string& script)
{
    return Command{.program = "/bin/sh", .args = {"-c", script}};
}

TEST(Spawn, HookPreparesTheCommandAndNamesTheGroupOfTheRecord)
{
    spawn::ProcessRegistry registry;
    auto hook = std::make_shared<ScriptedHook>();
    hook->group_name = "job-7";
    registry.install_hook(hook);

    auto child = spawn::spawn_command(registry, shell("echo $PREPARED_BY_HOOK"), user_context,
                                      std::vector<std::string>{"my-provider"});
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    child->close_stdin();
    const auto output = platform::process::finish(*child);
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->stdout_text, "yes\n");

    // The child has already been finished here, yet its record is still listed. For the same
    // reason the second spawn below is found at index 1.
    const auto records = registry.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].group, "job-7");
    EXPECT_EQ(records[0].judge, std::nullopt);
    // Compared as one string, so the order of members counts, and the empty `judge` must leave no
    // member behind.
    EXPECT_EQ(report::to_json(records[0]), R"({"role":"judge","op":"user","program":"my-provider","pid":)"
                                               + std::to_string(child->pid()) + R"(,"group":"job-7"})");

    // Without a hook the record has no group, and its JSON no such member.
    registry.install_hook(nullptr);
    auto plain = spawn::spawn_command(registry, shell("exit 0"), user_context, std::vector<std::string>{"x"});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(report::to_json(registry.records().at(1)),
              R"({"role":"judge","op":"user","program":"my-provider","pid":)" + std::to_string(plain->pid()) + "}");
}

TEST(Spawn, FailedHookStepsLeaveNoRecordAndNothingRunning)
{
    spawn::ProcessRegistry registry;
    auto hook = std::make_shared<ScriptedHook>();
    registry.install_hook(hook);

    hook->prepare_error = EACCES;
    // The script would run for a minute, so a child left behind by a failed spawn would still be
    // there to notice.
    auto refused = spawn::spawn_command(registry, shell("sleep 60"), user_context, std::vector<std::string>{"x"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::with_kind("user",
                                                        "the installed spawn hook could not prepare `my-provider`: "
                                                            "Permission denied (os error 13)",
                                                        ProviderErrorKind::spawn));
    // A refusal in `prepare` ends the spawn before the group step.
    EXPECT_EQ(hook->grouped, 0);

    // Without this reset the second spawn would fail in `prepare` again and never reach the group
    // step.
    hook->prepare_error.reset();
    hook->group_error = EPERM;
    auto ungrouped = spawn::spawn_command(registry, shell("sleep 60"), user_context, std::vector<std::string>{"x"});
    ASSERT_FALSE(ungrouped.has_value());
    EXPECT_EQ(ungrouped.error(), ProviderError::with_kind("user",
                                                          "the installed spawn hook could not group `my-provider`: "
                                                              "Operation not permitted (os error 1)",
                                                          ProviderErrorKind::spawn));
    // Guards the check below: with the initial 0 there would be no such `/proc` entry, and the
    // test would pass without a child having run. A child that was killed but not reaped would
    // still have its entry, so its absence proves both.
    ASSERT_GT(hook->grouped_pid, 0);
    // The child was ended and reaped: its process id names nothing now.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(hook->grouped_pid)));

    EXPECT_TRUE(registry.records().empty());
}

TEST(Spawn, StartFailuresNameTheProgramTheirCallerKnows)
{
    command_test::Scratch dir;
    // Never created, so each start below fails with ENOENT.
    const std::string absent = (dir / "absent").string();
    const std::string os_text = "No such file or directory (os error 2)";
    spawn::ProcessRegistry registry;
    const Command command{.program = absent};
    const spawn::SpawnContext context{"judge", absent, report::TelemetryRole::judge};

    // Only the first element is expected in the message; `--flag` must not appear.
    const std::vector<std::string> provider_command{absent, "--flag"};
    // The assertion returns from this lambda only, so one wrong result does not keep the later
    // calls from being checked. It also keeps `error()` from being read on a spawn that succeeded.
    const auto expect_refused = [](const spawn::Spawned& spawned, const std::string& message) {
        ASSERT_FALSE(spawned.has_value()) << message;
        EXPECT_EQ(spawned.error(), ProviderError::with_kind("judge", message, ProviderErrorKind::spawn));
    };
    // The last argument, not `command.program`, is the name shown: the program is the absent path,
    // but the message says `tavrin-x`.
    expect_refused(spawn::spawn_tavrin(registry, command, context, "tavrin-x"),
                   "could not run `tavrin-x`: " + os_text + ". Is tavrin installed and on PATH?");
    expect_refused(spawn::spawn_command(registry, command, context, provider_command),
                   "could not run provider `" + absent + "`: " + os_text + ". Is it installed and on PATH?");
    expect_refused(spawn::spawn_glisk(registry, command, context, "glisk-bin"),
                   "could not run glisk `glisk-bin` (the provider's `bin`): " + os_text
                       + ". Is glisk installed and on PATH?");
    EXPECT_TRUE(registry.records().empty());
}

TEST(Spawn, AProgramThatIsThereButNotExecutableIsNotSentToBeInstalled)
{
    command_test::Scratch dir;
    // Written by hand because `Scratch::script` would set mode 0755, and this test needs a file
    // without execute bits.
    const std::string script = (dir / "check.sh").string();
    {
        std::ofstream(script) << "#!/bin/sh\necho '{}'\n";
    }
    // Replaces the whole mode with 0600. With no execute bit set for anyone, Linux refuses to run
    // the file even for root.
    std::filesystem::permissions(script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string os_text = "Permission denied (os error 13)";
    spawn::ProcessRegistry registry;
    const Command command{.program = script};
    const spawn::SpawnContext context{"supervisor", script, report::TelemetryRole::judge};
    const std::vector<std::string> provider_command{script};
    const auto expect_refused = [](const spawn::Spawned& spawned, const std::string& message) {
        ASSERT_FALSE(spawned.has_value()) << message;
        // Also pins the printed form, which puts the context's operation in front of the message.
        EXPECT_EQ(spawned.error().to_string(), "provider error (supervisor): " + message);
        EXPECT_EQ(spawned.error(), ProviderError::with_kind("supervisor", message, ProviderErrorKind::spawn));
    };
    expect_refused(spawn::spawn_tavrin(registry, command, context, script),
                   "could not run `" + script + "`: " + os_text + ". Is it executable? `chmod +x` makes it so");
    // Only this message suggests an interpreter: `command` is a list, so one can be put before the
    // script.
    expect_refused(spawn::spawn_command(registry, command, context, provider_command),
                   "could not run provider `" + script + "`: " + os_text
                       + ". Is it executable? `chmod +x` makes it so, or put its interpreter first in `command`");
    expect_refused(spawn::spawn_glisk(registry, command, context, script),
                   "could not run glisk `" + script + "` (the provider's `bin`): " + os_text
                       + ". Is it executable? `chmod +x` makes it so");
    EXPECT_TRUE(registry.records().empty());
}

TEST(Spawn, AFolderIsCalledAFolderNotSentToChmod)
{
    // A folder has its execute bit, so making it executable would not help;
    // the same holds when the name is found as a folder on PATH.
    command_test::Scratch dir;
    std::filesystem::create_directory(dir / "tools");
    // On Linux `execve` answers EACCES for a folder, the same as for a file without execute bits.
    // Expecting EISDIR here means the spawn code must tell the two apart.
    const std::string os_text = "Is a directory (os error 21)";
    struct Row {
        const char* name;
        Command command;
        // The name passed to all three functions, and so the one their messages must show.
        std::string shown;
    };
    // The second row sets the child's `PATH` to the scratch folder alone, so a search for `tools`
    // there can meet only the folder.
    const Row rows[] = {
        {"a path", Command{.program = (dir / "tools").string()}, (dir / "tools").string()},
        {"a name on PATH", Command{.program = "tools", .env_set = {{"PATH", dir.path().string()}}}, "tools"},
    };
    for (const auto& row : rows) {
        // A new registry for each row, so the check for no records at the end speaks for that row
        // alone.
        spawn::ProcessRegistry registry;
        const spawn::SpawnContext context{"respond", row.shown, report::TelemetryRole::agent};
        const std::vector<std::string> provider_command{row.shown};
        const auto expect_refused = [&row](const spawn::Spawned& spawned, const std::string& message) {
            ASSERT_FALSE(spawned.has_value()) << row.name << ": " << message;
            EXPECT_EQ(spawned.error(), ProviderError::with_kind("respond", message, ProviderErrorKind::spawn))
                << row.name;
        };
        expect_refused(spawn::spawn_tavrin(registry, row.command, context, row.shown),
                       "could not run `" + row.shown + "`: " + os_text + ". That is a folder, not a program");
        expect_refused(spawn::spawn_command(registry, row.command, context, provider_command),
                       "could not run provider `" + row.shown + "`: " + os_text + ". That is a folder, not a program");
        expect_refused(spawn::spawn_glisk(registry, row.command, context, row.shown),
                       "could not run glisk `" + row.shown + "` (the provider's `bin`): " + os_text
                           + ". That is a folder, not a program");
        EXPECT_TRUE(registry.records().empty()) << row.name;
    }
}

}  // namespace
