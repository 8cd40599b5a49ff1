/*
 * Runs control-server turns from the readiness probe through session opening to the final result,
 * against fake servers in this process, short shell scripts and a second copy of this test binary.
 * The first tests call single steps directly; the later ones go through `run_control_server_turn`,
 * which launches and records a server in a state folder. `StateDir` redirects that folder through
 * the environment and must exist before a turn starts, since its destructor finds the servers to
 * stop from the records left there. One environment variable decides whether a copy of the binary
 * acts as test runner or as server.
 */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "closed_port.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "fake_control_server.hpp"
#include "fs/read_file.hpp"
#include "io/run/control_server_turn.hpp"
#include "io/server_pool/server_record.hpp"
#include "json/read.hpp"
#include "process/detached.hpp"
#include "process/identity.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"

using namespace std::chrono_literals;
using namespace tavrin_core::io::run;
using namespace tavrin_core::domain::http;
using tavrin_core::domain::config::OutputFormat;
using tavrin_core::domain::config::PermissionMode;
using tavrin_core::domain::events::Status;
using tavrin_core::domain::harness::ControlServerLaunch;
using tavrin_core::domain::harness::HarnessDescriptor;
using tavrin_core::domain::harness::ServerTransport;
using tavrin_core::io::IoErrorKind;
namespace fs = std::filesystem;

namespace {

// Events the fake server replays in the end-to-end turn; the text inside `pong` is what that turn
// must return.
const std::string admitted = R"({"type":"session.next.prompt.admitted","data":{}})";
const std::string idle = R"({"type":"session.idle","data":{}})";
const std::string pong = R"({"type":"session.next.text.ended","data":{"text":"pong"}})";

TEST(ControlServerTurn, TheReadinessWaitFollowsTheTimeOutUpToTheCap)
{
    // Zero gets the full 90 s cap instead of no wait at all, and a shorter time-out is kept with
    // its fraction.
    EXPECT_EQ(readiness_wait(0s), 90s);
    EXPECT_EQ(readiness_wait(30500ms), 30500ms);
    EXPECT_EQ(readiness_wait(90s), 90s);
    EXPECT_EQ(readiness_wait(600s), 90s);
}

TEST(ControlServerTurn, ReadinessAnswersGoneAndSilence)
{
    FakeControlServer server({});
    const DialAddress address = TcpDial{server.port()};
    // The last argument is asked whether the server process still lives; an answer on the port
    // counts only together with a yes.
    EXPECT_EQ(wait_control_ready(HttpDialect::crush, address, 10s, [] { return true; }),
              Readiness{ServerAnswered{}});
    EXPECT_EQ(server.requests().back().path, "/v1/health");

    // The fake server is listening, yet the message says no connection was accepted: a dead
    // process is noticed before the address is dialled.
    EXPECT_EQ(wait_control_ready(HttpDialect::opencode, address, 10s, [] { return false; }),
              Readiness{ServerGone{"the control server exited before it answered: it never accepted a connection"}});

    // Alive before the probe, gone after it: what answered was not the server.
    int asked = 0;
    // `++asked == 1` is true for the first call only, so the process lives at the check before the
    // probe and is gone at the check after it.
    EXPECT_EQ(wait_control_ready(HttpDialect::opencode, address, 10s, [&] { return ++asked == 1; }),
              Readiness{ServerGone{
                  "the control server exited before it answered: something else answered at its address"}});

    const test_support::ClosedPort closed;
    ASSERT_NE(closed.port(), 0);
    // The 500 ms wait is reported as `0s` because the message gives whole seconds, cut and not
    // rounded.
    const Readiness silent = wait_control_ready(HttpDialect::opencode, TcpDial{closed.port()}, 500ms, [] { return true; });
    const auto* no_answer = std::get_if<ServerNoAnswer>(&silent);
    ASSERT_NE(no_answer, nullptr);
    EXPECT_TRUE(no_answer->message.starts_with("the control server did not answer within 0s: Connection refused"))
        << no_answer->message;
}

TEST(ControlServerTurn, AnyStatusCountsAsReady)
{
    // Readiness asks only whether something speaks HTTP at the address, so even a 500 ends the
    // wait.
    LocalHttpServer server([](const auto&, platform::net::TcpStream& stream) {
        LocalHttpServer::answer(stream, 500, "starting");
    });
    EXPECT_EQ(wait_control_ready(HttpDialect::opencode, TcpDial{server.port()}, 10s, [] { return true; }),
              Readiness{ServerAnswered{}});
}

TEST(ControlServerTurn, OpeningAnOpencodeSession)
{
    FakeControlServer server({.session_status = 201, .session_body = R"({"data":{"id":"ses_9"}})"});
    auto session = open_control_session(HttpDialect::opencode, TcpDial{server.port()}, "/work/p", true, "c",
                                        ModelRef{"anthropic", "claude-haiku-4-5"});
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->session, ControlSession{OpencodeSession{"ses_9"}});
    EXPECT_EQ(session->endpoint, (ServerEndpoint{TcpDial{server.port()}, 60s}));
    // The model is split into provider and id, and the client id `c` does not appear in the
    // request.
    EXPECT_EQ(server.requests().back().body,
              R"({"location":{"directory":"/work/p"},"model":{"providerID":"anthropic","id":"claude-haiku-4-5"}})");

