#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "fs/open_dir.hpp"
#include "os/error.hpp"

namespace platform::fs {

// Writes `content` to a temporary in the open folder `dir` (a name unique
// to this writer), flushes it to disk, then renames it over the file `name`
// there, so readers see the old file or the new one, never a part. The
// temporary, the rename and the flush of the folder all go through its
// descriptor, and a link at `name` is replaced, never followed. The
// target's mode is kept when it exists; a new file gets `new_file_mode`, or
// 0666 less the umask when none is given. Fails with the OS error text; the
// temporary is removed then.
std::expected<void, OsError> write_file_atomically(const OpenDir& dir, std::string_view name,
                                                   std::string_view content,
                                                   std::optional<mode_t> new_file_mode = std::nullopt);

// Which step of an atomic write failed, for callers whose messages name the
// file: putting the content into the temporary (`temporary` names it), or
// putting the temporary in place of the target.
struct AtomicWriteFailure {
    enum class Step { write, rename };
    Step step;
    std::filesystem::path temporary;
    OsError error;
};

// Where the mode of the file a write puts in place comes from.
enum class ModeOf {
    target,  // what stands at the name now, when anything does; else `new_file_mode`
    given,   // `new_file_mode` whatever stands there (the mode a caller found
             // it with before), 0666 less the umask when none is given
};

// `write_file_atomically`, failing with the step that failed.
std::expected<void, AtomicWriteFailure> write_file_atomically_by_step(
    const OpenDir& dir, std::string_view name, std::string_view content,
    std::optional<mode_t> new_file_mode = std::nullopt, ModeOf mode_of = ModeOf::target);

// Whether the open folder `dir` takes the new file that a write of `name`
// there makes first: the temporary, made as that write makes it and removed
// at once, nothing left behind. Some folders take none whatever their mode
// says (a procfs or sysfs folder, even to root). Fails with the OS error of
// making it.
std::expected<void, OsError> check_takes_new_file(const OpenDir& dir, std::string_view name);

}  // namespace platform::fs
