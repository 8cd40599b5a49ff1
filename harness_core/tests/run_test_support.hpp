// Fake harness programs and plans shared by the run-orchestration tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "config_env_support.hpp"
#include "domain/harness/harness_descriptor.hpp"
#include "io/run/invocation.hpp"

namespace run_test {

// Writes an executable `#!/bin/sh` script `name` with `body` into `dir`;
// returns its path.
inline std::filesystem::path script(const config_test::ScratchDir& dir, std::string_view name, std::string_view body)
{
    const auto path = dir.write(name, std::string("#!/bin/sh\n") + std::string(body) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// The lines of a file (none when it is missing).
inline std::vector<std::string> lines_of(const std::filesystem::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::string read(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A plan for the registry harness `id` running `program`.
inline tavrin_core::io::run::InvocationPlan plan_for(std::string_view id, std::string program, std::string prompt = "hi")
{
    tavrin_core::io::run::InvocationPlan plan;
    plan.descriptor = tavrin_core::domain::harness::find_descriptor(id);
    plan.program = std::move(program);
    plan.prompt = std::move(prompt);
    plan.output_format = plan.descriptor->default_format;
    return plan;
}

}  // namespace run_test
