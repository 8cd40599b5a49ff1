/*
 * Checks the loop in which a judging party may ask for read-only Git evidence before it gives its
 * final answer. Repository tests run real Git in a scratch repository, while FakeGit tests put a
 * script first on PATH to see the exact arguments, environment and failures of run_fixed_git. The
 * EvidenceLoop tests use ScriptedParty to supply one answer per turn and record how the prompt
 * grows. A request that is answered or refused adds a block to the next prompt, and a fifth
 * request in the same ask ends it with an error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "command/scratch.hpp"
#include "judging/evidence.hpp"
#include "process/process.hpp"

namespace {

using namespace quorvel;
using judging::EvidenceAnswered;
using judging::EvidenceParty;
using judging::EvidenceRefused;
using judging::NotARequest;
using judging::TurnAnswer;
using provider::EvidenceContext;
using provider::ProviderError;
using provider::ProviderErrorKind;

// Builds the full expected error, so tests can compare context, message and kind in one equality
// check.
ProviderError evidence_error(std::string message)
{
    return ProviderError::with_kind("evidence", std::move(message), ProviderErrorKind::protocol);
}

// Runs `git` with `args` in `dir` for the test's own set-up.
void git(const std::filesystem::path& dir, std::vector<std::string> args)
{
    // Identity is given with `-c` so that a commit works on a machine with no Git user configured.
    // These options must stand before the subcommand, so the caller's arguments are appended after
    // them.
    std::vector<std::string> all{"-C", dir.string(), "-c", "user.name=t", "-c", "user.email=t@example.com"};
    all.insert(all.end(), args.begin(), args.end());
    auto output = platform::process::run({.program = "git", .args = all, .stdin_mode = platform::process::StdinMode::null});
    // The ASSERT macros need a function that returns void, and they leave only this helper: the
    // calling test continues with the failure recorded.
    ASSERT_TRUE(output);
    ASSERT_EQ(output->exit.code, 0) << output->stderr_text;
}

// A repository with one commit of `tracked.txt`.
class Repository : public ::testing::Test {
protected:
    // The commit has to come last: the tests compare later edits with it, and a repository without
    // a commit would list tracked.txt as new.
    void SetUp() override
    {
        git(scratch.path(), {"init", "-q"});
        scratch.write("tracked.txt", "one\n");
        git(scratch.path(), {"add", "tracked.txt"});
        git(scratch.path(), {"commit", "-q", "-m", "first"});
    }
    // Only the third member, the worktree path, is set; the evidence tools refuse to run without
    // it.
    EvidenceContext context() const { return EvidenceContext{{}, {}, scratch.path().string()}; }

    command_test::Scratch scratch;
};

TEST_F(Repository, DiffOfACleanTreeHasBothHeadersOnly)
{
    // Both headers are printed even when there is nothing under them, so an empty diff still reads
    // as an answer.
    EXPECT_EQ(judging::answer_evidence_request("{\"tool\":\"git_diff\"}", context()),
              judging::EvidenceReply(EvidenceAnswered{"unstaged:\n\nstaged:\n"}));
}

TEST_F(Repository, StatusAndDiffShowTheTree)
{
    // Leaves one change on each side: tracked.txt is edited but not staged, new.txt is staged. In
    // the short status the first column is the index and the second the worktree, hence `A ` for
    // new.txt and ` M` for tracked.txt. The blanks around the request are ignored.
    scratch.write("tracked.txt", "two\n");
    scratch.write("new.txt", "x\n");
    git(scratch.path(), {"add", "new.txt"});

    EXPECT_EQ(judging::answer_evidence_request("  {\"tool\":\"git_status\"}\t", context()),
              judging::EvidenceReply(EvidenceAnswered{"A  new.txt\n M tracked.txt\n"}));

    const auto diff = judging::answer_evidence_request("{\"tool\":\"git_diff\"}", context());
    const auto* answered = std::get_if<EvidenceAnswered>(&diff);
    ASSERT_NE(answered, nullptr);
    // This position divides the reply in two. Searching for new.txt from here on shows that it is
    // listed under the staged header and not merely somewhere in the text.
    const std::size_t staged = answered->text.find("\nstaged:\n");
    ASSERT_NE(staged, std::string::npos);
    EXPECT_TRUE(answered->text.starts_with("unstaged:\ndiff --git a/tracked.txt b/tracked.txt\n"));
    EXPECT_NE(answered->text.find("+two\n"), std::string::npos);
    EXPECT_NE(answered->text.find("+++ b/new.txt\n", staged), std::string::npos);
}

TEST(EvidenceRequest, ClassifiesAnswerLines)
{
    const EvidenceContext no_worktree;
    struct Case {
        std::string line;
        judging::EvidenceReply reply;
    };
    // An object with a `tool` member is treated as a request; an array, trailing text or an empty
    // line is not, and is left for the caller to read as an answer. The `reason` case has no
    // worktree either, yet the error names the extra member, so the shape is checked before the
    // worktree.
    const std::vector<Case> cases{
        {"{\"value\":true,\"reason\":\"ok\"}", NotARequest{}},
        {"[\"git_status\"]", NotARequest{}},
        {"{\"tool\":\"git_status\"} thanks", NotARequest{}},
        {"", NotARequest{}},
        {"{\"tool\":\"git_status\",\"reason\":\"look\"}",
         EvidenceRefused{evidence_error("closed evidence requests admit only the `tool` member")}},
        {"{\"tool\":\"git_status\"}", EvidenceRefused{evidence_error("evidence tool requested without a worktree")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judging::answer_evidence_request(c.line, no_worktree), c.reply) << c.line;
    }

    for (const std::string line : {"{\"tool\":\"git_log\"}", "{\"tool\":5}"}) {
        // A worktree is given here, so the refusal can only concern the request itself. The path
        // need not exist, since Git is not reached.
        const auto reply = judging::answer_evidence_request(line, EvidenceContext{{}, {}, "/nowhere"});
        const auto* refused = std::get_if<EvidenceRefused>(&reply);
        ASSERT_NE(refused, nullptr) << line;
        const auto& error = std::get<ProviderError::Provider>(refused->error.value);
        EXPECT_EQ(error.context, "evidence");
        EXPECT_EQ(error.kind, ProviderErrorKind::protocol);
        EXPECT_TRUE(error.message.starts_with("invalid closed evidence request: ")) << error.message;
    }
    // The message must repeat the unknown tool name, which tells the party what was wrong with its
    // request.
    const auto unknown = judging::answer_evidence_request("{\"tool\":\"git_log\"}", EvidenceContext{{}, {}, "/x"});
    EXPECT_NE(std::get<ProviderError::Provider>(std::get<EvidenceRefused>(unknown).error.value)
                  .message.find("unknown variant `git_log`"),
              std::string::npos);
}

// Puts a stand-in `git` first on PATH while a test runs.
class FakeGit : public ::testing::Test {
protected:
    // Saves PATH and then puts the scratch `bin` directory in front of it. Calling it twice
    // without TearDown between would save the already changed PATH as the one to restore.
    void install(const std::string& body)
    {
        std::filesystem::create_directories(scratch / "bin");
        scratch.script("bin/git", body);
        const char* path = std::getenv("PATH");
        saved_path = path == nullptr ? "" : path;
        ::setenv("PATH", ((scratch / "bin").string() + ":" + *saved_path).c_str(), 1);
    }
    // Does nothing until install has run. Running it twice is harmless, because it sets the same
    // saved value again.
    void TearDown() override
    {
        if (saved_path) {
            ::setenv("PATH", saved_path->c_str(), 1);
        }
    }

    command_test::Scratch scratch;
    std::optional<std::string> saved_path;
};

TEST_F(FakeGit, FixedArgumentsAndAnEnvironmentOfItsOwn)
{
    ::setenv("GIT_DIR", "/somewhere/else", 1);
    // The script prints its arguments one per line, then `--`, then its sorted environment. PWD,
    // SHLVL and `_` are filtered out because the shell sets them itself.
    install("printf '%s\\n' \"$@\"; echo --; env | grep -v '^PWD=\\|^SHLVL=\\|^_=' | sort");
    // The blank in the path shows that it travels as one argument. The directory need not exist,
    // as the script ignores `-C`.
    auto output = judging::run_fixed_git("/the tree", {"diff", "--cached"});
    ::unsetenv("GIT_DIR");
    ASSERT_TRUE(output) << output.error().to_string();
    // GIT_DIR was set by the test but is missing from this list: the child gets a fixed set of
    // variables plus PATH, not the caller's environment. An inherited GIT_DIR would point Git at
    // another repository.
    EXPECT_EQ(*output, "-c\ncore.pager=cat\n-c\ninteractive.diffFilter=\n-c\ndiff.external=\n-c\n"
                       "core.fsmonitor=false\n-C\n/the tree\ndiff\n--cached\n--\n"
                       "GIT_CONFIG_GLOBAL=/dev/null\nGIT_CONFIG_NOSYSTEM=1\nGIT_OPTIONAL_LOCKS=0\nGIT_PAGER=cat\n"
                       "PAGER=cat\nPATH=" + (scratch / "bin").string() + ":" + *saved_path + "\n");
}

TEST_F(FakeGit, Failures)
{
    struct Case {
        std::string body;
        std::string message;
    };
    // On a non-zero exit the trimmed error text is reported and the partial output dropped. The
    // other two cases place bad bytes after `ok`, so at index 2: octal 377 can't occur in UTF-8,
    // while 342 202 starts a three-byte character that is cut short.
    const std::vector<Case> cases{
        {"echo '  fatal: not a git repository  ' >&2; echo partial; exit 128",
         "fixed Git operation failed: fatal: not a git repository"},
        {"printf 'ok\\377'", "Git output was not UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
        {"printf 'ok\\342\\202'", "Git output was not UTF-8: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& c : cases) {
        install(c.body);
        auto output = judging::run_fixed_git(scratch.path().string(), {"status"});
        ASSERT_FALSE(output) << c.body;
        EXPECT_EQ(output.error(), evidence_error(c.message));
        // Restores PATH inside the loop so that the next install saves the real one.
        TearDown();
    }
}

TEST_F(FakeGit, AGitThatCannotStart)
{
    install("exit 0");
    // install is called first because it saves PATH for TearDown. PATH is then reduced to the now
    // empty directory, since with the rest kept a real Git would be found.
    std::filesystem::remove(scratch / "bin/git");
    ::setenv("PATH", (scratch / "bin").string().c_str(), 1);
    auto output = judging::run_fixed_git(scratch.path().string(), {"status"});
    ASSERT_FALSE(output);
    const auto& error = std::get<ProviderError::Provider>(output.error().value);
    EXPECT_EQ(error.context, "evidence");
    EXPECT_EQ(error.kind, ProviderErrorKind::protocol);
    EXPECT_TRUE(error.message.starts_with("could not run fixed Git operation: ")) << error.message;
}

// A party whose answers the test scripts, recording every prompt it saw.
struct ScriptedParty {
    std::deque<std::string> answers;
    std::vector<std::string> prompts;
    // Zero means that the turns report no usage at all.
    std::uint64_t tokens_each = 0;

    // The returned callback holds a pointer to this object, so the party must outlive it and stay
    // where it is. The prompt is recorded before the check for an empty script, so a failing turn
    // is counted too.
    judging::JudgeSideTurn turn()
    {
        return [this](const std::string& prompt) -> provider::Result<TurnAnswer> {
            prompts.push_back(prompt);
            // Running out of answers gives an ordinary error, which ATurnErrorEndsTheLoop relies
            // on.
            if (answers.empty()) {
                return std::unexpected(ProviderError::unclassified("judge", "no more answers"));
            }
            std::string next = std::move(answers.front());
            answers.pop_front();
            std::optional<report::Usage> usage;
            if (tokens_each != 0) {
                usage.emplace();
                usage->output_tokens = tokens_each;
            }
            return TurnAnswer{std::move(next), usage};
        };
    }
};

const std::string refused_block =
    "\n\nEvidence tool request refused: provider error (evidence): evidence tool requested without a worktree"
    "\nUse only an exact allowed request, or return the final verdict.";

TEST(EvidenceLoop, FourRequestsThenAVerdict)
{
    ScriptedParty judge;
    judge.tokens_each = 2;
    // Four requests are the limit, and refused ones count as well. Only the last non-blank line of
    // an answer matters: the second answer is a request despite its prose, and the fifth is a
    // verdict although a request stands above it.
    judge.answers = {"{\"tool\":\"git_status\"}", "let me see\n{\"tool\":\"git_diff\"}\n", "{\"tool\":\"git_status\"}",
                     "{\"tool\":\"git_status\"}", "{\"tool\":\"git_status\"}\n{\"value\":true,\"reason\":\"fine\"}"};
    auto verdict = judging::judge_through_evidence(report::JudgeKind::boolean, "P", EvidenceContext{}, judge.turn());
    ASSERT_TRUE(verdict) << verdict.error().to_string();
    EXPECT_EQ(verdict->value, report::JudgeValue::boolean(true));
    // Usage is summed over all turns: 5 turns of 2 tokens give 10.
    EXPECT_EQ(verdict->usage->output_tokens, 10u);
    ASSERT_EQ(judge.prompts.size(), 5u);
    EXPECT_EQ(judge.prompts[1], "P" + refused_block);
    // Blocks accumulate in order, so the fifth prompt carries all four refusals.
    EXPECT_EQ(judge.prompts[4], "P" + refused_block + refused_block + refused_block + refused_block);
}

TEST_F(Repository, AnsweredBlocksGrowThePromptAndAFifthRequestEndsTheAsk)
{
    struct Case {
        EvidenceParty party;
        std::string context;
        std::string ending;
    };
    const std::vector<Case> cases{
        {EvidenceParty::judge, "tavrin:judge", "Now return a verdict or one exact allowed request."},
        {EvidenceParty::assessment, "tavrin:assess", "Now return the assessment or one exact allowed request."},
        {EvidenceParty::supervisor, "tavrin:supervisor", "Now return a decision or one exact allowed request."},
    };
    for (const auto& c : cases) {
        ScriptedParty party;
        // Five requests in a row exceed the limit by one. The fifth gets no evidence, and the
        // error carries the party's own context.
        party.answers.assign(5, "{\"tool\":\"git_diff\"}");
        auto answer = judging::run_evidence_loop(c.party, "P", context(), party.turn());
        ASSERT_FALSE(answer) << c.context;
        EXPECT_EQ(answer.error(), ProviderError::with_kind(c.context, "evidence tool retry limit exhausted",
                                                           ProviderErrorKind::protocol));
        ASSERT_EQ(party.prompts.size(), 5u);
        EXPECT_EQ(party.prompts[1], "P\n\nEvidence tool result (read-only):\nunstaged:\n\nstaged:\n\n" + c.ending);
    }

    // A malformed request in fifth place returns its own refusal and not the limit error, so the
    // shape of a request is examined before the count.
    ScriptedParty malformed;
    malformed.answers.assign(4, "{\"tool\":\"git_status\"}");
    malformed.answers.push_back("{\"tool\":\"git_status\",\"why\":1}");
    auto answer = judging::run_evidence_loop(EvidenceParty::judge, "P", context(), malformed.turn());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), evidence_error("closed evidence requests admit only the `tool` member"));
}

TEST(EvidenceLoop, Assessments)
{
    ScriptedParty blank;
    blank.answers = {" \n\t"};
    auto empty = judging::assess_through_evidence("P", EvidenceContext{}, blank.turn());
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), ProviderError::unclassified("tavrin:assess", "judge returned an empty assessment"));

    ScriptedParty writer;
    writer.answers = {"{\"tool\":\"git_diff\"}", "\n  All done.\n"};
    auto written = judging::assess_through_evidence("P", EvidenceContext{}, writer.turn());
    ASSERT_TRUE(written);
    // The assessment is returned untrimmed; white space matters only in deciding whether it is
    // blank.
    EXPECT_EQ(written->text, "\n  All done.\n");
    EXPECT_EQ(written->usage, std::nullopt);
    EXPECT_EQ(writer.prompts[1],
              "P\n\nEvidence tool request refused: provider error (evidence): evidence tool requested without a "
              "worktree\nUse only an exact allowed request, or return the final assessment.");
}

TEST(EvidenceLoop, EachSupervisorAskStartsAfreshFromItsPrompt)
{
    ScriptedParty supervisor;
    const std::string request = "{\"tool\":\"git_status\"}";
    // The first ask uses its four requests and then gives a garbled fifth answer, which leads to a
    // second ask at prompt index 5. That ask can make a request again, so the allowance starts
    // over.
    supervisor.answers = {request, request, request, request, "not json",
                          request, "{\"completion\":true,\"reason\":\"ok\"}"};
    std::vector<std::string> warnings;
    auto reply = judging::supervise_reasking_with_evidence(
        "P", EvidenceContext{}, supervisor.turn(), [] { return false; },
        [&](std::string_view line) { warnings.emplace_back(line); });
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->decision, provider::SupervisorDecision(provider::SupervisorDone{"ok"}));
    ASSERT_EQ(supervisor.prompts.size(), 7u);
    const std::string second_ask = supervisor.prompts[5];
    EXPECT_TRUE(second_ask.starts_with("P\n\nYour previous answer could not be used")) << second_ask;
    // The second ask is built from the original prompt and a correction, so evidence blocks from
    // the first are not carried into it.
    EXPECT_EQ(second_ask.find("Evidence tool"), std::string::npos);
    EXPECT_TRUE(supervisor.prompts[6].starts_with(second_ask + "\n\nEvidence tool request refused: "));
    EXPECT_TRUE(supervisor.prompts[6].ends_with("or return the final decision."));
    EXPECT_EQ(warnings.size(), 1u);
}

// The script is empty on the second turn. The turn's error is returned as it is, with its context
// unchanged.
TEST(EvidenceLoop, ATurnErrorEndsTheLoop)
{
    ScriptedParty judge;
    judge.answers = {"{\"tool\":\"git_status\"}"};
    auto verdict = judging::judge_through_evidence(report::JudgeKind::numeric, "P", EvidenceContext{}, judge.turn());
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), ProviderError::unclassified("judge", "no more answers"));
}

}  // namespace
