// History session logs and named-session records as they are read back
// from disk: log lines grouped into runs with their events, and one
// session record.
#include <fstream>

#include "domain/history/session_record.hpp"
#include "fuzz_input.hpp"
#include "io/history/history_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tavrin_core;
    const auto log_path = fuzz::scratch_directory() / "session.jsonl";
    const auto [choice, text] = fuzz::choice_and_rest(fuzz::text_of(data, size), 2);
    if (choice == 0) {
        {
            std::ofstream file(log_path, std::ios::binary | std::ios::trunc);
            file.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        auto runs = io::history::read_history_file(log_path);
        (void)runs;
    } else {
        auto record = domain::history::SessionRecord::from_str(text);
        auto kept = domain::history::SessionRecord::keep_if_current(
            record ? std::optional(std::move(*record)) : std::nullopt);
        (void)kept;
    }
    return 0;
}
