// The files of a pool of shared control servers, which every process that
// uses the pool reads and rewrites: the pool's server record and one lease
// file. The first byte chooses the file. Whatever is read must be written
// back as text that reads as the same record.
#include "fuzz_input.hpp"
#include "io/server_pool/server_record.hpp"
#include "json/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace tavrin_core::io::server_pool;
    namespace json = platform::json;
    const auto [choice, text] = fuzz::choice_and_rest(fuzz::text_of(data, size), 2);
    if (choice == 0) {
        const auto record = json::from_text<ServerRecord>(text, read_server_record);
        if (record) {
            const auto written = server_record_text(*record);
            fuzz::require(written.has_value());
            const auto again = json::from_text<ServerRecord>(*written, read_server_record);
            fuzz::require(again.has_value() && *again == *record);
        }
    } else {
        const auto holder = json::from_text<LeaseHolder>(text, read_lease_holder);
        if (holder) {
            const auto again = json::from_text<LeaseHolder>(lease_holder_text(*holder), read_lease_holder);
            fuzz::require(again.has_value() && *again == *holder);
        }
    }
    return 0;
}
