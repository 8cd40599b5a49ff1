/*
 * Runs `GliskJudge` against a shell script that plays the linter, so real processes, arguments,
 * exit codes and output streams are involved. `linter` writes the script, `lint_result` sets what
 * a lint run prints and returns, and `judge` creates the judge, which probes the version at that
 * moment. The tests ask for decisions or judgements and compare the answer, the command line and
 * the records the judge keeps. The script must exist before the judge is created, while lint
 * results may change between runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command/scratch.hpp"
#include "glisk/glisk_judge.hpp"

namespace {

using namespace quorvel;
using glisk::GliskJudge;
using provider::ProviderError;
using provider::ProviderErrorKind;

// A stand-in linter: `--version` prints $VERSION_LINE (or exits with
// $VERSION_EXIT); `lint` writes its arguments to args.txt, one a line, then
// prints out.txt and err.txt and exits with the code in exit.txt.
class FakeLinter : public ::testing::Test {
protected:
    // A version the probe accepts, so a test that is not about versions can create a judge
    // straight away.
    void SetUp() override { linter(0, "glisk 0.4.3"); }

    // The version line and exit code become part of the script text, so changing them means
    // writing the script again. The line stands inside single quotes in the shell and must not
    // contain one.
    void linter(int version_exit, const std::string& version_line)
    {
        const std::string dir = scratch.path().string();
        // For err.txt the order of the redirections matters: the text is sent to standard error
        // first, and then `cat`'s own complaint about a missing file is thrown away. The other way
        // round would lose the text too. A missing exit.txt means exit code 0.
        bin = scratch.script("glisk", "if [ \"$1\" = --version ]; then printf '%s\\n' '" + version_line + "'; exit "
                                          + std::to_string(version_exit) + "; fi\n"
                                          + "printf '%s\\n' \"$@\" > '" + dir + "/args.txt'\n"
                                          + "cat '" + dir + "/out.txt' 2>/dev/null\n"
                                          + "cat '" + dir + "/err.txt' >&2 2>/dev/null\n"
                                          + "exit $(cat '" + dir + "/exit.txt' 2>/dev/null || echo 0)\n");
    }
    // The script reads these files when it runs, so a judge made earlier sees the new result. All
    // three are written each time, so leaving out `err` clears the error text of the run before.
    void lint_result(int exit_code, const std::string& out, const std::string& err = "")
    {
        scratch.write("exit.txt", std::to_string(exit_code));
        scratch.write("out.txt", out);
        scratch.write("err.txt", err);
    }
    // A failed creation is reported with its error text and gives null.
    std::unique_ptr<GliskJudge> judge(std::vector<std::string> args = {},
                                      std::optional<std::string> config = std::nullopt,
                                      std::optional<std::string> diff_base = std::nullopt)
    {
        auto made = GliskJudge::create(bin, std::move(args), std::move(config), std::move(diff_base));
        EXPECT_TRUE(made) << made.error().to_string();
        return made ? std::move(*made) : nullptr;
    }
    // Shows the latest lint run, since the script overwrites args.txt each time; the version probe
    // exits before it gets there.
    std::vector<std::string> arguments() const
    {
        std::vector<std::string> lines;
        std::string text = scratch.read("args.txt");
        // Relies on each argument ending in a newline, which the script's `printf` provides. An
        // argument that itself held a newline would come back as two.
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    // The scratch directory doubles as the worktree, so tests expect its path after `--cwd`.
    provider::SupervisorRequest request(std::uint64_t turn) const
    {
        provider::SupervisorRequest made;
        made.worktree = scratch.path().string();
        made.turn = turn;
        return made;
    }

    command_test::Scratch scratch;
    // Path of the script, which the probe's error messages quote word for word.
    std::string bin;
};

TEST_F(FakeLinter, VersionProbe)
{
    // An unset message means that the version is accepted.
    struct Case {
        int exit;
        std::string line;
        std::optional<std::string> message;
    };
    const std::string old = "` (the provider's `bin`) reports version `";
    const std::string upgrade = "`, but quorvel needs glisk 0.4.3 or newer (the first release whose `lint` takes "
                                "`--label`). Upgrade it: `uv tool install --upgrade 'glisk-cli>=0.4.3'`";
    // Versions compare by number: 0.10.0 is newer than 0.4.3 though it sorts lower as text. "0.4"
    // lacks a third part and an empty line has none at all, and both are refused like a version
    // that is too old. A failing exit code gives a different message, with the code in it.
    const std::vector<Case> cases{
        {0, "glisk 0.4.3", std::nullopt},
        {0, "glisk 0.10.0", std::nullopt},
        {0, "glisk v1.0.0-dev", std::nullopt},
        {0, "glisk 0.4.2", "glisk `" + bin + old + "glisk 0.4.2" + upgrade},
        {0, "glisk 0.4", "glisk `" + bin + old + "glisk 0.4" + upgrade},
        {0, "", "glisk `" + bin + old + upgrade},
        {2, "", "glisk `" + bin + "` (the provider's `bin`) could not answer `--version` (exit 2): (no output)"},
    };
    for (const auto& c : cases) {
        // Written before each `create`, because that is when the probe runs.
        linter(c.exit, c.line);
        auto made = GliskJudge::create(bin);
        if (!c.message) {
            ASSERT_TRUE(made) << c.line << ": " << made.error().to_string();
            EXPECT_TRUE((*made)->spawned_processes().empty()) << "the probe is in no report";
            continue;
        }
        ASSERT_FALSE(made) << c.line;
        EXPECT_EQ(made.error(), ProviderError::with_kind("probe", *c.message, ProviderErrorKind::spawn)) << c.line;
    }
}

TEST_F(FakeLinter, ABinThatCannotRun)
{
    // A blank name is an invalid setting and not a failed start, so the error differs in type from
    // the one below.
    EXPECT_EQ(GliskJudge::create("  ").error(), ProviderError::invalid("glisk `bin` is empty"));
    // Used as configured: a leading space is part of the program's name.
    auto spaced = GliskJudge::create(" " + bin);
    ASSERT_FALSE(spaced);
    const auto& error = std::get<ProviderError::Provider>(spaced.error().value);
    EXPECT_EQ(error.context, "probe");
    EXPECT_EQ(error.kind, ProviderErrorKind::spawn);
    // The text in between says why the start failed and may differ between systems, so just the
    // two ends are compared.
    EXPECT_TRUE(error.message.starts_with("could not run glisk ` " + bin + "` (the provider's `bin`): "));
    EXPECT_TRUE(error.message.ends_with(". Is glisk installed and on PATH?"));
}

TEST_F(FakeLinter, CommandLine)
{
    lint_result(0, "all 12 rules pass\n");
    auto labelled = judge({"--strict"});
    // The first member becomes the `session` label; the second does not reach the command line.
    labelled->set_history_session(provider::HistorySession{"run1", "ignored"});
    labelled->set_judge_label("lint");
    ASSERT_TRUE(labelled->supervise(request(3), {}, std::nullopt));
    const std::string tree = scratch.path().string();
    // The configured `--strict` comes last, after the judge's own options and labels. The recorded
    // labels follow the same order, where a configured label replaces an earlier one of the same
    // name.
    EXPECT_EQ(arguments(), (std::vector<std::string>{"lint", "--cwd", tree, "--format", "human", "--color", "never",
                                                     "--progress", "never", "--label", "session=run1", "--label",
                                                     "judge=lint", "--label", "turn=3", "--strict"}));

    // With no session and no label set, the session label is left out and `judge` falls back to
    // `glisk`. A diff base adds both `--diff` and `--diff-base`.
    auto plain = judge({}, "rules.toml", "origin/main");
    ASSERT_TRUE(plain->supervise(request(1), {}, std::nullopt));
    EXPECT_EQ(arguments(), (std::vector<std::string>{"lint", "--cwd", tree, "--format", "human", "--color", "never",
                                                     "--progress", "never", "-c", "rules.toml", "--diff",
                                                     "--diff-base", "origin/main", "--label", "judge=glisk", "--label",
                                                     "turn=1"}));
}

TEST_F(FakeLinter, LabelsTheLinterWouldRefuse)
{
    lint_result(0, "ok\n");
    struct Case {
        std::string label;
        std::string message;
    };
    // 257 characters is one over the limit, and the tab is a control character.
    const std::vector<Case> cases{
        {std::string(257, 'x'), "cannot label the glisk run `judge=" + std::string(257, 'x')
                                    + "`: the value is longer than 256 characters, which glisk's `--label` refuses"},
        {"a\tb", "cannot label the glisk run `judge=a\tb`: the value contains a control character, which glisk's "
                 "`--label` refuses"},
    };
    for (const auto& c : cases) {
        auto linter = judge();
        linter->set_judge_label(c.label);
        auto decision = linter->supervise(request(1), {}, std::nullopt);
        ASSERT_FALSE(decision);
        EXPECT_EQ(decision.error(), ProviderError::with_kind("supervise", c.message, ProviderErrorKind::other));
        // The label is checked before the linter starts, so no process is recorded.
        EXPECT_TRUE(linter->spawned_processes().empty());
    }
}

TEST_F(FakeLinter, ExitCodesBecomeDecisionsAndVerdicts)
{
    const std::string report = "rule a: fails\n  at x.py:3\n2 of 12 rules fail";
    const provider::EvidenceContext evidence{{}, {}, scratch.path().string()};
    const provider::JudgeQuery lints{"lints clean", report::JudgeKind::boolean, std::nullopt};
    auto linter = judge();

    // Blank lines at the end are skipped, so the reason is the last line with text, "all 12 rules
    // pass".
    lint_result(0, "checking\nall 12 rules pass\n\n  \n");
    auto passed = linter->supervise(request(1), {}, std::nullopt);
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, (provider::SupervisorReply{std::nullopt, provider::SupervisorDone{"all 12 rules pass"}}));
    EXPECT_EQ(linter->judge_with_evidence(lints, {}, evidence),
              provider::Result<report::JudgeVerdict>(
                  report::JudgeVerdict{report::JudgeValue::boolean(true), "all 12 rules pass", std::nullopt}));

    // Exit 1 means that rules fail, which is a result and not an error: the worker is told to
    // continue, with the report trimmed at its end as the message and its last line as the second
    // member.
    lint_result(1, report + "\n \n");
    auto failed = linter->supervise_with_evidence(request(2), {}, std::nullopt, evidence);
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed,
              (provider::SupervisorReply{std::nullopt, provider::SupervisorContinue{report, "2 of 12 rules fail"}}));
    EXPECT_EQ(linter->judge_with_evidence(lints, {}, evidence)->value, report::JudgeValue::boolean(false));

    struct Case {
        int exit;
        std::string out;
        std::string err;
        ProviderError error;
    };
    // Exit 0 or 1 with nothing but white space on stdout is a protocol error, so a silent linter
    // does not count as a pass. Exit 3 is a failure of the run itself, and its detail puts stderr
    // before stdout, each trimmed.
    const std::vector<Case> cases{
        {0, " \n", "", ProviderError::with_kind("supervise", "glisk exited 0 but wrote no report (expected its summary "
                                                             "line on stdout)", ProviderErrorKind::protocol)},
        {1, "  \n\t\n", "", ProviderError::with_kind("supervise", "glisk exited 1 (at least one rule fails) but wrote "
                                                                  "no report: there is nothing to hand the worker",
                                                     ProviderErrorKind::protocol)},
        {3, "partial\n", "boom\n",
         ProviderError::with_kind("supervise",
                                  "glisk could not complete (exit 3): boom\nSee full results with `glisk history R3`"
                                  "\npartial",
                                  ProviderErrorKind::other)},
    };
    for (const auto& c : cases) {
        // Each case gets its own run id, R0, R1 or R3, so a record left from the case before
        // cannot satisfy the check below.
        lint_result(c.exit, c.out, c.err + "See full results with `glisk history R" + std::to_string(c.exit) + "`\n");
        auto decision = linter->supervise(request(4), {}, std::nullopt);
        ASSERT_FALSE(decision) << c.exit;
        EXPECT_EQ(decision.error(), c.error) << decision.error().to_string();
        // The run is recorded before its exit code is looked at.
        auto run = linter->take_judge_run();
        ASSERT_TRUE(run) << c.exit;
        EXPECT_EQ(run->run_id, "R" + std::to_string(c.exit));
    }
    EXPECT_FALSE(linter->take_judge_run()) << "handed over once";
}

TEST_F(FakeLinter, RecordsOfEachRun)
{
    lint_result(0, "ok\n", "See full results with `glisk history 01J9X`\n");
    // Three shapes of a configured label: name and value as a separate argument, one without a
    // value, and one that repeats the judge's own `judge` label.
    auto linter = judge({"--label", "team=core", "--label=area", "--label=judge=other"});
    EXPECT_TRUE(linter->spawned_processes().empty());
    linter->set_judge_label("lint");
    ASSERT_TRUE(linter->supervise(request(2), {}, std::nullopt));
    const std::vector<report::Message> answered{{report::Role::user, "u", {}}, {report::Role::assistant, "a", {}}};
    ASSERT_TRUE(linter->judge_with_evidence({"x", report::JudgeKind::boolean, std::nullopt}, answered,
                                            provider::EvidenceContext{{}, {}, scratch.path().string()}));
    // Index 12 is the value of the second label: `lint` and its options fill 0 to 8, the judge
    // label 9 and 10, and `--label` 11. One of the two messages is the assistant's, hence turn 1.
    EXPECT_EQ(arguments().at(12), "turn=1") << "a judgement's turn counts the assistant messages";

    const auto processes = linter->spawned_processes();
    // One process for each lint run, in call order.
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].op, "supervise");
    EXPECT_EQ(processes[1].op, "judge");
    EXPECT_EQ(processes[0].program, bin);
    EXPECT_EQ(processes[0].role, report::TelemetryRole::judge);
    const auto records = linter->session_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].tool_ms.has_value());
    EXPECT_EQ(records[0].role, report::TelemetryRole::judge);

    const auto run = linter->take_judge_run();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->run_id, "01J9X");
    // These are the labels of the later run, so `turn` is 1 and not 2. The configured
    // `judge=other` wins over "lint", and `area` is missing because it has no `=`.
    EXPECT_EQ(run->labels, (std::map<std::string, std::string>{{"judge", "other"}, {"team", "core"}, {"turn", "1"}}));
    EXPECT_EQ(run->posture, std::nullopt);
    EXPECT_TRUE(run->events.empty());

    linter->reset_run();
    EXPECT_TRUE(linter->spawned_processes().empty());
    EXPECT_TRUE(linter->session_records().empty());
}

TEST_F(FakeLinter, OperationsALinterDoesNotServe)
{
    auto linter = judge();
    const std::string tail = "; it takes part only in the per-turn supervisor decision and boolean judgements, as one "
                             "judge of a `SplitProvider` panel";
    // Builds the expected error from the part that differs between operations.
    const auto refusal = [&](std::string what) { return ProviderError::invalid("an glisk judge " + what + tail); };
    const provider::EvidenceContext evidence{{}, {}, scratch.path().string()};
    EXPECT_EQ(linter->respond({}, {}, std::nullopt).error(), refusal("runs no agent turn"));
    EXPECT_EQ(linter->play_user("p", {}, std::nullopt).error(), refusal("cannot play the simulated user"));
    EXPECT_EQ(linter->assess_with_evidence("a", {}, evidence).error(), refusal("writes no assessment"));
    EXPECT_EQ(linter->judge_with_evidence({"x", report::JudgeKind::numeric, std::nullopt}, {}, evidence).error(),
              refusal("scores no number"));
    // Plain `judge` carries no evidence and so no worktree, which is why even a boolean query is
    // refused.
    EXPECT_EQ(linter->judge({"x", report::JudgeKind::boolean, std::nullopt}, {}).error(),
              ProviderError::invalid("an glisk judgement needs the worktree to lint (`EvidenceContext::worktree`), "
                                     "and none was supplied"));
    EXPECT_TRUE(linter->spawned_processes().empty()) << "nothing was started";
}

}  // namespace
