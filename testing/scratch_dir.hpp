#pragma once

// Test support shared by every component's tests.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/stat.h>

namespace test_support {

// Who must reach a scratch directory: the user running the test, or every
// user, for a test that acts as another.
enum class Reach { owner, every_user };

// Whether a user of no group may pass through `folder` and every folder
// above it.
inline bool passable_by_anyone(std::filesystem::path folder)
{
    for (;; folder = folder.parent_path()) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (folder == folder.parent_path()) {
            return true;
        }
    }
}

// A fresh directory under the system temporary directory, removed with
// everything in it when the test ends, even where a test took away its
// owner's rights. For `Reach::every_user`, under /tmp instead where another
// user could not pass through the temporary directory (a TMPDIR of the
// caller's own, in root's 0700 home).
class ScratchDir {
public:
    explicit ScratchDir(Reach reach = Reach::owner)
    {
        std::filesystem::path base = std::filesystem::temp_directory_path();
        if (reach == Reach::every_user && !passable_by_anyone(base)) {
            base = "/tmp";
        }
        std::string pattern = (base / "quorvel-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
