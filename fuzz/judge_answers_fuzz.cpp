// What judges write back: a model's verdict line and supervisor answer, and
// the version probe, summary line and run id of the `glisk` linter. The
// first byte chooses the reader.
#include "fuzz_input.hpp"
#include "glisk/lint_output.hpp"
#include "judging/answers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvel;
    const auto [choice, text] = fuzz::choice_and_rest(fuzz::text_of(data, size), 5);
    switch (choice) {
    case 0:
    case 1: {
        const auto kind = choice == 0 ? report::JudgeKind::boolean : report::JudgeKind::numeric;
        auto verdict = judging::parse_judge_verdict(kind, "judge", text);
        (void)verdict;
        break;
    }
    case 2: {
        auto decision = judging::parse_supervisor_answer(text);
        (void)decision;
        break;
    }
    case 3: {
        auto version = glisk::parse_version(text);
        auto summary = glisk::summary_line(text);
        auto id = glisk::run_id(text);
        (void)version, (void)summary, (void)id;
        break;
    }
    default: {
        const auto split = text.find('\0');
        auto detail = glisk::failure_detail(text.substr(0, split),
                                            split == std::string_view::npos ? "" : text.substr(split + 1));
        (void)detail;
        break;
    }
    }
    return 0;
}
