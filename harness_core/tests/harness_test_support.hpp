// A scratch folder and environment overrides for the harness tests that
// touch files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "file_bytes.hpp"
#include "scoped_env.hpp"
#include "scratch_dir.hpp"

namespace harness_test {

using test_support::ScratchDir;

using test_support::ScopedEnv;

using test_support::read_bytes;

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace harness_test
