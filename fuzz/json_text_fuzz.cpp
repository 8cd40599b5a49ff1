// The JSON text reader, and the writer over what it accepts: whatever is
// read must be written as text that reads back as the same value.
#include "fuzz_input.hpp"
#include "json/parse.hpp"
#include "json/writer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto value = platform::json::parse(fuzz::text_of(data, size));
    if (!value) {
        return 0;
    }
    for (const auto layout : {platform::json::Layout::compact, platform::json::Layout::pretty}) {
        auto again = platform::json::parse(platform::json::dump(*value, layout));
        fuzz::require(again.has_value() && *again == *value);
    }
    return 0;
}