    struct Case {
        int status;
        const char* body;
        std::string message;
    };
    // The first body is trimmed before it is quoted in the message. The second shows that a 200
    // alone is not enough: without a usable id the session is refused and the body is quoted.
    const std::vector<Case> failures{
        {409, " conflict\n", "could not open the control session (POST /api/session answered 409): conflict"},
        {200, R"({"id":"../x"})", R"(the control server answered no usable id: {"id":"../x"})"},
    };
    for (const auto& f : failures) {
        FakeControlServer refusing({.session_status = f.status, .session_body = f.body});
        auto refused =
            open_control_session(HttpDialect::opencode, TcpDial{refusing.port()}, "/w", false, "c", std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, f.message);
    }
}

TEST(ControlServerTurn, OpeningACrushSessionSetsThePosture)
{
    // This body answers the workspace request; `ses_1` below comes from the fake server's own
    // default.
    FakeControlServer server({.session_body = R"({"id":"ws_1"})"});
    auto session = open_control_session(HttpDialect::crush, TcpDial{server.port()}, "/w", false, "cli-1", std::nullopt);
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->session, ControlSession{(CrushSession{"ws_1", "ses_1", "cli-1"})});
    std::vector<std::string> steps;
    for (const auto& request : server.requests()) {
        steps.push_back(request.method + " " + request.path + " " + request.body);
    }
    // The order is fixed by the data: the workspace's id is part of the next two paths, so it must
    // be created first. Passing false for asking shows up twice, as `yolo` in the workspace and as
    // the closing skip request.
    EXPECT_EQ(steps, (std::vector<std::string>{
                         R"(POST /v1/workspaces {"client_id":"cli-1","path":"/w","yolo":true})",
                         R"(POST /v1/workspaces/ws_1/sessions?client_id=cli-1 {"title":"tavrin"})",
                         R"(POST /v1/workspaces/ws_1/permissions/skip?client_id=cli-1 {"skip":true})",
                     }));

    // A harness that asks first keeps asking: no skip request.
    FakeControlServer asking({.session_body = R"({"id":"ws_1"})"});
    ASSERT_TRUE(open_control_session(HttpDialect::crush, TcpDial{asking.port()}, "/w", true, "cli-1", std::nullopt));
    EXPECT_EQ(asking.requests().size(), 2U);

    // The client id goes into the query string as it stands, so one with an underscore is refused
    // as invalid input.
    auto bad_client = open_control_session(HttpDialect::crush, TcpDial{asking.port()}, "/w", true, "a_b", std::nullopt);
    ASSERT_FALSE(bad_client);
    EXPECT_EQ(bad_client.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(bad_client.error().message, "`a_b` carries characters no query parameter may hold");
}

