#include "fs/output_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs/atomic_write.hpp"
#include "os/unique_fd.hpp"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

// As many links as the kernel itself follows before it gives up.
constexpr int MAX_LINKS = 40;

// Where a whole-file write of a target lands.
struct Landing {
    enum class Kind {
        replace,    // a regular file, existing or new, at `path` (links followed)
        in_place,   // something that is written, never replaced
        directory,  // nothing can be written there
    };
    Kind kind;
    stdfs::path path;
};

std::unexpected<OutputFileFailure> failure(std::string step, int error)
{
    return std::unexpected(OutputFileFailure{std::move(step), os_error(error)});
}

std::string quoted(const stdfs::path& path)
{
    return "`" + path.string() + "`";
}

// A symbolic link is followed to the file it leads to, so that the file is
// replaced and the link stays; a link to nothing yet leads to where the new
// file will be.
std::expected<Landing, OutputFileFailure> landing_of(const stdfs::path& target)
{
    struct stat status {};
    if (::stat(target.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) {
            return Landing{Landing::Kind::directory, target};
        }
        if (!S_ISREG(status.st_mode)) {
            return Landing{Landing::Kind::in_place, target};
        }
        const std::unique_ptr<char, decltype(&std::free)> real(::realpath(target.c_str(), nullptr), &std::free);
        if (!real) {
            return failure("looking it up", errno);
        }
        return Landing{Landing::Kind::replace, stdfs::path(real.get())};
    }
    // Nothing there: the folder check says why when the folder is missing
    // or is no folder.
    if (errno != ENOENT && errno != ENOTDIR) {
        return failure("looking it up", errno);
    }
    stdfs::path path = target;
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            return Landing{Landing::Kind::replace, path};
        }
        std::error_code error;
        const stdfs::path next = stdfs::read_symlink(path, error);
        if (error) {
            return failure("looking it up", error.value());
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return failure("looking it up", ELOOP);
}

stdfs::path folder_of(const stdfs::path& file)
{
    return file.has_parent_path() ? file.parent_path() : stdfs::path(".");
}

std::expected<void, OutputFileFailure> write_in_place(const stdfs::path& target, std::string_view content)
{
    // Without O_NONBLOCK, opening a FIFO nobody reads would wait for ever.
    const UniqueFd fd(::open(target.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return failure("opening it", errno);
    }
    // Writes then wait for a slow reader instead of failing with EAGAIN.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return failure("opening it", errno);
    }
    if (auto written = write_all(fd.get(), content); !written) {
        return std::unexpected(OutputFileFailure{"writing to it", std::move(written.error())});
    }
    return {};
}

}  // namespace

std::expected<void, OutputFileFailure> check_output_file(const stdfs::path& target)
{
    auto landing = landing_of(target);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    switch (landing->kind) {
    case Landing::Kind::directory:
        return failure("", EISDIR);
    case Landing::Kind::in_place:
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            return failure("", errno);
        }
        return {};
    case Landing::Kind::replace:
        break;
    }
    // The temporary is made in the file's folder and renamed there.
    const stdfs::path folder = folder_of(landing->path);
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        return failure("its folder " + quoted(folder), errno);
    }
    if (!S_ISDIR(status.st_mode)) {
        return failure("its folder " + quoted(folder), ENOTDIR);
    }
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return failure("its folder " + quoted(folder), errno);
    }
    return {};
}

std::expected<void, OutputFileFailure> write_output_file(const stdfs::path& target, std::string_view content)
{
    auto landing = landing_of(target);
    if (!landing) {
        return std::unexpected(std::move(landing.error()));
    }
    switch (landing->kind) {
    case Landing::Kind::directory:
        return failure("", EISDIR);
    case Landing::Kind::in_place:
        return write_in_place(target, content);
    case Landing::Kind::replace:
        break;
    }
    auto written = write_file_atomically_by_step(landing->path, content);
    if (!written) {
        AtomicWriteFailure& failed = written.error();
        std::string step = failed.step == AtomicWriteFailure::Step::write
                               ? "writing the temporary " + quoted(failed.temporary)
                               : "putting the temporary " + quoted(failed.temporary) + " in its place";
        return std::unexpected(OutputFileFailure{std::move(step), std::move(failed.error)});
    }
    return {};
}

bool is_open_as(const stdfs::path& target, int fd)
{
    struct stat named {};
    struct stat open {};
    return ::stat(target.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

}  // namespace platform::fs
