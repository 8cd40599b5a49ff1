#include "report/readers/evidence_request.hpp"

#include <array>

#include "json/tagged.hpp"
#include "json/text_source.hpp"

namespace quorvel::report {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 2> tools{"git_status", "git_diff"};

}  // namespace

std::expected<EvidenceToolRequest, json::Error> evidence_tool_request_from_text(std::string_view text)
{
    json::TextSource in(text);
    // The requests carry no data: whatever else the object holds is read
    // for well-formedness only.
    auto tagged = json::read_tagged(in, "tool", "internally tagged enum EvidenceToolRequest", tools);
    if (!tagged) {
        return std::unexpected(std::move(tagged.error()));
    }
    if (auto end = in.finish(); !end) {
        return std::unexpected(std::move(end.error()));
    }
    return tagged->tag == tools[0] ? EvidenceToolRequest::git_status : EvidenceToolRequest::git_diff;
}

}  // namespace quorvel::report
