#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/open_dir.hpp"
#include "io/io_error.hpp"
#include "io/server_pool/launch_plan.hpp"
#include "io/server_pool/server_record.hpp"

namespace tavrin_core::io::server_pool {

// The root of the control-server pool: `explicit_root` when given and not
// empty, else the folder "tavrin/servers" of the per-user state folder; none
// when there is no state folder.
std::optional<std::filesystem::path> servers_root(const std::optional<std::filesystem::path>& explicit_root = {});

// One holder's claim on a pooled server, for the length of a turn. Dropping
// it releases it (once): its lease file goes, and a pool whose last holder
// left starts its idle grace, or stops a server whose grace has run out.
// Holds the pool's folders open as they were checked when it was taken.
class PoolLease {
public:
    PoolLease(ServerRecord record, platform::fs::OpenDir pool, platform::fs::OpenDir leases, std::string lease_name,
              std::uint64_t idle_grace);
    PoolLease(PoolLease&& other) noexcept;
    PoolLease& operator=(PoolLease&& other) noexcept;
    PoolLease(const PoolLease&) = delete;
    PoolLease& operator=(const PoolLease&) = delete;
    ~PoolLease();

    // The leased server, as held (never idle); its address may differ from
    // the planned one when another process's server is reused.
    const ServerRecord& record() const { return record_; }
    const std::filesystem::path& pool_dir() const { return pool_.path(); }
    const std::filesystem::path& lease_path() const { return lease_path_; }
    std::uint64_t idle_grace() const { return idle_grace_; }

    // Gives the lease up now; never fails towards the caller. Later calls,
    // and the destructor, do nothing.
    void release();

private:
    ServerRecord record_;
    platform::fs::OpenDir pool_;
    platform::fs::OpenDir leases_;
    std::string lease_name_;
    std::filesystem::path lease_path_;
    std::uint64_t idle_grace_ = 0;
    bool held_ = true;
};

// Takes a lease on the server of pool directory `key` under `root`: reuses
// the running server when its launch matches `plan`, otherwise starts one
// (in the pool directory, its output on the null device) and records it.
// Every change to the pool happens under the pool's lock file, so processes
// sharing a pool agree on one server. `idle_grace` is how many seconds the
// server outlives its last holder. Fails with the I/O error of the step that
// failed, "this process has no readable identity, so it cannot take a pool
// lease", or "could not read the identity of spawned server pid {}".
std::expected<PoolLease, IoError> acquire(const std::filesystem::path& root, std::string_view key,
                                          const ServerLaunchPlan& plan, std::uint64_t idle_grace);

// Whether the server of `record` still runs: a process with its pid exists
// and has its identity.
bool is_alive(const ServerRecord& record);

// Whether a recorded server was started by `plan`: an address of the same
// kind and the plan's command line, filled in with the record's address,
// equal to the record's. A server on another port still matches.
bool plan_matches(const ServerLaunchPlan& plan, const ServerRecord& record);

}  // namespace tavrin_core::io::server_pool