TEST(ControlServerTurn, ClientIdsAreStablePerProcessAndDifferBetweenProcesses)
{
    const std::string id = control_client_id_for("crush", 1234);
    // The id has the 36-character UUID layout, with 4 as the version digit at index 14 and 8 as
    // the variant digit at index 19. It is derived from the harness name and the process id, so
    // equal inputs repeat it and changing either one gives another.
    ASSERT_EQ(id.size(), 36U);
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(id[19], '8');
    EXPECT_TRUE(check_client_id(id));
    EXPECT_EQ(control_client_id_for("crush", 1234), id);
    EXPECT_NE(control_client_id_for("crush", 1235), id);
    EXPECT_NE(control_client_id_for("opencode", 1234), id);
    EXPECT_EQ(control_client_id("crush"), control_client_id("crush"));
}

TEST(ControlServerTurn, CapturesBecomeLaunchRecords)
{
    struct Case {
        CaptureOutcome outcome;
        Status status;
        std::optional<std::string> error;
    };
    // The status follows from the kind of outcome alone; a message, where there is one, is passed
    // on unchanged. A time-out may come with or without one.
    const std::vector<Case> cases{
        {CaptureCompleted{}, Status::ok, std::nullopt},
        {CaptureTimedOut{std::nullopt}, Status::timeout, std::nullopt},
        {CaptureTimedOut{"late"}, Status::timeout, "late"},
        {CaptureNotStarted{"never"}, Status::spawn_error, "never"},
        {CaptureFailed{"broke"}, Status::nonzero, "broke"},
    };
    for (const auto& c : cases) {
        const TurnCapture capture{c.outcome, 1500, "a\nb", "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:01.500Z",
                                  "text"};
        const auto run = capture_process_run(capture);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.error, c.error);
        // A capture describes a turn and not a finished process, so there is no exit code. The
        // captured text stays in one piece and the list of lines is left empty, even with a line
        // break in it.
        EXPECT_EQ(run.exit_code, std::nullopt);
        EXPECT_EQ(run.duration_ms, 1500U);
        EXPECT_EQ(run.stdout_text, "a\nb");
        EXPECT_EQ(run.stderr_text, "");
        EXPECT_TRUE(run.stdout_lines.empty());
    }
    // A turn that never began still yields a full capture, with equal start and finish times and a
    // duration of zero.
    const TurnCapture failed = failed_turn_capture("why");
    EXPECT_EQ(failed.outcome, CaptureOutcome{CaptureNotStarted{"why"}});
    EXPECT_EQ(failed.started_at, failed.finished_at);
    EXPECT_EQ(failed.duration_ms, 0U);
}

// A per-user state folder of its own; every pooled server recorded in it is
// stopped when the test ends.
class StateDir {
public:
    // The state folder is looked up through the environment, so this must be set before a turn
    // runs.
    StateDir() { variables_.set("LOCALAPPDATA", path().string()); }
    // The body runs before the members are destroyed, so `dir_` and the records in it are still
    // there to be read.
    ~StateDir()
    {
        std::error_code ignored;
        // With an error code passed in, a folder that cannot be opened gives an empty walk instead
        // of an exception leaving the destructor.
        for (const auto& entry : fs::recursive_directory_iterator(path(), ignored)) {
            if (entry.path().filename() != "server.json") {
                continue;
            }
            auto text = platform::read_file(entry.path());
            // An unreadable file is turned into a parse error, so both failures are skipped by the
            // one test below.
            auto record = text ? platform::json::from_text<tavrin_core::io::server_pool::ServerRecord>(
                                     *text, tavrin_core::io::server_pool::read_server_record)
                               : std::unexpected(platform::json::Error("unreadable"));
            // A process id may have been reused since the record was written. The signal is sent
            // only if the process now holding it has the recorded identity.
            if (record &&
                platform::process::process_identity(static_cast<pid_t>(record->pid)) == record->identity) {
                platform::process::terminate(static_cast<pid_t>(record->pid));
            }
        }
    }
    const fs::path& path() const { return dir_.path(); }
    test_support::ScopedEnv& variables() { return variables_; }

private:
    // Declared before `variables_`, so it is built first and destroyed last: the folder outlasts
    // the variables that point to it.
    test_support::ScratchDir dir_;
    test_support::ScopedEnv variables_;
};

