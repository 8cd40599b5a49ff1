#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "scratch_dir.hpp"

namespace command_test {

// A scratch folder with the file helpers these tests use.
class Scratch : public test_support::ScratchDir {
public:
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path() / name, std::ios::binary) << text;
    }
    // The file's content; empty when it does not exist.
    std::string read(const std::string& name) const
    {
        std::ifstream in(path() / name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Writes an executable POSIX shell script and returns its path.
    std::string script(const std::string& name, const std::string& body) const
    {
        write(name, "#!/bin/sh\n" + body);
        ::chmod((path() / name).c_str(), 0755);
        return (path() / name).string();
    }
};

}  // namespace command_test
