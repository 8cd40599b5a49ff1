// Selecting harnesses and checking a run's fork, named session and output
// format against what each selected harness can do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/harness/capability_queries.hpp"
#include "io/run/session_checks.hpp"
#include "domain/select/selection.hpp"
#include "harness_test_support.hpp"
#include "io/config/session_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_core::domain::harness;
using tavrin_core::domain::config::OutputFormat;
using namespace tavrin_core::io::run;
using Texts = std::vector<std::string>;

// Drives the steps that settle which harnesses take part in a run and whether a requested fork,
// named session or output format fits them. Identities such as `qwen:fast` become descriptors, and
// the checks return either a result or an error whose full message is compared. The session tests
// share a fixture that writes records into a scratch store and then resolves a request against it.
// What a resolve returns depends on the records stored before it, so the order of those calls
// matters. Warnings go to standard error and are captured around the call.
std::vector<std::string_view> ids_of(const std::vector<const HarnessDescriptor*>& descriptors)
{
    std::vector<std::string_view> ids;
    for (const auto* d : descriptors) {
        ids.push_back(d->id);
    }
    return ids;
}

TEST(HarnessSelection, AllExceptComparesWholeIds)
{
    using tavrin_core::domain::select::all_except;
    EXPECT_EQ(all_except(registry(), Texts{}).size(), 8u);
    // A variant identity and a differently cased name both fail to equal the id `codex`, so
    // nothing is taken out and all eight descriptors stay.
    EXPECT_EQ(all_except(registry(), Texts{"codex:fast", "Codex"}).size(), 8u);
    // Three whole ids leave five of the eight. Comparing vectors also pins the order of what
    // remains.
    EXPECT_EQ(ids_of(all_except(registry(), Texts{"codex", "cursor", "goose"})),
              (std::vector<std::string_view>{"claude-code", "opencode", "qwen", "crush", "copilot"}));
    Texts every;
    // Building the exclusion list from the registry itself keeps this case right when a harness is
    // added or removed, unlike the counts above.
    for (const auto& d : registry()) {
        every.emplace_back(d.id);
    }
    EXPECT_TRUE(all_except(registry(), every).empty());
}

TEST(HarnessSelection, DescriptorsForKeepOrderAndDuplicates)
{
    // A variant maps to the descriptor of its base id, so `qwen:fast` and `qwen` both yield
    // `qwen`. Duplicates stay, which keeps each result at the position of its identity.
    EXPECT_EQ(ids_of(tavrin_core::domain::select::descriptors_for(Texts{"qwen:fast", "codex", "qwen"})),
              (std::vector<std::string_view>{"qwen", "codex", "qwen"}));
    // An unknown id ends the process instead of returning an error, so callers must pass only
    // identities already known to be valid. The death test runs the call in a child process and
    // matches its standard error.
    EXPECT_DEATH((void)tavrin_core::domain::select::descriptors_for(Texts{"nope"}), "internal error");
}

TEST(HarnessCapabilities, RegistryQueries)
{
    using V = std::vector<std::string_view>;
    // The order counts as well as the membership, because refusal messages print these ids in the
    // same order.
    EXPECT_EQ(session_capable_ids(), (V{"claude-code", "codex", "opencode", "qwen", "cursor"}));
    EXPECT_EQ(fork_capable_ids(), (V{"claude-code", "opencode"}));
    // Continuing under control is narrower than having session ids: `opencode`, `qwen` and
    // `cursor` are in the first list but not here.
    EXPECT_EQ(control_resume_ids(), (V{"claude-code", "codex"}));
    EXPECT_EQ(control_resume_list(), "claude-code, codex");
}

