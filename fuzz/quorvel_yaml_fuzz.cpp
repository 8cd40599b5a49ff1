// The reader of `quorvel.yaml`, then the checks that turn what it read into
// providers and evaluations, as `quorvel run` does.
#include <utility>

#include "config/config.hpp"
#include "config/eval_spec.hpp"
#include "config/provider_spec.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel::config;
    auto config = Config::from_yaml_str(fuzz::text_of(data, size));
    if (!config) {
        return 0;
    }
    auto provider = validate(std::move(config->provider), EntryPosition::top_level);
    (void)provider;
    for (auto& eval : config->evals) {
        auto spec = resolve_eval(std::move(eval));
        (void)spec;
    }
    return 0;
}
