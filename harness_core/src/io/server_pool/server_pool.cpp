#include "io/server_pool/server_pool.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "fs/atomic_write.hpp"
#include "fs/lock.hpp"
#include "fs/private_dir.hpp"
#include "fs/read_file.hpp"
#include "fs/user_dirs.hpp"
#include "json/read.hpp"
#include "process/command.hpp"
#include "process/detached.hpp"
#include "process/identity.hpp"
#include "uuid/uuid.hpp"

namespace tavrin_core::io::server_pool {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view record_file = "server.json";
constexpr std::string_view lock_file = ".lock";
constexpr std::string_view leases_dir = "leases";

// The servers this process started, so that an ended one is reaped instead
// of lingering as a zombie, and a stopped one is waited for.
class SpawnedServers {
public:
    void add(pid_t pid)
    {
        const std::lock_guard lock(mutex_);
        pids_.push_back(pid);
    }

    // Reaps and forgets the servers that have ended.
    void sweep()
    {
        const std::lock_guard lock(mutex_);
        std::erase_if(pids_, [](pid_t pid) { return platform::process::reap_if_exited(pid); });
    }

    // Forgets `pid`; true when it was one of ours (so it can be waited for).
    bool remove(pid_t pid)
    {
        const std::lock_guard lock(mutex_);
        const auto found = std::find(pids_.begin(), pids_.end(), pid);
        if (found == pids_.end()) {
            return false;
        }
        pids_.erase(found);
        return true;
    }

private:
    std::mutex mutex_;
    std::vector<pid_t> pids_;
};

SpawnedServers& spawned_servers()
{
    static SpawnedServers servers;
    return servers;
}

IoError os_failure(const platform::OsError& error)
{
    return IoError::from_os(error);
}

std::optional<pid_t> as_pid(std::uint32_t pid)
{
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) {
        return std::nullopt;
    }
    return static_cast<pid_t>(pid);
}

// Whether process `pid` runs and is the one that had `identity`.
bool same_process(std::uint32_t pid, const std::string& identity)
{
    const auto process = as_pid(pid);
    return process && platform::process::process_identity(*process) == identity;
}

std::uint64_t now_seconds()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// Opens (making what is missing) the pool's folder `pool_dir`, or its
// folder `name` of leases. Whoever could plant a folder or a link on the way
// could hand us a server of their own to talk to, so every folder of the
// pool must be ours alone; the pool is then reached through the folders
// checked, whatever becomes of their paths.
std::expected<platform::fs::OpenDir, IoError> open_pool_dir(const fs::path& pool_dir)
{
    auto opened = platform::fs::open_state_dir(pool_dir.parent_path(), pool_dir.filename(),
                                               platform::fs::IfMissing::create);
    if (!opened) {
        return std::unexpected(os_failure(opened.error()));
    }
    return std::move(*opened);
}

std::expected<platform::fs::OpenDir, IoError> open_leases_dir(const platform::fs::OpenDir& pool)
{
    auto opened = platform::fs::open_private_dir(pool, leases_dir, platform::fs::IfMissing::create);
    if (!opened) {
        return std::unexpected(os_failure(opened.error()));
    }
    return std::move(*opened);
}

// Holds the pool's lock file locked: every change to the pool happens under
// it, across processes.
std::expected<platform::fs::LockedFile, IoError> lock_dir(const platform::fs::OpenDir& pool)
{
    auto locked = platform::fs::LockedFile::open(pool, lock_file);
    if (!locked) {
        return std::unexpected(os_failure(locked.error()));
    }
    return std::move(*locked);
}