TEST(HarnessChecks, ForkOnlyOnAHarnessThatForks)
{
    const HarnessDescriptor* codex = find_descriptor("codex");
    const HarnessDescriptor* claude = find_descriptor("claude-code");
    const std::vector<const HarnessDescriptor*> none;
    EXPECT_TRUE(check_fork_support(true, std::vector{claude}));
    // The first argument says whether a fork was asked for; without that request, a harness that
    // cannot fork still passes.
    EXPECT_TRUE(check_fork_support(false, std::vector{codex}));
    // With no harness selected there is none to refuse, so even a requested fork passes.
    EXPECT_TRUE(check_fork_support(true, none));
    const auto refused = check_fork_support(true, std::vector{codex});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "harness `codex` does not support --fork (it resumes linearly, appending in place). supported: "
              "claude-code, opencode");
}

// A session store in a scratch folder, and the project the runs happen in.
class NamedSessions : public ::testing::Test {
protected:
    fs::path store() const { return scratch_ / "store"; }

    // An ASSERT returns only from this helper, not from the calling test. A second call with the
    // same name replaces the earlier record, since both lead to the same file.
    void store_record(const std::string& harness, const std::string& token, const std::string& name = "work")
    {
        // The path comes from the store, the project and the name: `/work/proj` and `work` give
        // `work-proj/work.json` below the store.
        const auto file = tavrin_core::io::config::session_file_path(store(), project_, name);
        ASSERT_TRUE(file);
        ASSERT_TRUE(tavrin_core::io::config::write_session_record(*file, project_, harness, name, token,
                                                                  std::nullopt, std::nullopt));
    }

    // The default name equals the one in store_record, so a stored record and a later resolve meet
    // at one file unless a test says otherwise.
    std::expected<std::optional<NamedSession>, RunError> resolve(const Texts& identities, SessionRunShape shape,
                                                                 std::optional<std::string> name = "work")
    {
        return resolve_named_session(SessionRequest{std::move(name), store()}, identities, shape, project_);
    }

    // The message of a refusal, or a note that there was none.
    std::string refusal(const Texts& identities, SessionRunShape shape)
    {
        const auto result = resolve(identities, shape);
        // The placeholder equals no expected message, so an unexpected success shows up as a text
        // mismatch instead of a read of an error that isn't there.
        return result ? std::string("(resolved)") : result.error().message();
    }

    // GoogleTest builds a new fixture object for each test, so records stored by one test don't
    // reach another.
    harness_test::ScratchDir scratch_;
    fs::path project_ = "/work/proj";
};

TEST_F(NamedSessions, WithoutANameNothingIsChecked)
{
    // Even a batch run over two harnesses, with a store folder that is no
    // folder: the store is never looked at.
    const auto result = resolve_named_session(SessionRequest{std::nullopt, "/dev/null/x"}, Texts{"goose", "crush"},
                                              SessionRunShape{.batch = true}, project_);
    ASSERT_TRUE(result);
    // The outer value says the check succeeded, the inner one whether a session was bound. Without
    // a name the first holds and the second is empty.
    EXPECT_FALSE(*result);
    EXPECT_TRUE(check_session_output_format(std::nullopt, OutputFormat::text));
}

TEST_F(NamedSessions, RefusalsBeforeTheStoreIsRead)
{
    // The folder would be refused on its own, as the next request shows. Getting the batch error
    // here proves that the batch check comes first.
    const auto batch = resolve_named_session(SessionRequest{"work", fs::path("bad\xff")}, Texts{"codex"},
                                             SessionRunShape{.batch = true}, project_);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error(), RunError{tavrin_core::io::run::SessionWithBatch{}});
    EXPECT_EQ(batch.error().message(),
              "--session cannot be combined with a batch run (more than one prompt): a named session is one "
              "continued conversation, not a fan-out");

    const auto not_utf8 =
        resolve_named_session(SessionRequest{"work", fs::path("bad\xff")}, Texts{"codex"}, {}, project_);
    ASSERT_FALSE(not_utf8);
    // The invalid byte 0xFF appears in the message as the replacement character U+FFFD, whose
    // UTF-8 bytes are EF BF BD, so the message itself stays valid text.
    EXPECT_EQ(not_utf8.error().message(),
              "--session-dir `bad\xef\xbf\xbd` is not valid UTF-8, so it cannot address a session store");

    // The platform folder must be out of reach here, or the outcome would depend on the machine
    // running the test. The overrides are named objects because a temporary would end with its own
    // statement.
    harness_test::ScopedEnv local("LOCALAPPDATA", nullptr);
    harness_test::ScopedEnv state("XDG_STATE_HOME", nullptr);
    harness_test::ScopedEnv home("HOME", nullptr);
    const auto unresolved = resolve_named_session(SessionRequest{"work", std::nullopt}, Texts{"codex"}, {}, project_);
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error().message(),
              "cannot resolve a session store directory (no --session-dir and no platform state dir): set "
              "--session-dir <DIR>");
}

