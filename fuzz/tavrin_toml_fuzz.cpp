// The reader of `tavrin.toml`, and the merge of what it read over itself,
// as layered configuration files are merged.
#include "domain/config/file_config.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using tavrin_core::domain::config::FileConfig;
    auto config = FileConfig::from_toml_str(fuzz::text_of(data, size));
    if (config) {
        auto merged = FileConfig::merge(*config, *config);
        (void)merged;
    }
    return 0;
}
