#pragma once

// Test support: a working folder for one test.

#include <unistd.h>

#include <filesystem>

namespace test_support {

// Makes `folder` the working folder, and puts the one before back however
// the test ends, even when the test removed the folder it moved to.
class ScopedWorkingFolder {
public:
    explicit ScopedWorkingFolder(const std::filesystem::path& folder)
        : before_(std::filesystem::current_path()), entered_(::chdir(folder.c_str()) == 0)
    {
    }
    ~ScopedWorkingFolder() { (void)::chdir(before_.c_str()); }
    ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
    ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

    // Whether the folder could be entered.
    bool entered() const { return entered_; }

private:
    std::filesystem::path before_;
    bool entered_;
};

}  // namespace test_support
