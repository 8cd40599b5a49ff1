// A mock-rules file as a run loads it before any harness starts: the JSON
// records, then each rule's own checks, regular expressions compiled.
#include "fuzz_input.hpp"
#include "mock/mock_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tavrin_core;
    auto rules = mock::load_rules(fuzz::text_of(data, size));
    if (!rules) {
        fuzz::require(!rules.error().empty());
        return 0;
    }
    for (const auto& rule : rules->rules) {
        fuzz::require(!rule.action.name().empty());
    }
    return 0;
}
