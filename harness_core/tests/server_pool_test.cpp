/*
 * Takes and releases leases on shared server processes, using real processes and real files in a
 * scratch folder. `acquire` reuses the server recorded in `server.json` or starts a new one, and
 * adds a lease file. Releasing the last valid lease either stamps `idle_since` in the record,
 * which starts the grace, or stops the server when the grace is 0. `PoolDir` reads that state back
 * from disk, so the tests compare what a lease reports with what another process would find. The
 * last tests run this same program again as further clients, steered by an environment variable
 * and by files in the pool root.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "fs/read_file.hpp"
#include "io/server_pool/launch_plan.hpp"
#include "io/server_pool/server_pool.hpp"
#include "io/server_pool/server_record.hpp"
#include "json/read.hpp"
#include "process/child.hpp"
#include "process/detached.hpp"
#include "process/identity.hpp"
#include "scratch_dir.hpp"

using namespace std::chrono_literals;
using namespace tavrin_core::io::server_pool;
using tavrin_core::domain::control::StdioAddress;
using tavrin_core::domain::control::TcpAddress;
using tavrin_core::domain::control::UnixSocketAddress;
using tavrin_core::domain::harness::ControlServerLaunch;
using tavrin_core::domain::harness::ServerTransport;
namespace fs = std::filesystem;

namespace {

// A scratch pool root that stops every server recorded in it when the test
// ends.
class PoolDir {
public:
    PoolDir() = default;
    // A copy would stop the recorded servers when it went out of scope, while the test still used
    // them.
    PoolDir(const PoolDir&) = delete;
    PoolDir& operator=(const PoolDir&) = delete;
    // Walks the whole root and not just `dir()`, because a test may have moved a pool folder
    // elsewhere, as the one that renames it to `away` does. The servers are detached, so without
    // this they would sleep on after the test program ended.
    ~PoolDir()
    {
        // With an error code, a root that cannot be opened gives an empty walk and no exception
        // out of the destructor.
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root(), ignored)) {
            if (entry.path().filename() == "server.json") {
                stop(entry.path());
            }
        }
    }

    const fs::path& root() const { return root_.path(); }
    fs::path dir() const { return root() / key; }
    fs::path record_path() const { return dir() / "server.json"; }
    // A missing `leases` folder gives an empty list. The order of a directory walk is unspecified,
    // so callers compare the size or a list of one.
    std::vector<fs::path> leases() const
    {
        std::vector<fs::path> found;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(dir() / "leases", ignored)) {
            found.push_back(entry.path());
        }
        return found;
    }

    // A missing file and one that does not parse both give nullopt. A test that must tell them
    // apart looks at the file itself.
    std::optional<ServerRecord> record() const
    {
        auto text = platform::read_file(record_path());
        if (!text) {
            return std::nullopt;
        }
        auto record = platform::json::from_text<ServerRecord>(*text, read_server_record);
        return record ? std::optional<ServerRecord>(*record) : std::nullopt;
    }

    // Static because the destructor applies it to whatever record file it finds. A file that is
    // missing or does not parse is passed over, such as one holding just the word `planted`.
    static void stop(const fs::path& record_file)
    {
        auto text = platform::read_file(record_file);
        if (!text) {
            return;
        }
        auto record = platform::json::from_text<ServerRecord>(*text, read_server_record);
        // The system may give the pid of an ended process to another one, so the identity must
        // match too before a signal is sent.
        if (record && platform::process::process_identity(static_cast<pid_t>(record->pid)) == record->identity) {
            platform::process::terminate(static_cast<pid_t>(record->pid));
        }
    }

    // One key for all tests, so that the helper processes, which have no PoolDir, reach the same
    // folder from the root alone. Tests stay apart through their scratch roots.
    static constexpr std::string_view key = "fake-0123456789abcdef";

private:
    // Destroyed after the destructor's body has run, so the records can still be found while the
    // servers are being stopped.
    test_support::ScratchDir root_;
};

// A server that does nothing but stay: its command line carries the port.
constexpr std::string_view sleeper_args[] = {"-c", "exec sleep 300"};
// After a `-c` command the shell takes the next word as `$0`, so this one carries the address
// without changing what runs. With port 5000 it becomes `sh-5000`.
constexpr std::string_view sleeper_address_args[] = {"sh-{address}"};
// Nothing listens on the port, so several sleepers can carry the same number at once. The `exec`
// lets the sleep keep the shell's pid, so that pid is the one to check and to stop.
const ControlServerLaunch sleeper{sleeper_args, sleeper_address_args, {}, ServerTransport::tcp};

// A different port still matches a recorded server, while a different `program` makes it another
// launch. The tests choose between reuse and replacement with these two arguments.
ServerLaunchPlan sleeper_plan(std::uint16_t port, std::string program = "/bin/sh")
{
    auto plan = plan_launch(program, sleeper, {}, TcpAddress{port}, {});
    EXPECT_TRUE(plan) << plan.error().message;
    return *plan;
}

// Replaces the whole content of an existing file; the parent folder must exist. The stream is a
// temporary that closes at the end of the statement, so the text is there for the next read.
void write_file(const fs::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Waits (boundedly) until `done` holds.
template <class Check>
bool eventually(Check done)
{
    // The steady clock keeps the limit right when the system time is changed. The 20 seconds are
    // spent in full just on failure; at 20 ms a step they allow up to about 1000 checks.
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < give_up) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Wall-clock seconds, because `idle_since` is written by one process and compared by another,
// perhaps much later.
std::uint64_t now_seconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

TEST(ServerRecordFile, IsPrettyJsonWithALineFeedAndReadsBack)
{
    const ServerRecord record{42, "7@b", {"/bin/opencode", "serve", "--port", "4096"}, TcpAddress{4096}, 1700};
    const auto text = server_record_text(record);
    ASSERT_TRUE(text);
    // Compared as a whole, so the order of the members, the indentation and the final line feed
    // are all part of the format.
    EXPECT_EQ(*text, R"({
  "pid": 42,
  "identity": "7@b",
  "argv": [
    "/bin/opencode",
    "serve",
    "--port",
    "4096"
  ],
  "address": {
    "transport": "tcp",
    "port": 4096
  },
  "idle_since": 1700
}
)");
    EXPECT_EQ(platform::json::from_text<ServerRecord>(*text, read_server_record), record);

    // A held server has no idle moment; the member is then written as null and not left out.
    ServerRecord held = record;
    held.idle_since.reset();
    EXPECT_NE(server_record_text(held)->find("\"idle_since\": null"), std::string::npos);
    // Records are read from an array as well, with the values in the order of the members.
    EXPECT_EQ(platform::json::from_text<ServerRecord>(R"([42,"7@b",["p"],{"transport":"stdio"},null])",
                                                      read_server_record),
              (ServerRecord{42, "7@b", {"p"}, StdioAddress{}, std::nullopt}));

    // A lease is compact JSON with no line feed, unlike the record.
    EXPECT_EQ(lease_holder_text(LeaseHolder{9, "1@x"}), R"({"pid":9,"identity":"1@x"})");
}

TEST(ServerRecordFile, RefusesRecordsThatNameNoProcessOrProgram)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"pid":0,"identity":"i","argv":["p"],"address":{"transport":"stdio"}})", "0 is not a process id"},
        {R"({"pid":1,"identity":"","argv":["p"],"address":{"transport":"stdio"}})",
         "a process identity must not be empty"},
        {R"({"pid":1,"identity":"i","argv":[],"address":{"transport":"stdio"}})", "a launch argv must name a program"},
        {R"({"pid":1,"identity":"i","argv":["  "],"address":{"transport":"stdio"}})",
         "a launch argv must name a program"},
        {R"({"pid":1,"identity":"i","argv":["p"]})", "missing field `address`"},
        {R"({"pid":1,"pid":1,"identity":"i","argv":["p"],"address":{"transport":"stdio"}})",
         "duplicate field `pid`"},
    };
    for (const auto& [text, message] : cases) {
        const auto read = platform::json::from_text<ServerRecord>(text, read_server_record);
        ASSERT_FALSE(read) << text;
        // The message is compared by its beginning, since the reader may add more after it, such
        // as a position.
        EXPECT_TRUE(read.error().message().starts_with(message)) << read.error().message();
    }
    // A holder follows the same rules as a record: pid 0, an empty identity, a missing member and
    // an array cut short are each refused.
    for (const std::string text : {"{}", R"({"pid":0,"identity":"i"})", R"({"pid":3,"identity":""})", "[3]"}) {
        EXPECT_FALSE(platform::json::from_text<LeaseHolder>(text, read_lease_holder)) << text;
    }
    EXPECT_EQ(platform::json::from_text<LeaseHolder>(R"([3,"i"])", read_lease_holder), (LeaseHolder{3, "i"}));
}

TEST(LaunchPlan, FillsTheAddressAndChecksItsKind)
{
    const auto plan = sleeper_plan(5000);
    // The plan keeps both forms: `argv` with the port filled in, to run, and the template with its
    // placeholder, which lets it be compared with servers on other ports.
    EXPECT_EQ(plan.argv, (std::vector<std::string>{"/bin/sh", "-c", "exec sleep 300", "sh-5000"}));
    EXPECT_EQ(plan.template_, (std::vector<std::string>{"/bin/sh", "-c", "exec sleep 300", "sh-{address}"}));

    // The same arguments declared for a Unix socket: only the transport differs, so the refusal
    // comes from the kind of the address.
    const ControlServerLaunch socket_server{sleeper_args, sleeper_address_args, {}, ServerTransport::unix_socket};
    auto mismatch = plan_launch("/bin/sh", socket_server, {}, TcpAddress{1}, {});
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().message, "a `Tcp` address cannot back a server declared as `UnixSocket`");
    EXPECT_EQ(mismatch.error().kind, tavrin_core::io::IoErrorKind::invalid_input);

    auto blank = plan_launch(" \t", sleeper, {}, TcpAddress{1}, {});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().message, "a launch argv must name a program");
}

TEST(LaunchPlan, ARecordMatchesItsTemplateOnAnyPort)
{
    // The template filled with the record's own port gives `sh-4096`, which is the record's argv.
    // The plan therefore matches although it was made for 5000.
    const ServerRecord record{1, "i", {"/bin/sh", "-c", "exec sleep 300", "sh-4096"}, TcpAddress{4096}, std::nullopt};
    EXPECT_TRUE(plan_matches(sleeper_plan(5000), record));
    EXPECT_FALSE(plan_matches(sleeper_plan(5000, "/usr/bin/sh"), record));
    // The argv is unchanged here; the kind of address alone rules the record out.
    ServerRecord elsewhere = record;
    elsewhere.address = UnixSocketAddress{"/s"};
    EXPECT_FALSE(plan_matches(sleeper_plan(5000), elsewhere));
}

TEST(ServerPoolRoot, ExplicitOrUnderTheStateFolder)
{
    EXPECT_EQ(servers_root(fs::path("/x/pool")), fs::path("/x/pool"));
    const char* saved = std::getenv("LOCALAPPDATA");
    // Copied before `setenv`, which may invalidate the pointer from `getenv`. Afterwards `saved`
    // is just compared with null, to tell an unset variable from an empty one.
    const std::string previous = saved != nullptr ? saved : "";
    ::setenv("LOCALAPPDATA", "/state", 1);
    EXPECT_EQ(servers_root(fs::path()), fs::path("/state/tavrin/servers"));
    saved != nullptr ? ::setenv("LOCALAPPDATA", previous.c_str(), 1) : ::unsetenv("LOCALAPPDATA");
}

TEST(ServerPool, ALeasedServerOutlivesItsLeaseForTheGraceThenStops)
{
    PoolDir pool;
    // The last argument is the grace in seconds that this lease applies when it is released as the
    // last one.
    auto lease = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
    ASSERT_TRUE(lease) << lease.error().message;
    const ServerRecord first = lease->record();
    EXPECT_TRUE(is_alive(first));
    EXPECT_EQ(pool.record(), first);
    EXPECT_EQ(pool.leases(), std::vector<fs::path>{lease->lease_path()});
    const std::string name = lease->lease_path().filename().string();
    EXPECT_TRUE(name.starts_with(std::to_string(platform::process::current_pid()) + "-")) << name;
    // The pid, a dash, 32 more characters and an ending of 6: for pid 4242 that makes 4 + 1 + 32 +
    // 6 = 43.
    EXPECT_EQ(name.size(), std::to_string(platform::process::current_pid()).size() + 1 + 32 + 6) << name;
    EXPECT_EQ(platform::read_file(lease->lease_path()).value_or("").back(), '}');

    // The last holder's release starts the grace; the server stays.
    lease->release();
    EXPECT_TRUE(pool.leases().empty());
    ASSERT_TRUE(pool.record());
    ASSERT_TRUE(pool.record()->idle_since);
    EXPECT_TRUE(is_alive(first));

    // Within the grace, a plan for another port reuses it at its own port.
    auto again = acquire(pool.root(), PoolDir::key, sleeper_plan(5001), 60);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->record().pid, first.pid);
    EXPECT_EQ(again->record().address, first.address);
    // Taking a lease clears the idle moment, so the grace does not run on while the server is
    // held.
    EXPECT_FALSE(pool.record()->idle_since);

    // A held server is kept whatever grace a visitor brings; the last holder
    // leaving with no grace stops it.
    auto last = acquire(pool.root(), PoolDir::key, sleeper_plan(5002), 0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->record().pid, first.pid);
    // `last` still holds the server, so this release neither starts the grace nor stops anything.
    again->release();
    EXPECT_FALSE(pool.record()->idle_since);
    last->release();
    EXPECT_FALSE(fs::exists(pool.record_path()));
    // Asked at once, without `eventually`: by the time `release` returns, the server must be gone
    // along with its record.
    EXPECT_FALSE(is_alive(first));
}

TEST(ServerPool, TheIdleGraceCountsFromTheRecordedMoment)
{
    struct Case {
        const char* name;
        std::int64_t idle_for;  // seconds before now; negative: in the future
        bool reused;
    };
    const std::vector<Case> cases{
        // Well inside the grace, so a slow machine cannot push it over.
        {"45 seconds idle", 45, true},
        {"a moment in the future counts as 0", -1000, true},
        {"60 seconds idle", 60, false},
    };
    for (const auto& c : cases) {
        PoolDir pool;
        auto lease = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
        ASSERT_TRUE(lease);
        const ServerRecord started = lease->record();
        lease->release();

        ServerRecord idle = started;
        // Signed arithmetic, because `idle_for` may be negative. With now at 1700000000, 45 gives
        // 1699999955 and -1000 gives 1700001000.
        idle.idle_since = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_seconds()) - c.idle_for);
        // The record is rewritten to move the idle moment, which saves waiting out a real grace.
        write_file(pool.record_path(), *server_record_text(idle));
        auto next = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
        ASSERT_TRUE(next) << c.name;
        // The grace is 60, so 60 seconds idle is already too long. A slow machine only adds to the
        // idle time, so that case cannot turn into reuse.
        EXPECT_EQ(next->record().pid == started.pid, c.reused) << c.name;
        // An expired server is stopped as well as replaced, otherwise it would run on with no
        // record naming it.
        EXPECT_EQ(is_alive(started), c.reused) << c.name;
        EXPECT_FALSE(pool.record()->idle_since) << c.name;
    }
}

TEST(ServerPool, StaleLeasesAreDeletedAndDoNotHoldTheServer)
{
    PoolDir pool;
    auto lease = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 0);
    ASSERT_TRUE(lease);
    const ServerRecord server = lease->record();

    // A holder that has ended.
    auto ended = platform::process::spawn_detached({.program = "/bin/true"});
    ASSERT_TRUE(ended);
    platform::process::reap(*ended);
    const auto self = std::to_string(platform::process::current_pid());
    // Six ways for a lease to be void: a process that has ended, a live pid with another identity,
    // text that is not JSON, no members, pid 0 and an empty identity. Even if the ended pid were
    // taken again, `1@x` would not match its new owner.
    write_file(pool.dir() / "leases" / "a.lease", "{\"pid\":" + std::to_string(*ended) + ",\"identity\":\"1@x\"}");
    write_file(pool.dir() / "leases" / "b.lease", "{\"pid\":" + self + ",\"identity\":\"another-start\"}");
    write_file(pool.dir() / "leases" / "c.lease", "not json");
    write_file(pool.dir() / "leases" / "d.lease", "{}");
    write_file(pool.dir() / "leases" / "e.lease", R"({"pid":0,"identity":"i"})");
    write_file(pool.dir() / "leases" / "f.lease", "{\"pid\":" + self + ",\"identity\":\"\"}");

    // Only our own lease held the server, so with no grace it stops.
    lease->release();
    EXPECT_TRUE(pool.leases().empty());
    EXPECT_FALSE(fs::exists(pool.record_path()));
    EXPECT_FALSE(is_alive(server));
}

TEST(ServerPool, AServerThatIsGoneOrNotOursIsReplacedWithoutBeingStopped)
{
    // A record naming this very process under another start time: it is
    // forgotten and never signalled (or this test would not finish).
    {
        PoolDir pool;
        fs::create_directories(pool.dir());
        // The argv and address fit the plan, so the identity alone tells that this is not our
        // server. Idle since second 1 with no grace, it would be stopped at once if it were taken
        // for ours.
        const ServerRecord impostor{static_cast<std::uint32_t>(platform::process::current_pid()), "another-start",
                                    sleeper_plan(5000).argv, TcpAddress{5000}, 1};
        write_file(pool.record_path(), *server_record_text(impostor));
        auto lease = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 0);
        ASSERT_TRUE(lease);
        EXPECT_NE(lease->record().pid, impostor.pid);
    }
    // A live server of another launch: a new one is started beside it.
    {
        PoolDir pool;
        auto lease = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
        ASSERT_TRUE(lease);
        const ServerRecord old = lease->record();
        lease->release();
        // `sh` and `/bin/sh` may be the same program, but the argv differs as text, and that makes
        // it another launch.
        auto other = acquire(pool.root(), PoolDir::key, sleeper_plan(5000, "sh"), 60);
        ASSERT_TRUE(other);
        EXPECT_NE(other->record().pid, old.pid);
        EXPECT_TRUE(is_alive(old));
        // The record now names the new server, so the cleanup of `PoolDir` would not find the old
        // one.
        platform::process::terminate(static_cast<pid_t>(old.pid));
    }
}

TEST(ServerPool, ServersThatCannotStart)
{
    PoolDir pool;
    auto missing = acquire(pool.root(), PoolDir::key, sleeper_plan(5000, "/nonexistent/server"), 60);
    ASSERT_FALSE(missing);
    // Error 2 is ENOENT: the failure to run the program reaches the caller of `acquire`, and no
    // record is left for a server that never ran.
    EXPECT_NE(missing.error().message.find("(os error 2)"), std::string::npos) << missing.error().message;
    EXPECT_FALSE(fs::exists(pool.record_path()));

    // A pool root that is a file.
    write_file(pool.root() / "file", "x");
    EXPECT_FALSE(acquire(pool.root() / "file", PoolDir::key, sleeper_plan(5000), 60));
}

// Whoever could plant a pool folder or a link could hand us a server of
// their own to talk to: a pool folder that others could change is refused,
// and nothing is started.
TEST(ServerPool, FoldersOthersCouldChangeAreRefused)
{
    PoolDir pool;
    fs::create_directory(pool.root() / "theirs");
    // The link sits where the pool folder belongs. Its target must stay empty, which shows that
    // nothing was written through it before the refusal.
    fs::create_directory_symlink(pool.root() / "theirs", pool.dir());
    auto through_link = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().message, pool.dir().string() + " is a symbolic link");
    EXPECT_TRUE(fs::is_empty(pool.root() / "theirs"));

    // Removes the link itself, not the folder it points to.
    fs::remove(pool.dir());
    fs::create_directories(pool.dir() / "leases");
    // Set explicitly, since the mode of a newly made folder depends on the umask. `perms::all` is
    // the 0777 in the message.
    fs::permissions(pool.dir() / "leases", fs::perms::all);
    auto loose = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
    ASSERT_FALSE(loose);
    EXPECT_EQ(loose.error().message, (pool.dir() / "leases").string() + " is writable by others (mode 0777)");
    EXPECT_FALSE(fs::exists(pool.record_path()));
}

// A lease works in the pool folders it checked when it was taken: the
// server starts there, and its release goes there, even when the pool's
// path was renamed away and replaced meanwhile.
TEST(ServerPool, ALeaseKeepsToThePoolFoldersItChecked)
{
    PoolDir pool;
    auto lease = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
    ASSERT_TRUE(lease) << lease.error().message;
    const auto pid = static_cast<pid_t>(lease->record().pid);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), pool.dir()) << "the server starts there";

    const fs::path away = pool.root() / "away";
    fs::rename(pool.dir(), away);
    fs::create_directories(pool.dir() / "leases");
    // Named exactly like the real lease file, so a release that went by path would delete this one
    // instead.
    write_file(pool.dir() / "leases" / lease->lease_path().filename(), "planted");
    write_file(pool.record_path(), "planted");

    lease->release();
    EXPECT_TRUE(fs::is_empty(away / "leases")) << "its own lease file goes";
    auto text = platform::read_file(away / "server.json");
    ASSERT_TRUE(text);
    auto record = platform::json::from_text<ServerRecord>(*text, read_server_record);
    ASSERT_TRUE(record) << *text;
    EXPECT_TRUE(record->idle_since) << "its grace begins in its own record";
    EXPECT_EQ(pool.leases().size(), 1u) << "the planted one stays";
    EXPECT_EQ(platform::read_file(pool.record_path()).value_or(""), "planted");
}

// Run as a separate process by the two-process tests: takes a lease, writes
// the leased server's pid, then releases when told to, or ends without
// releasing.
constexpr const char* helper_variable = "QUORVEL_POOL_HELPER";

TEST(ServerPoolProcesses, Helper)
{
    const char* spec = std::getenv(helper_variable);
    if (spec == nullptr) {
        GTEST_SKIP() << "run by the other ServerPoolProcesses tests";
    }
    const std::string text = spec;
    // Split at the first bar, so the root path must not contain one.
    const auto bar = text.find('|');
    const fs::path root = text.substr(0, bar);
    const std::string mode = text.substr(bar + 1);
    auto lease = acquire(root, PoolDir::key, sleeper_plan(5000), 60);
    ASSERT_TRUE(lease) << lease.error().message;
    const fs::path out = root / ("leased-" + std::to_string(platform::process::current_pid()));
    // Written under another name and then renamed, so that a waiting test cannot read half a pid.
    // `leased_pids` passes over the `.tmp` files.
    write_file(out.string() + ".tmp", std::to_string(lease->record().pid));
    fs::rename(out.string() + ".tmp", out);
    if (mode == "crash") {
        // `_Exit` runs no destructors, so the lease file stays behind as after a crash. The code 0
        // tells the starting test that the helper got this far.
        std::_Exit(0);
    }
    // The lease is released when it goes out of scope after this wait.
    ASSERT_TRUE(eventually([&] { return fs::exists(root / "go"); }));
}

// A helper process of this test program, started as a second client of the
// pool would be: outside any job of this process, so that the server it
// starts detached is the pool's, and outlives it. Its pid, or 0.
pid_t start_helper(const PoolDir& pool, std::string_view mode)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ServerPoolProcesses.Helper";
    const std::string variable = std::string(helper_variable) + "=" + pool.root().string() + "|" + std::string(mode);
    std::vector<char*> env;
    // The tests that call this skip themselves when the variable is set, so the copied environment
    // does not hold it twice.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        env.push_back(*entry);
    }
    env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    // The arrays just point into `self`, `filter` and `variable`, which must live until
    // `posix_spawn` has returned.
    char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
    return pid;
}

// Waits (boundedly) for helper `pid` to end; its exit code, or -1.
int helper_exit(pid_t pid)
{
    int status = 0;
    // With WNOHANG, `waitpid` returns 0 while the helper still runs, so the polling goes on.
    bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    // A helper that outlasts the wait is killed and then waited for, so that it does not stay as a
    // zombie.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    // A helper ended by a signal has no exit code and gives -1, which callers comparing with 0 see
    // as a failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The contents are pids of the leased server, while the file names carry those of the helpers.
// Equal contents therefore mean a shared server.
std::vector<std::string> leased_pids(const PoolDir& pool)
{
    std::vector<std::string> pids;
    for (const auto& entry : fs::directory_iterator(pool.root())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("leased-") && !name.ends_with(".tmp")) {
            pids.push_back(platform::read_file(entry.path()).value_or(""));
        }
    }
    return pids;
}

TEST(ServerPoolProcesses, TwoProcessesShareOneServerWithTwoLeases)
{
    // Keeps a process that is itself a helper from starting helpers of its own.
    if (std::getenv(helper_variable) != nullptr) {
        GTEST_SKIP();
    }
    PoolDir pool;
    auto first = start_helper(pool, "hold");
    auto second = start_helper(pool, "hold");
    // Both helpers must hold their leases before anything is compared, and they keep them until
    // `go` appears.
    ASSERT_TRUE(eventually([&] { return leased_pids(pool).size() == 2; }));
    const auto pids = leased_pids(pool);
    EXPECT_EQ(pids[0], pids[1]);
    EXPECT_EQ(pool.leases().size(), 2U);
    EXPECT_EQ(std::to_string(pool.record()->pid), pids[0]);

    write_file(pool.root() / "go", "");
    for (const pid_t helper : {first, second}) {
        EXPECT_EQ(helper_exit(helper), 0);
    }
    EXPECT_TRUE(pool.leases().empty());
    ASSERT_TRUE(pool.record());
    // The helpers lease with a grace of 60, so the last one to leave stamps the record and the
    // server stays.
    EXPECT_TRUE(pool.record()->idle_since);
}

TEST(ServerPoolProcesses, TheLeaseOfAProcessThatDiedIsReclaimed)
{
    if (std::getenv(helper_variable) != nullptr) {
        GTEST_SKIP();
    }
    PoolDir pool;
    // Waiting for the exit also reaps the helper, so its pid no longer names a process when
    // `acquire` looks at the lease.
    ASSERT_EQ(helper_exit(start_helper(pool, "crash")), 0);
    ASSERT_EQ(pool.leases().size(), 1U);
    const auto server = pool.record();
    ASSERT_TRUE(server);

    auto lease = acquire(pool.root(), PoolDir::key, sleeper_plan(5000), 60);
    ASSERT_TRUE(lease);
    // The server outlived the helper that started it and is reused; just the dead helper's lease
    // is dropped.
    EXPECT_EQ(lease->record().pid, server->pid);
    EXPECT_EQ(pool.leases(), std::vector<fs::path>{lease->lease_path()});
}

}  // namespace
