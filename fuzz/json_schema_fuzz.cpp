// A run's JSON Schema compiled from outside text, then an answer's JSON
// value found and checked against it. The schema is the text before the
// first NUL byte, the answer what follows; the first byte says whether the
// harness was asked for structured output.
#include <map>
#include <string>

#include "domain/structured/structured_output.hpp"
#include "fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tavrin_core::domain::structured;
    const auto [flag, rest] = fuzz::choice_and_rest(fuzz::text_of(data, size), 2);
    const auto split = rest.find('\0');
    const auto schema_text = rest.substr(0, split);
    const auto answer = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

    auto schema = compile_schema(schema_text);
    if (!schema) {
        return 0;
    }
    auto outcome = extract(*schema, flag == 1, answer, answer);
    (void)outcome;
    return 0;
}
