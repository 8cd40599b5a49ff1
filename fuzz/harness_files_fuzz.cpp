// Files of the user's that a run reads before a harness starts: a
// variant's environment file, and a harness's settings document into which
// the run's hook is merged. The first byte chooses the file.
//
// The settings document is the user's own: merging our hook twice must
// change nothing more than merging it once, and the text written back must
// read as the same document.
#include "fuzz_input.hpp"
#include "io/hooks/hook_document.hpp"
#include "io/run/variant_env.hpp"
#include "json/parse.hpp"
#include "mock/hook_command.hpp"

namespace {

using namespace tavrin_core;

void check_settings(std::string_view text)
{
    const auto existing = platform::json::parse(text);
    if (!existing) {
        return;
    }
    fuzz::require(io::hooks::json_equal(*existing, *existing));
    static const auto hook = *platform::json::parse(
        mock::hook_settings_json(mock::hook_command("/usr/bin/quorvel", "claude-code", std::nullopt, std::nullopt)));
    const auto merged = io::hooks::merge_json(*existing, hook);
    fuzz::require(io::hooks::json_equal(io::hooks::merge_json(merged, hook), merged));
    const auto written = platform::json::parse(io::hooks::json_file_text(merged));
    fuzz::require(written.has_value() && io::hooks::json_equal(*written, merged));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto [choice, text] = fuzz::choice_and_rest(fuzz::text_of(data, size), 2);
    if (choice == 0) {
        auto pairs = io::run::parse_env_file(text);
        if (pairs) {
            for (const auto& [name, value] : *pairs) {
                fuzz::require(!name.empty() && value.find('\0') == std::string::npos);
            }
        }
    } else {
        check_settings(text);
    }
    return 0;
}
