#include "fs/atomic_write.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/walk.hpp"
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

// The longest name the folder open as `dir_fd` takes: NAME_MAX where its
// file system does not say.
std::size_t longest_name(int dir_fd)
{
    const long longest = ::fpathconf(dir_fd, _PC_NAME_MAX);
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

// A name no other writer (thread or process) picks for the same target:
// the process id, a per-process counter and random bits, after the
// target's name. Those take some 30 bytes, so a target whose name is near
// the longest a folder takes (255 bytes) would get a temporary that cannot
// be made: its name is then cut short, never inside a character, so that
// the whole fits in `longest` bytes.
std::string temporary_for(std::string_view name, std::size_t longest)
{
    unsigned long long random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        random = static_cast<unsigned long long>(::time(nullptr));
    }
    const std::string writer = fmt::format(".{}.{}.{:016x}.tmp", ::getpid(), temporary_counter.fetch_add(1), random);
    const std::size_t room = longest > writer.size() + 1 ? longest - writer.size() - 1 : 0;
    std::size_t kept = std::min(name.size(), room);
    // A byte 10xxxxxx continues a UTF-8 character begun before it.
    while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) {
        --kept;
    }
    return fmt::format(".{}{}", name.substr(0, kept), writer);
}

// Makes the temporary for `name` in the folder open as `dir_fd`, private
// and exclusively, picking a new name while one is taken; `temporary` holds
// the name tried last, made or not.
std::expected<UniqueFd, OsError> make_temporary(int dir_fd, std::string_view name, std::size_t longest,
                                                std::string& temporary)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = temporary_for(name, longest);
        // Created private, and widened to the final mode only once written.
        UniqueFd fd(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            return fd;
        }
        if (errno != EEXIST) {
            return std::unexpected(os_error(errno));
        }
    }
    return std::unexpected(os_error(EEXIST));
}

// The write itself, in the folder open as `dir_fd`, which `dir` names in
// messages.
std::expected<void, AtomicWriteFailure> write_in(int dir_fd, const std::filesystem::path& dir, std::string_view name,
                                                 std::string_view content, std::optional<mode_t> new_file_mode,
                                                 ModeOf mode_of)
{
    using Step = AtomicWriteFailure::Step;
    const std::string target(name);
    const std::size_t longest = longest_name(dir_fd);
    std::string temporary = temporary_for(name, longest);  // named in failures before it is made
    const auto fail = [&](Step step, OsError error) {
        return std::unexpected(AtomicWriteFailure{step, dir / temporary, std::move(error)});
    };

    const mode_t for_new = new_file_mode ? *new_file_mode : (0666 & ~current_umask());
    mode_t mode = for_new;
    struct stat existing {};
    if (mode_of == ModeOf::given) {
        // The caller's mode stands.
    } else if (::fstatat(dir_fd, target.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            mode = existing.st_mode & 07777;
        }
    } else if (errno != ENOENT) {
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
        auto made = make_temporary(dir_fd, name, longest, temporary);
        if (!made) {
            return fail(Step::write, std::move(made.error()));
        }
        UniqueFd fd = std::move(*made);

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
            walk_step(WalkStep::temporary_written, dir / temporary);
            step = Step::rename;
            if (::renameat(dir_fd, temporary.c_str(), dir_fd, target.c_str()) != 0) {
                written = std::unexpected(os_error(errno));
            }
        }
        if (!written) {
            fd.reset();
            ::unlinkat(dir_fd, temporary.c_str(), 0);
            return fail(step, std::move(written.error()));
        }
    }
    // Some file systems cannot sync a directory, and a folder open only as a
    // path cannot be; the rename has happened either way.
    if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != EBADF) {
        return fail(Step::rename, os_error(errno));
    }
    return {};
}

}  // namespace

std::expected<void, OsError> check_takes_new_file(const OpenDir& dir, std::string_view name)
{
    // A file without a name, where the file system makes one, is gone with
    // its descriptor whatever ends the process; the same permissions decide
    // it as a named file's making.
    UniqueFd unnamed(::openat(dir.fd(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600));
    if (unnamed) {
        return {};
    }
    // Any other answer but "this file system makes no such file" is the
    // folder's own.
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        return std::unexpected(os_error(errno));
    }
    const SignalHold hold;
    if (!hold.taken()) {
        return std::unexpected(os_error(EINTR));
    }
    std::string temporary;
    auto made = make_temporary(dir.fd(), name, longest_name(dir.fd()), temporary);
    if (!made) {
        return std::unexpected(std::move(made.error()));
    }
    ::unlinkat(dir.fd(), temporary.c_str(), 0);
    return {};
}

std::expected<void, OsError> write_file_atomically(const OpenDir& dir, std::string_view name,
                                                   std::string_view content, std::optional<mode_t> new_file_mode)
{
    auto written = write_file_atomically_by_step(dir, name, content, new_file_mode);
    if (!written) {
        return std::unexpected(std::move(written.error().error));
    }
    return {};
}

std::expected<void, AtomicWriteFailure> write_file_atomically_by_step(const OpenDir& dir, std::string_view name,
                                                                       std::string_view content,
                                                                       std::optional<mode_t> new_file_mode,
                                                                       ModeOf mode_of)
{
    return write_in(dir.fd(), dir.path(), name, content, new_file_mode, mode_of);
}

}  // namespace platform::fs