TEST_F(NamedSessions, BindingRefusals)
{
    // This record decides only the last case; the other three are refused because of the number or
    // the abilities of the selected harnesses.
    store_record("claude-code:fast", "tok");
    struct Case {
        const char* name;
        Texts identities;
        SessionRunShape shape;
        std::string message;
    };
    // The same two harnesses fail as a parallel run but pass that check as a chain, and then meet
    // the stored record. Binding compares full identities, so `claude-code:fast` and `claude-code`
    // count as different harnesses. A chain is refused for lacking session ids when none of its
    // members has them.
    const Case cases[] = {
        {"parallel over two",
         {"claude-code", "codex"},
         {},
         "--session needs exactly one harness in the parallel run mode (a named session belongs to one harness), "
         "but 2 were selected: claude-code, codex. Use --run-mode fallback to bind a named session to a priority "
         "chain (it anchors to the first session-capable harness)."},
        {"single goose without control",
         {"goose"},
         {},
         "harness `goose` does not support --session: it exposes no session id headlessly, so a named handle "
         "cannot be mapped to it. supported: claude-code, codex, opencode, qwen, cursor"},
        {"chain of harnesses without session ids",
         {"goose:a", "crush", "copilot"},
         {.chain = true},
         "harness `goose:a, crush, copilot` does not support --session: it exposes no session id headlessly, so a "
         "named handle cannot be mapped to it. supported: claude-code, codex, opencode, qwen, cursor"},
        {"stored on a variant, bound to the plain id",
         {"claude-code", "codex"},
         {.chain = true},
         "session `work` was created on harness `claude-code:fast`, so it cannot be continued on `claude-code` (a "
         "named session is bound to one harness; use a different --session name)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refusal(c.identities, c.shape), c.message) << c.name;
    }
}

TEST_F(NamedSessions, ChainBindsTheStoredHarnessOrTheFirstCapable)
{
    // `goose` exposes no session id headlessly, so the chain passes over it and binds the second
    // entry.
    auto fresh = resolve({"goose", "claude-code"}, {.chain = true});
    // Both layers must hold before the double dereference below: the result has to be a success
    // and the session has to be present.
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ((*fresh)->harness, "claude-code");
    EXPECT_FALSE((*fresh)->continuing);
    EXPECT_FALSE((*fresh)->token);
    EXPECT_EQ((*fresh)->store_file, store() / "work-proj" / "work.json");

    // Without a record the first capable entry, `claude-code`, would be bound. The stored harness
    // takes precedence although it stands second in the chain.
    store_record("codex", "thread-1");
    auto stored = resolve({"claude-code", "codex"}, {.chain = true});
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->harness, "codex");
    EXPECT_TRUE((*stored)->continuing);
    EXPECT_EQ((*stored)->token, "thread-1");
    ASSERT_TRUE((*stored)->record);
    EXPECT_EQ((*stored)->record->harness, "codex");
}