// The pool's record; none when it is missing or cannot be read.
std::optional<ServerRecord> read_record(const platform::fs::OpenDir& pool)
{
    auto text = platform::read_regular_file(pool, record_file);
    if (!text) {
        return std::nullopt;
    }
    auto record = platform::json::from_text<ServerRecord>(*text, read_server_record);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

std::expected<void, IoError> write_record(const platform::fs::OpenDir& pool, const ServerRecord& record)
{
    auto text = server_record_text(record);
    if (!text) {
        return std::unexpected(IoError{IoErrorKind::invalid_data, text.error()});
    }
    if (auto written = platform::fs::write_file_atomically(pool, record_file, *text, 0600); !written) {
        return std::unexpected(os_failure(written.error()));
    }
    return {};
}

void forget_record(const platform::fs::OpenDir& pool)
{
    (void)pool.remove(record_file);
}

// Counts the lease files whose holder still runs; every other lease file
// (unreadable, malformed, its holder gone or replaced) is deleted.
std::size_t count_live_holders(const platform::fs::OpenDir& leases)
{
    auto names = leases.entries();
    if (!names) {
        return 0;
    }
    std::size_t live = 0;
    for (const std::string& name : *names) {
        bool counted = false;
        if (auto text = platform::read_regular_file(leases, name)) {
            auto holder = platform::json::from_text<LeaseHolder>(*text, read_lease_holder);
            counted = holder && same_process(holder->pid, holder->identity);
        }
        if (counted) {
            ++live;
        } else {
            (void)leases.remove(name);
        }
    }
    return live;
}

// Stops the server of `record` and forgets it.
void terminate_server(const platform::fs::OpenDir& pool, const ServerRecord& record)
{
    if (const auto pid = as_pid(record.pid)) {
        platform::process::terminate(*pid);
        if (spawned_servers().remove(*pid)) {
            platform::process::reap(*pid);
        }
    }
    forget_record(pool);
}

// With the pool locked: forgets a server that is gone, keeps a held one,
// starts the idle grace of one nobody holds, and stops one whose grace has
// run out. Gives the record to reuse, or none.
std::expected<std::optional<ServerRecord>, IoError> reap_or_reuse(const platform::fs::OpenDir& pool,
                                                                  const platform::fs::OpenDir& leases,
                                                                  std::uint64_t idle_grace)
{
    spawned_servers().sweep();
    const std::size_t live = count_live_holders(leases);
    auto record = read_record(pool);
    if (!record) {
        return std::nullopt;
    }
    if (!same_process(record->pid, record->identity)) {
        // Gone, or its pid now names another process, which is never touched.
        forget_record(pool);
        return std::nullopt;
    }
    if (live > 0) {
        record->idle_since.reset();
        if (auto written = write_record(pool, *record); !written) {
            return std::unexpected(written.error());
        }
        return record;
    }
    const std::uint64_t now = now_seconds();
    if (record->idle_since) {
        const std::uint64_t elapsed = now >= *record->idle_since ? now - *record->idle_since : 0;
        if (elapsed < idle_grace) {
            return record;
        }
    } else if (idle_grace > 0) {
        record->idle_since = now;
        if (auto written = write_record(pool, *record); !written) {
            return std::unexpected(written.error());
        }
        return record;
    }
    terminate_server(pool, *record);
    return std::nullopt;
}

std::expected<ServerRecord, IoError> spawn_server(const platform::fs::OpenDir& pool, const ServerLaunchPlan& plan)
{
    if (plan.argv.empty()) {
        // plan_launch never makes an empty command line.
        std::abort();
    }
    platform::process::Command command{
        .program = plan.argv.front(),
        .args = std::vector<std::string>(plan.argv.begin() + 1, plan.argv.end()),
        // The server starts in the folder checked, not in whatever its path
        // leads to by then.
        .cwd = pool.descriptor_path(),
        .env_set = plan.env,
        .stdin_mode = platform::process::StdinMode::null,
    };
    auto pid = platform::process::spawn_detached(command);
    if (!pid) {
        return std::unexpected(os_failure(pid.error()));
    }
    if (*pid <= 0) {
        return std::unexpected(IoError{IoErrorKind::other, "0 is not a process id"});
    }
    // Read before the server is registered, which lets the next sweep reap
    // it: until then a server that exited at once is still ours to read, and
    // is recorded with the identity it had, so the wait for its answer finds
    // it gone, as any server that exits before it answers.
    auto identity = platform::process::child_identity(*pid);
    // Registered before anything else can fail, so that it is reaped once
    // it ends even when it is never recorded.
    spawned_servers().add(*pid);
    if (!identity) {
        return std::unexpected(
            IoError{IoErrorKind::other, fmt::format("could not read the identity of spawned server pid {}", *pid)});
    }
    ServerRecord record{static_cast<std::uint32_t>(*pid), std::move(*identity), plan.argv, plan.address,
                        std::nullopt};
    if (auto written = write_record(pool, record); !written) {
        return std::unexpected(written.error());
    }
    return record;
}

std::string simple_uuid()
{
    std::string text = platform::uuid::Uuid::new_v7().to_string();
    std::erase(text, '-');
    return text;
}

}  // namespace

