/*
 * Finds the system's temporary directory, opens this user's own folder in it, and makes private
 * folders and files there. `open_system_temp_dir` walks to the directory and sorts what can go
 * wrong; `private_temp_dir` secures the user's folder inside it, and both makers start from that.
 * Later steps go through held descriptors instead of looking the whole path up again. Nothing is
 * cached: TMPDIR is read afresh whenever a path or message needs it.
 */
#include "fs/temp_dir.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/private.hpp"
#include "fs/private_dir.hpp"
#include "fs/walk.hpp"
#include "os/env.hpp"
#include "uuid/random.hpp"

namespace platform::fs {

namespace {

// The name of this user's own directory in the system one.
std::string private_temp_dir_name()
{
    // The effective uid decides, as it owns the files this process makes: uid 1000 gives
    // `quorvel-1000`.
    return "quorvel-" + std::to_string(::geteuid());
}

}  // namespace

std::filesystem::path system_temp_dir()
{
    if (auto dir = env::var_os("TMPDIR"); dir && !dir->empty()) {
        return std::filesystem::path(*dir);
    }
    return "/tmp";
}

std::string system_temp_dir_named()
{
    // This test must match the one in `system_temp_dir`, or messages would name another directory
    // than the one used.
    if (auto dir = env::var_os("TMPDIR"); dir && !dir->empty()) {
        return fmt::format("TMPDIR `{}`", *dir);
    }
    return "`/tmp`";
}

std::expected<OpenDir, TempDirRefusal> open_system_temp_dir()
{
    using Kind = TempDirRefusal::Kind;
    const std::filesystem::path dir = system_temp_dir();
    const auto refused = [](Kind kind, int code, std::string_view why, std::filesystem::path missing = {}) {
        return std::unexpected(
            TempDirRefusal{kind, OsError{code, system_temp_dir_named() + " " + std::string(why)}, std::move(missing)});
    };
    // Nothing is made here. A missing last name is a success without an entry, while one missing
    // earlier is a failure of kind `folder`; both become `missing` below.
    auto walked = walk(dir, Missing::end, AtEnd::links_only);
    if (!walked) {
        const WalkFailure& stop = walked.error();
        switch (stop.kind) {
        case WalkFailure::Kind::planted:
            return refused(Kind::planted, stop.error, "may lead where another user chose: " + stop.what);
        case WalkFailure::Kind::folder:
            // The walk names the way to the first name that is missing or
            // no folder, the rest of the way after it.
            if (stop.error == ENOENT) {
                return refused(Kind::missing, ENOENT, "does not exist", stop.named);
            }
            // The walk gives kind `folder` only with ENOENT or ENOTDIR, so here a name on the way
            // is no folder.
            return refused(Kind::not_folder, stop.error, "is not a folder");
        case WalkFailure::Kind::lookup:
            break;
        }
        return refused(Kind::failed, stop.error, "cannot be looked up: " + walk_error(stop).message);
    }
    if (!walked->entry) {
        return refused(Kind::missing, ENOENT, "does not exist", walked->named);
    }
    // The walk accepts any type of entry at its end, so a plain file named by TMPDIR is caught
    // only here.
    if (!S_ISDIR(walked->status.st_mode)) {
        return refused(Kind::not_folder, ENOTDIR, "is not a folder");
    }
    // The walk opened this entry with O_PATH: it serves as a base for calls such as `mkdirat`, but
    // cannot be listed.
    return OpenDir(std::move(walked->entry), dir);
}

std::filesystem::path private_temp_dir_path()
{
    return system_temp_dir() / private_temp_dir_name();
}

std::expected<OpenDir, OsError> private_temp_dir(const OpenDir& system, IfMissing missing)
{
    return secure_private_directory(system, private_temp_dir_name(), missing);
}

std::expected<OpenDir, OsError> private_temp_dir(IfMissing missing)
{
    auto system = open_system_temp_dir();
    if (!system) {
        // Only the error survives; callers who need the kind or the missing folder must call
        // `open_system_temp_dir` themselves.
        return std::unexpected(std::move(system.error().error));
    }
    return private_temp_dir(*system, missing);
}

std::expected<PrivateTempFolder, OsError> make_private_temp_folder(std::string_view prefix)
{
    auto parent = private_temp_dir();
    if (!parent) {
        return std::unexpected(std::move(parent.error()));
    }
    // A name that is taken (left by a process of the same id that died) is
    // never reused: whatever it holds is not ours to trust.
    constexpr int attempts = 8;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::array<std::byte, 8> bytes{};
        uuid::fill_random(bytes);
        unsigned long long random = 0;
        // Copied, not cast, to respect alignment and aliasing. The name pads the number to 16 hex
        // digits, so 255 ends it in 00000000000000ff.
        std::memcpy(&random, bytes.data(), sizeof random);
        std::string name = fmt::format("{}-{}-{:016x}", prefix, ::getpid(), random);
        if (::mkdirat(parent->fd(), name.c_str(), 0700) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            return std::unexpected(os_error(errno));
        }
        // O_NOFOLLOW and O_DIRECTORY make the open fail if a link or a file has taken the name
        // since `mkdirat`.
        UniqueFd dir(::openat(parent->fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // mkdir's mode passes through the umask, which may narrow it below
        // what we need ourselves.
        if (dir.get() < 0 || ::fchmod(dir.get(), 0700) != 0) {
            // Saved first, since `unlinkat` may overwrite errno.
            const int error = errno;
            (void)::unlinkat(parent->fd(), name.c_str(), AT_REMOVEDIR);
            return std::unexpected(os_error(error));
        }
        // Built before the return moves `parent` and `name` away, as the shown path needs both.
        OpenDir folder(std::move(dir), parent->shown(name));
        return PrivateTempFolder{std::move(*parent), std::move(name), std::move(folder)};
    }
    // Reached only when all eight names were taken; any other error has returned at once.
    return std::unexpected(os_error(EEXIST));
}

std::expected<std::filesystem::path, PrivateTempFileFailure> write_private_temp_file(std::string_view name,
                                                                                     std::string_view content)
{
    auto dir = private_temp_dir();
    if (!dir) {
        // No directory is open yet, so the path is put together from the environment; later
        // failures take it from `dir`.
        return std::unexpected(PrivateTempFileFailure{private_temp_dir_path() / name, std::move(dir.error())});
    }
    const auto failed = [&](OsError error) {
        return std::unexpected(PrivateTempFileFailure{dir->shown(name), std::move(error)});
    };
    // Asked before the file is created, so a refusal leaves nothing to clean up.
    auto handed = path_to_hand_on(*dir);
    if (!handed) {
        return failed(std::move(handed.error()));
    }
    auto file = open_private_file(*dir, name, PrivateOpen::create_new);
    // Nothing is removed on this failure: the name may belong to a file that was there before.
    if (!file) {
        return failed(std::move(file.error()));
    }
    // From here the file is known to be new, so a partly written one can be removed by name.
    if (auto written = write_all(file->get(), content); !written) {
        (void)dir->remove(name);
        return failed(std::move(written.error()));
    }
    return *handed / name;
}

}  // namespace platform::fs
