// `SKILL.md` as the loader reads it from a skill directory: UTF-8 check,
// front matter split and read, body trimmed, then framed for the worker.
#include <fstream>

#include "fuzz_input.hpp"
#include "skill/skill.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto& directory = fuzz::scratch_directory();
    {
        std::ofstream file(directory / "SKILL.md", std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto skill = quorvel::skill::load(directory);
    if (skill) {
        auto framed = quorvel::skill::compose(std::move(*skill), "system prompt");
        (void)framed;
    }
    return 0;
}