// The candidate keeps a pointer to the descriptor, which must therefore outlive it; a temporary
// would bind here and leave the pointer dangling. The default time-out of 0 is the value
// `readiness_wait` turns into 90 s.
ControlServerCandidate candidate_of(const HarnessDescriptor& descriptor, std::string program,
                                    std::optional<std::string> model = std::nullopt,
                                    std::chrono::nanoseconds timeout = 0s)
{
    return ControlServerCandidate{&descriptor, std::move(program), std::move(model), timeout, OutputFormat::json,
                                  "p"};
}

TEST(ControlServerTurn, TurnsThatCannotStart)
{
    StateDir state;
    const HarnessDescriptor& opencode = *tavrin_core::domain::harness::find_descriptor("opencode");
    const HarnessDescriptor& crush = *tavrin_core::domain::harness::find_descriptor("crush");
    // A copy, because the descriptor found by name is const; only the copy loses its server.
    HarnessDescriptor serverless = opencode;
    serverless.control_server.reset();
    const ControlContext context{.working_dir = "/w"};
    TurnControl control;

    struct Case {
        HttpDialect dialect;
        ControlServerCandidate candidate;
        PermissionMode mode;
        std::string message;
    };
    // Each entry fails for one reason of its own: a model without a provider, a descriptor without
    // a server, and a mode the harness cannot express.
    const std::vector<Case> cases{
        {HttpDialect::opencode, candidate_of(opencode, "opencode", "sonnet"), PermissionMode::default_,
         "a controlled `opencode` turn names its model to the session it opens, and that route takes a provider "
         "and an id: `--model sonnet` names no provider. Use the fully-qualified `<provider>/<model>` form (e.g. "
         "`anthropic/claude-haiku-4-5`), the same id `opencode run --model` takes"},
        {HttpDialect::opencode, candidate_of(serverless, "opencode"), PermissionMode::default_,
         "`opencode` declares HTTP control but no server to run it"},
        {HttpDialect::crush, candidate_of(crush, "crush"), PermissionMode::read_only,
         "`crush` cannot express `--mode read-only`"},
    };
    for (const auto& c : cases) {
        const RunResult result = run_control_server_turn(c.dialect, control, c.candidate, "p", context, c.mode);
        EXPECT_EQ(result.status, Status::spawn_error) << c.message;
        EXPECT_EQ(result.error, c.message);
        // The command holds the program alone, with no server arguments after it, and no session
        // id is reported.
        EXPECT_EQ(result.command, std::vector<std::string>{c.candidate.program});
        EXPECT_EQ(result.session_id, std::nullopt);
    }

    // All three variables have to go, as one of them would be enough to find a folder. Clean-up
    // still works, because `StateDir` walks its own path and does not ask the environment.
    state.variables().set("LOCALAPPDATA", std::nullopt);
    state.variables().set("XDG_STATE_HOME", std::nullopt);
    state.variables().set("HOME", std::nullopt);
    const RunResult stateless = run_control_server_turn(HttpDialect::opencode, control, candidate_of(opencode, "opencode"),
                                                        "p", context, PermissionMode::default_);
    EXPECT_EQ(stateless.error, "no state directory to keep the control-server pool in");
}

// A control server that never listens: `script`, run with the planned
// address, after it has logged its launch to $QUORVEL_LAUNCH_LOG.
struct DyingServer {
    fs::path program;
    fs::path launches;
    HarnessDescriptor descriptor = *tavrin_core::domain::harness::find_descriptor("opencode");

    DyingServer(StateDir& state, std::string_view script)
        : program(state.path() / "server.sh"), launches(state.path() / "launches")
    {
        // The stream is a temporary and closes at the end of this statement. That matters, because
        // Linux refuses to run a file that is still open for writing, and a write lease needs it
        // to have no other opener.
        std::ofstream(program) << "#!/bin/sh\necho launched >> \"$QUORVEL_LAUNCH_LOG\"\n" << script << "\n";
        fs::permissions(program, fs::perms::owner_all);
        // The script learns the log's path from the environment it inherits, so its arguments stay
        // free for the address.
        state.variables().set("QUORVEL_LAUNCH_LOG", launches.string());
        // Static, so the array outlives this constructor however the launch refers to it.
        static constexpr std::string_view args[] = {"{address}"};
        descriptor.control_server = ControlServerLaunch{args, {}, {}, ServerTransport::tcp};
    }