std::optional<fs::path> servers_root(const std::optional<fs::path>& explicit_root)
{
    if (explicit_root && !explicit_root->empty()) {
        return *explicit_root;
    }
    auto state = platform::fs::local_data_dir();
    if (!state) {
        return std::nullopt;
    }
    return *state / "tavrin" / "servers";
}

PoolLease::PoolLease(ServerRecord record, platform::fs::OpenDir pool, platform::fs::OpenDir leases,
                     std::string lease_name, std::uint64_t idle_grace)
    : record_(std::move(record)),
      pool_(std::move(pool)),
      leases_(std::move(leases)),
      lease_name_(std::move(lease_name)),
      lease_path_(leases_.shown(lease_name_)),
      idle_grace_(idle_grace)
{
}

PoolLease::PoolLease(PoolLease&& other) noexcept
    : record_(std::move(other.record_)),
      pool_(std::move(other.pool_)),
      leases_(std::move(other.leases_)),
      lease_name_(std::move(other.lease_name_)),
      lease_path_(std::move(other.lease_path_)),
      idle_grace_(other.idle_grace_),
      held_(std::exchange(other.held_, false))
{
}

PoolLease& PoolLease::operator=(PoolLease&& other) noexcept
{
    if (this != &other) {
        release();
        record_ = std::move(other.record_);
        pool_ = std::move(other.pool_);
        leases_ = std::move(other.leases_);
        lease_name_ = std::move(other.lease_name_);
        lease_path_ = std::move(other.lease_path_);
        idle_grace_ = other.idle_grace_;
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

PoolLease::~PoolLease()
{
    release();
}

void PoolLease::release()
{
    if (!std::exchange(held_, false)) {
        return;
    }
    (void)leases_.remove(lease_name_);
    auto locked = lock_dir(pool_);
    if (!locked) {
        return;
    }
    (void)reap_or_reuse(pool_, leases_, idle_grace_);
}

std::expected<PoolLease, IoError> acquire(const fs::path& root, std::string_view key, const ServerLaunchPlan& plan,
                                          std::uint64_t idle_grace)
{
    auto pool = open_pool_dir(root / key);
    if (!pool) {
        return std::unexpected(pool.error());
    }
    auto leases = open_leases_dir(*pool);
    if (!leases) {
        return std::unexpected(leases.error());
    }
    auto locked = lock_dir(*pool);
    if (!locked) {
        return std::unexpected(locked.error());
    }
    const pid_t self = platform::process::current_pid();
    auto self_identity = platform::process::process_identity(self);
    if (self <= 0 || !self_identity) {
        return std::unexpected(
            IoError{IoErrorKind::unsupported, "this process has no readable identity, so it cannot take a pool lease"});
    }

    auto reusable = reap_or_reuse(*pool, *leases, idle_grace);
    if (!reusable) {
        return std::unexpected(reusable.error());
    }
    std::optional<ServerRecord> chosen;
    if (*reusable && plan_matches(plan, **reusable) && same_process((*reusable)->pid, (*reusable)->identity)) {
        chosen = std::move(**reusable);
    } else {
        if (*reusable) {
            // Another launch's server: forgotten, not stopped.
            forget_record(*pool);
        }
        auto started = spawn_server(*pool, plan);
        if (!started) {
            return std::unexpected(started.error());
        }
        chosen = std::move(*started);
    }

    std::string lease_name = fmt::format("{}-{}.lease", self, simple_uuid());
    const LeaseHolder holder{static_cast<std::uint32_t>(self), std::move(*self_identity)};
    if (auto written = platform::fs::write_file_atomically(*leases, lease_name, lease_holder_text(holder), 0600);
        !written) {
        return std::unexpected(os_failure(written.error()));
    }
    chosen->idle_since.reset();
    if (auto written = write_record(*pool, *chosen); !written) {
        return std::unexpected(written.error());
    }
    return PoolLease(std::move(*chosen), std::move(*pool), std::move(*leases), std::move(lease_name), idle_grace);
}

bool is_alive(const ServerRecord& record)
{
    spawned_servers().sweep();
    return same_process(record.pid, record.identity);
}

bool plan_matches(const ServerLaunchPlan& plan, const ServerRecord& record)
{
    if (domain::control::address_kind(plan.address) != domain::control::address_kind(record.address)) {
        return false;
    }
    return fill_address(plan.template_, record.address) == record.argv;
}

}  // namespace tavrin_core::io::server_pool