TEST_F(NamedSessions, UnderControlANewConversationWarnsAndAContinuedOneIsRefused)
{
    testing::internal::CaptureStderr();
    auto fresh = resolve({"goose", "claude-code"}, {.chain = true, .control = true});
    // Fetching the text also ends the capture, so it happens before an assertion can leave the
    // test with standard error still redirected.
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(fresh && *fresh);
    // Under control `goose` can hold a new session, so the first entry is bound here, while the
    // same chain without control binds `claude-code`.
    EXPECT_EQ((*fresh)->harness, "goose");
    EXPECT_EQ(warning,
              "tavrin: warning: session `work` starts a NEW conversation on `goose`, and its control mechanism "
              "`acp-cancel` implements no resume request — so the next `--control --session work` turn will be "
              "refused rather than silently starting over. Mechanisms that continue a session under --control: "
              "claude-code, codex\n");

    // Opening a session on such a harness only warns, but continuing one is refused, because the
    // turn would otherwise silently lose the earlier conversation.
    store_record("crush", "s-1");
    EXPECT_EQ(refusal({"crush"}, {.control = true}),
              "session `work` cannot be continued on harness `crush` under --control: its control mechanism "
              "`crush-http` drives the turn over its own protocol and implements no resume request, so the turn "
              "would open a NEW conversation rather than continue this one. Drop --control to continue this handle "
              "on the harness's ordinary headless run, or keep --control and pass a fresh --session name to open a "
              "new conversation deliberately (the flag itself cannot be dropped: --control is addressed by the "
              "handle). Mechanisms that continue a session under --control: claude-code, codex");

    // Overwrites the `crush` record under the same name; were it left in place, the session would
    // still belong to `crush` and not to `claude-code`.
    store_record("claude-code", "s-2");
    testing::internal::CaptureStderr();
    auto continued = resolve({"claude-code"}, {.control = true});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(continued && *continued);
    EXPECT_EQ((*continued)->token, "s-2");
}

TEST_F(NamedSessions, AStoredTokenThatCouldReadAsAnOptionStartsANewConversation)
{
    // A token with leading dashes would be parsed as an option once placed on the harness's
    // command line. The record is therefore not continued, and the run goes on with a warning and
    // no token.
    store_record("codex", "--dangerously-bypass-approvals-and-sandbox");
    testing::internal::CaptureStderr();
    auto session = resolve({"codex"}, {});
    const std::string warning = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(session && *session);
    EXPECT_FALSE((*session)->continuing);
    EXPECT_FALSE((*session)->token);
    EXPECT_EQ(warning,
              "tavrin: warning: session `work` holds a harness session id that cannot be passed on a command line; "
              "starting a new conversation\n");
}

TEST_F(NamedSessions, ExplicitOutputFormatMustCarryTheSessionId)
{
    // Nothing is stored in this test, so each call resolves a new session. The lambda uses EXPECT
    // because ASSERT would need a void return type.
    const auto message_for = [&](const char* harness, OutputFormat format) {
        auto session = resolve({harness}, {});
        EXPECT_TRUE(session && *session) << harness;
        const auto checked = check_session_output_format(*session, format);
        return checked ? std::string("(passes)") : checked.error().message();
    };
    EXPECT_EQ(message_for("claude-code", OutputFormat::text),
              "harness `claude-code` cannot capture --session under explicitly selected output format `text`: its "
              "session id is emitted only in json, stream-json. Remove --output-format/config `output_format` to "
              "let tavrin select a session-bearing format");
    // The message keeps the full identity with its variant, and the order of the listed formats
    // differs by harness: here `stream-json` comes first, for `claude-code` it is `json`.
    EXPECT_EQ(message_for("qwen:fast", OutputFormat::text),
              "harness `qwen:fast` cannot capture --session under explicitly selected output format `text`: its "
              "session id is emitted only in stream-json, json. Remove --output-format/config `output_format` to "
              "let tavrin select a session-bearing format");
    EXPECT_EQ(message_for("cursor", OutputFormat::stream_json), "(passes)");
    auto session = resolve({"codex"}, {});
    // With no explicit format there is nothing to contradict, and a format that carries the
    // session id can still be selected.
    EXPECT_TRUE(check_session_output_format(*session, std::nullopt));
}

}  // namespace
