#include "fs/atomic_write.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "os/signals.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {
namespace {

std::atomic<unsigned> temporary_counter{0};

mode_t current_umask()
{
    // umask can only be read by setting it; this is racy against another
    // thread doing the same, which nothing in this program does.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A name no other writer (thread or process) picks for the same target:
// the process id, a per-process counter and random bits.
std::filesystem::path temporary_for(const std::filesystem::path& target)
{
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        random = static_cast<unsigned long long>(::time(nullptr));
    }
    const auto name = fmt::format(".{}.{}.{}.{:016x}.tmp", target.filename().string(), ::getpid(),
                                  temporary_counter.fetch_add(1), random);
    return target.parent_path() / name;
}

std::expected<void, OsError> sync_directory(const std::filesystem::path& dir)
{
    const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(os_error(errno));
    }
    // Some file systems cannot sync a directory; the rename has happened.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

}  // namespace

std::expected<void, OsError> write_file_atomically(const std::filesystem::path& target,
                                                   std::string_view content,
                                                   std::optional<mode_t> new_file_mode)
{
    auto written = write_file_atomically_by_step(target, content, new_file_mode);
    if (!written) {
        return std::unexpected(std::move(written.error().error));
    }
    return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomically_by_step(const std::filesystem::path& target,
                                                                       std::string_view content,
                                                                       std::optional<mode_t> new_file_mode)
{
    using Step = AtomicWriteFailure::Step;
    std::filesystem::path temporary = temporary_for(target);
    const auto fail = [&](Step step, OsError error) {
        return std::unexpected(AtomicWriteFailure{step, temporary, std::move(error)});
    };

    mode_t mode = 0;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else if (errno == ENOENT) {
        mode = new_file_mode ? *new_file_mode : (0666 & ~current_umask());
    } else {
        return fail(Step::write, os_error(errno));
    }

    {
        // From the temporary's making to its rename or removal, a signal does
        // not end the process: ended halfway, the write would leave the
        // temporary behind.
        const SignalHold hold;
        if (!hold.taken()) {
            return fail(Step::write, os_error(EINTR));
        }
        UniqueFd fd;
        for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
            if (attempt > 0) {
                temporary = temporary_for(target);
            }
            // Created private, and widened to the final mode only once written.
            fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd && errno != EEXIST) {
                return fail(Step::write, os_error(errno));
            }
        }
        if (!fd) {
            return fail(Step::write, os_error(EEXIST));
        }

        auto written = write_all(fd.get(), content);
        if (written && ::fchmod(fd.get(), mode) != 0) {
            written = std::unexpected(os_error(errno));
        }
        if (written && ::fsync(fd.get()) != 0) {
            written = std::unexpected(os_error(errno));
        }
        if (written && ::close(fd.release()) != 0) {
            written = std::unexpected(os_error(errno));
        }
        Step step = Step::write;
        if (written) {
            step = Step::rename;
            if (::rename(temporary.c_str(), target.c_str()) != 0) {
                written = std::unexpected(os_error(errno));
            }
        }
        if (!written) {
            fd.reset();
            ::unlink(temporary.c_str());
            return fail(step, std::move(written.error()));
        }
    }
    if (auto synced = sync_directory(target.parent_path()); !synced) {
        return fail(Step::rename, std::move(synced.error()));
    }
    return {};
}

}  // namespace platform::fs