    // Each turn gets a new control, and the candidate points at this object's descriptor, which
    // lives through the call.
    RunResult turn() const
    {
        TurnControl control;
        return run_control_server_turn(HttpDialect::opencode, control, candidate_of(descriptor, program.string()),
                                       "p", ControlContext{.working_dir = "/w"}, PermissionMode::default_);
    }

    // A log that was never written reads as empty, which stands for no launch at all.
    std::string launch_log() const { return platform::read_file(launches).value_or(""); }
};

TEST(ControlServerTurn, AServerThatDiesBeforeAnsweringIsRelaunchedOnce)
{
    struct Case {
        const char* name;
        const char* script;
    };
    const Case cases[] = {
        {"lives long enough to be leased", "sleep 1"},
        // Often already over when its start returns.
        {"exits at once", "exit 0"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps the second from meeting the first one's server records
        // or its launch log.
        StateDir state;
        const DyingServer server(state, c.script);
        const RunResult result = server.turn();
        EXPECT_EQ(result.status, Status::spawn_error) << c.name;
        EXPECT_TRUE(result.error.value_or("").starts_with("the control server exited before it answered: "))
            << c.name << ": " << result.error.value_or("");
        // Two lines mean the first launch and one relaunch; a third launch would add a line and
        // fail.
        EXPECT_EQ(server.launch_log(), "launched\nlaunched\n") << c.name;
    }
}

// Ends the first process that starts `program` inside its start, before the
// program runs: a write lease on the program makes whoever opens it to run
// it wait until the lease is given up, and a process being started waits
// there still sharing this process's memory, which tells it apart. The
// start then returns a process that has already ended, however soon its
// caller looks at it.
class EndedInItsStart {
public:
    explicit EndedInItsStart(const fs::path& program)
    {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        // The lease's holder is told of the wait by SIGIO, which would end it.
        ::sigaction(SIGIO, &ignore, &saved_sigio_);
        // Opened for reading only, since a descriptor open for writing would make running the
        // program fail. Close-on-exec keeps the lease's descriptor out of programs started
        // meanwhile.
        fd_ = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
        // The kernel grants a write lease only if nobody else has the file open, so the script
        // must be fully written and closed by now.
        leased_ = fd_ >= 0 && ::fcntl(fd_, F_SETLEASE, F_WRLCK) == 0;
        if (leased_) {
            // Started last, when `fd_` is set, and only with a lease in hand. The thread keeps a
            // pointer to this object, which is why copying is deleted below.
            watcher_ = std::thread([this] { end_the_start(); });
        }
    }

    ~EndedInItsStart()
    {
        // Raised before the join, or the watcher would poll forever if no start ever came. The
        // descriptor is closed only after the join, because the thread uses it, and SIGIO gets its
        // old handling back once the lease is gone.
        stop_ = true;
        if (watcher_.joinable()) {
            watcher_.join();
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::sigaction(SIGIO, &saved_sigio_, nullptr);
    }

    EndedInItsStart(const EndedInItsStart&) = delete;
    EndedInItsStart& operator=(const EndedInItsStart&) = delete;

    // Whether the lease could be taken; without it no start is held.
    bool leased() const { return leased_; }
    // Whether a start was ended.
    bool ended() const { return ended_; }

private:
    // Polls the lease every millisecond. When an opener is waiting, it searches /proc for the
    // child being started, kills it and only then gives the lease up, so the child can never get
    // as far as running the program.
    void end_the_start()
    {
        const pid_t self = ::getpid();
        while (!stop_) {
            // Someone waits to open the program once the lease is breaking.
            if (::fcntl(fd_, F_GETLEASE) != F_WRLCK) {
                // Processes come and go during the scan, so a failure to list them is passed over
                // and the next round tries again.
                std::error_code ignored;
                for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
                    const std::string name = entry.path().filename().string();
                    // Only the all-digit entries of /proc are processes.
                    if (name.find_first_not_of("0123456789") != std::string::npos) {
                        continue;
                    }
                    const pid_t pid = std::stoi(name);
                    // A process that ended since the listing reads as empty text, has no bracket
                    // and is skipped.
                    const std::string stat = platform::read_file(entry.path() / "stat").value_or("");
                    // The process name stands in brackets and may itself contain spaces or
                    // brackets, so the fields are counted from the last one. From `12 (a) b) S 7`
                    // the rest is ` S 7`: state S, parent 7.
                    const auto after_name = stat.rfind(')');
                    if (after_name == std::string::npos) {
                        continue;
                    }
                    std::istringstream fields(stat.substr(after_name + 1));
                    char state = 0;
                    pid_t parent = 0;
                    fields >> state >> parent;
                    // `kcmp` returns 0 when both processes use the same memory. A child shares it
                    // only until it runs its program, so servers already running are left alone.
                    if (parent == self && ::syscall(SYS_kcmp, self, pid, KCMP_VM, 0, 0) == 0) {
                        ::kill(pid, SIGKILL);
                        ended_ = true;
                    }
                }
                // With no child found yet the lease is kept and the next round looks again;
                // letting go now would let the start go through.
                if (ended_) {
                    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
                    // One start is enough: the relaunch opens the program with no lease in its
                    // way.
                    return;
                }
            }
            std::this_thread::sleep_for(1ms);
        }
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    }

    int fd_ = -1;
    bool leased_ = false;
    // Both flags are atomic because the watcher and the test's thread use them at the same time.
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    struct sigaction saved_sigio_ {};
    std::thread watcher_;
};

TEST(ControlServerTurn, AServerThatEndsBeforeItsIdentityIsReadIsRelaunchedOnce)
{
    StateDir state;
    const DyingServer server(state, "exit 0");
    // Built after the script exists and destroyed before it, so the lease covers the whole turn.
    const EndedInItsStart first(server.program);
    // Some file systems grant no leases, and without one the start would not be held and the test
    // would prove nothing.
    if (!first.leased()) {
        GTEST_SKIP() << "no lease can be taken on " << server.program << ": " << std::strerror(errno);
    }
    const RunResult result = server.turn();
    EXPECT_TRUE(first.ended());
    EXPECT_EQ(result.status, Status::spawn_error);
    EXPECT_TRUE(result.error.value_or("").starts_with("the control server exited before it answered: "))
        << result.error.value_or("");
    // The first never ran its program; the relaunch did.
    EXPECT_EQ(server.launch_log(), "launched\n");
}

// Run as the control server of the end-to-end turns: serves the opencode
// dialect on the port its command line names.
constexpr const char* fake_server_variable = "QUORVEL_FAKE_CONTROL_SERVER";

TEST(FakeControlServerProcess, Serve)
{
    // Set only for copies started as a server, so an ordinary run skips this test. Its value is
    // the path of the request log.
    const char* log = std::getenv(fake_server_variable);
    if (log == nullptr) {
        GTEST_SKIP() << "started by the end-to-end control-server turns";
    }
    const std::string cmdline = platform::read_file("/proc/self/cmdline").value_or("");
    constexpr std::string_view flag = "--fake-port=";
    // Arguments in `cmdline` are separated by NUL bytes, which a `std::string` search passes over.
    const auto at = cmdline.find(flag);
    if (at == std::string::npos) {
        // A server we are never meant to reach.
        std::this_thread::sleep_for(120s);
        return;
    }
    // `stoul` stops at the NUL that ends the argument, so `--fake-port=4096` gives 4096 even with
    // more arguments after it.
    const auto port = static_cast<std::uint16_t>(std::stoul(cmdline.substr(at + flag.size())));
    // The idle event sent before the prompt must not be taken for the end of the turn; only the
    // one after `pong` may end it.
    FakeControlServer server({.before_prompt = {idle}, .per_prompt = {{admitted, pong, idle}}, .log_path = log},
                             port);
    // Keeps the server up while the other process runs its turn. `StateDir` normally ends it
    // sooner, and the limit stops a forgotten copy from staying.
    std::this_thread::sleep_for(120s);
}

TEST(ControlServerTurn, AnOpencodeTurnThroughAPooledServer)
{
    // In a copy started as a server this test must not run, or it would start servers of its own.
    if (std::getenv(fake_server_variable) != nullptr) {
        GTEST_SKIP();
    }
    StateDir state;
    const fs::path log = state.path() / "requests";
    // The launched copy inherits this variable, which both switches it to serving and tells it
    // where to log.
    state.variables().set(fake_server_variable, log.string());
    // Limits the copy to the serving test, so the rest of the suite does not run inside it.
    static constexpr std::string_view serve_args[] = {"--gtest_filter=FakeControlServerProcess.Serve"};
    static constexpr std::string_view port_args[] = {"--fake-port={address}"};
    HarnessDescriptor opencode = *tavrin_core::domain::harness::find_descriptor("opencode");
    opencode.control_server = ControlServerLaunch{serve_args, port_args, {}, ServerTransport::tcp};
    // The link names the running test binary, wherever it was built.
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    TurnControl control;
    const RunResult result =
        run_control_server_turn(HttpDialect::opencode, control,
                                candidate_of(opencode, self, "anthropic/claude-haiku-4-5", 120s), "ping",
                                ControlContext{.working_dir = "/work/p"}, PermissionMode::default_);
    EXPECT_EQ(result.status, Status::ok) << result.error.value_or("");
    EXPECT_EQ(result.text, "pong");
    EXPECT_EQ(result.text_source, "http:opencode-http");
    EXPECT_EQ(result.session_id, "ses_1");
    // The program comes first, then the serving argument, then the port argument with its address
    // filled in.
    ASSERT_EQ(result.command.size(), 3U);
    EXPECT_EQ(result.command[0], self);
    EXPECT_TRUE(result.command[2].starts_with("--fake-port=")) << result.command[2];
    // The kind of control remains known after the turn, while the session is cleared when it ends.
    EXPECT_EQ(control.mechanism_kind(), tavrin_core::domain::harness::ControlShape::opencode_http);
    EXPECT_EQ(control.session(), std::nullopt);

    const std::string requests = platform::read_file(log).value_or("");
    EXPECT_NE(requests.find(
                  R"(POST /api/session {"location":{"directory":"/work/p"},"model":{"providerID":"anthropic","id":"claude-haiku-4-5"}})"),
              std::string::npos)
        << requests;
    // The session id from the first answer returns in the path of the prompt request.
    EXPECT_NE(requests.find(R"(POST /api/session/ses_1/prompt {"prompt":{"text":"ping"}})"), std::string::npos)
        << requests;
}

TEST(ControlServerTurn, ACrushSocketServerIsLeasedButNeverAnswers)
{
    if (std::getenv(fake_server_variable) != nullptr) {
        GTEST_SKIP();
    }
    StateDir state;
    state.variables().set(fake_server_variable, (state.path() / "requests").string());
    static constexpr std::string_view serve_args[] = {"--gtest_filter=FakeControlServerProcess.Serve"};
    // These arguments lack `--fake-port=`, so the copy only sleeps. It stays alive, can be leased
    // and never listens.
    static constexpr std::string_view socket_args[] = {"-H", "unix://{address}"};
    HarnessDescriptor crush = *tavrin_core::domain::harness::find_descriptor("crush");
    crush.control_server = ControlServerLaunch{serve_args, socket_args, {}, ServerTransport::unix_socket};
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    TurnControl control;
    // The 1 s time-out is below the 90 s cap, so it becomes the readiness wait and appears in the
    // message.
    const RunResult result =
        run_control_server_turn(HttpDialect::crush, control, candidate_of(crush, self, std::nullopt, 1s), "p",
                                ControlContext{.working_dir = "/w"}, PermissionMode::default_);
    EXPECT_EQ(result.status, Status::spawn_error);
    EXPECT_EQ(result.error,
              "the control server did not answer within 1s: unix-socket control servers are not available on this "
              "platform");
}

}  // namespace
