/*
 * Writes a stream line as one piece of masked JSON, with the variant's alternative deciding which
 * members and which `type` tag it gets.
 */
#include "output/stream_line.hpp"

#include "dispatch/stdout.hpp"
#include "json/masked_text.hpp"
#include "report/observation_writer.hpp"
#include "report/report_writer.hpp"

namespace quorvel::output {
namespace {

// Has no catch-all overload, so a new alternative in `StreamLine` does not compile until its
// members are written here.
struct Members {
    report::ObjectWriter& object;

    void operator()(const report::ObservationTool& tool) const { report::write_tool(object, "type", "event", tool); }
    void operator()(const report::ObservationJudgeTool& call) const
    {
        report::write_judge_tool(object, "type", "judge_tool", call);
    }
    void operator()(const ResultLine& result) const
    {
        object.field_tag_str("type", "result");
        report::field_record(object, "report", result.report);
    }
};

}  // namespace

void write_members(report::ObjectWriter& object, const StreamLine& line)
{
    std::visit(Members{object}, line.line);
}

std::expected<void, cli::CliError> write(std::FILE* out, const StreamLine& line)
{
    // Masking covers the whole serialized line, and the line break joins it before the single
    // write, so record and terminator go out together.
    return dispatch::write_stream(out, platform::json::mask_secrets_in_json(report::to_json(line)) + "\n");
}

}  // namespace quorvel::output
