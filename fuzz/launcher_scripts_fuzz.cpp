// A package manager's batch launcher script, read for the program it starts
// and the arguments it puts first. The script comes first; the folder it
// lies in follows the first NUL byte.
#include "domain/shim/cmd_shim.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tavrin_core::domain::shim;
    const std::string_view text = fuzz::text_of(data, size);
    const auto split = text.find('\0');
    const std::string_view script = text.substr(0, split);
    const std::string_view dir = split == std::string_view::npos ? "C:\\tools" : text.substr(split + 1);
    auto command = resolve_cmd_shim(script, dir);
    (void)command;
    return 0;
}
