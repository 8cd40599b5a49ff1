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

void remove_quietly(const fs::path& path)
{
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Opens (making what is missing) `pool_dir`/`below`. Whoever could plant a
// folder or a link on the way could hand us a server of their own to talk
// to, so every folder of the pool must be ours alone.
std::expected<void, IoError> open_pool_dir(const fs::path& pool_dir, const fs::path& below)
{
    if (auto opened = platform::fs::open_state_dir(pool_dir.parent_path(), pool_dir.filename() / below,
                                                   platform::fs::IfMissing::create);
        !opened) {
        return std::unexpected(os_failure(opened.error()));
    }
    return {};
}

// Holds the pool's lock file locked: every change to the pool happens under
// it, across processes.
std::expected<platform::fs::LockedFile, IoError> lock_dir(const fs::path& pool_dir)
{
    if (auto made = open_pool_dir(pool_dir, {}); !made) {
        return std::unexpected(made.error());
    }
    auto locked = platform::fs::LockedFile::open(pool_dir / lock_file);
    if (!locked) {
        return std::unexpected(os_failure(locked.error()));
    }
    return std::move(*locked);
}

// The pool's record; none when it is missing or cannot be read.
std::optional<ServerRecord> read_record(const fs::path& pool_dir)
{
    auto text = platform::read_file(pool_dir / record_file);
    if (!text) {
        return std::nullopt;
    }
    auto record = platform::json::from_text<ServerRecord>(*text, read_server_record);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

std::expected<void, IoError> write_record(const fs::path& pool_dir, const ServerRecord& record)
{
    auto text = server_record_text(record);
    if (!text) {
        return std::unexpected(IoError{IoErrorKind::invalid_data, text.error()});
    }
    if (auto written = platform::fs::write_file_atomically(pool_dir / record_file, *text, 0600); !written) {
        return std::unexpected(os_failure(written.error()));
    }
    return {};
}

// Counts the lease files whose holder still runs; every other lease file
// (unreadable, malformed, its holder gone or replaced) is deleted.
std::size_t count_live_holders(const fs::path& pool_dir)
{
    std::size_t live = 0;
    std::error_code error;
    fs::directory_iterator entries(pool_dir / leases_dir, error);
    if (error) {
        return 0;
    }
    for (const auto& entry : entries) {
        const fs::path path = entry.path();
        bool counted = false;
        if (auto text = platform::read_file(path)) {
            auto holder = platform::json::from_text<LeaseHolder>(*text, read_lease_holder);
            counted = holder && same_process(holder->pid, holder->identity);
        }
        if (counted) {
            ++live;
        } else {
            remove_quietly(path);
        }
    }
    return live;
}

// Stops the server of `record` and forgets it.
void terminate_server(const fs::path& pool_dir, const ServerRecord& record)
{
    if (const auto pid = as_pid(record.pid)) {
        platform::process::terminate(*pid);
        if (spawned_servers().remove(*pid)) {
            platform::process::reap(*pid);
        }
    }
    remove_quietly(pool_dir / record_file);
}

// With the pool locked: forgets a server that is gone, keeps a held one,
// starts the idle grace of one nobody holds, and stops one whose grace has
// run out. Gives the record to reuse, or none.
std::expected<std::optional<ServerRecord>, IoError> reap_or_reuse(const fs::path& pool_dir,
                                                                  std::uint64_t idle_grace)
{
    spawned_servers().sweep();
    const std::size_t live = count_live_holders(pool_dir);
    auto record = read_record(pool_dir);
    if (!record) {
        return std::nullopt;
    }
    if (!same_process(record->pid, record->identity)) {
        // Gone, or its pid now names another process, which is never touched.
        remove_quietly(pool_dir / record_file);
        return std::nullopt;
    }
    if (live > 0) {
        record->idle_since.reset();
        if (auto written = write_record(pool_dir, *record); !written) {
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
        if (auto written = write_record(pool_dir, *record); !written) {
            return std::unexpected(written.error());
        }
        return record;
    }
    terminate_server(pool_dir, *record);
    return std::nullopt;
}

std::expected<ServerRecord, IoError> spawn_server(const fs::path& pool_dir, const ServerLaunchPlan& plan)
{
    if (plan.argv.empty()) {
        // plan_launch never makes an empty command line.
        std::abort();
    }
    platform::process::Command command{
        .program = plan.argv.front(),
        .args = std::vector<std::string>(plan.argv.begin() + 1, plan.argv.end()),
        .cwd = pool_dir,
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
    // Registered before anything else can fail, so that it is reaped once
    // it ends even when it is never recorded.
    spawned_servers().add(*pid);
    auto identity = platform::process::process_identity(*pid);
    if (!identity) {
        return std::unexpected(
            IoError{IoErrorKind::other, fmt::format("could not read the identity of spawned server pid {}", *pid)});
    }
    ServerRecord record{static_cast<std::uint32_t>(*pid), std::move(*identity), plan.argv, plan.address,
                        std::nullopt};
    if (auto written = write_record(pool_dir, record); !written) {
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

PoolLease::PoolLease(ServerRecord record, fs::path pool_dir, fs::path lease_path, std::uint64_t idle_grace)
    : record_(std::move(record)),
      pool_dir_(std::move(pool_dir)),
      lease_path_(std::move(lease_path)),
      idle_grace_(idle_grace)
{
}

PoolLease::PoolLease(PoolLease&& other) noexcept
    : record_(std::move(other.record_)),
      pool_dir_(std::move(other.pool_dir_)),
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
        pool_dir_ = std::move(other.pool_dir_);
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
    remove_quietly(lease_path_);
    auto locked = lock_dir(pool_dir_);
    if (!locked) {
        return;
    }
    (void)reap_or_reuse(pool_dir_, idle_grace_);
}

std::expected<PoolLease, IoError> acquire(const fs::path& root, std::string_view key, const ServerLaunchPlan& plan,
                                          std::uint64_t idle_grace)
{
    const fs::path pool_dir = root / key;
    if (auto made = open_pool_dir(pool_dir, leases_dir); !made) {
        return std::unexpected(made.error());
    }
    auto locked = lock_dir(pool_dir);
    if (!locked) {
        return std::unexpected(locked.error());
    }
    const pid_t self = platform::process::current_pid();
    auto self_identity = platform::process::process_identity(self);
    if (self <= 0 || !self_identity) {
        return std::unexpected(
            IoError{IoErrorKind::unsupported, "this process has no readable identity, so it cannot take a pool lease"});
    }

    auto reusable = reap_or_reuse(pool_dir, idle_grace);
    if (!reusable) {
        return std::unexpected(reusable.error());
    }
    std::optional<ServerRecord> chosen;
    if (*reusable && plan_matches(plan, **reusable) && same_process((*reusable)->pid, (*reusable)->identity)) {
        chosen = std::move(**reusable);
    } else {
        if (*reusable) {
            // Another launch's server: forgotten, not stopped.
            remove_quietly(pool_dir / record_file);
        }
        auto started = spawn_server(pool_dir, plan);
        if (!started) {
            return std::unexpected(started.error());
        }
        chosen = std::move(*started);
    }

    const fs::path lease_path = pool_dir / leases_dir / fmt::format("{}-{}.lease", self, simple_uuid());
    const LeaseHolder holder{static_cast<std::uint32_t>(self), std::move(*self_identity)};
    if (auto written = platform::fs::write_file_atomically(lease_path, lease_holder_text(holder), 0600); !written) {
        return std::unexpected(os_failure(written.error()));
    }
    chosen->idle_since.reset();
    if (auto written = write_record(pool_dir, *chosen); !written) {
        return std::unexpected(written.error());
    }
    return PoolLease(std::move(*chosen), pool_dir, lease_path, idle_grace);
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
