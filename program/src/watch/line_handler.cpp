#include "watch/line_handler.hpp"

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "console/render_seen.hpp"
#include "console/summary.hpp"
#include "report/readers/failure_report.hpp"
#include "report/readers/finished.hpp"
#include "report/readers/own_record_text.hpp"
#include "report/readers/seen.hpp"
#include "text/white_space.hpp"

namespace quorvel::watch {
namespace {

namespace json = platform::json;

struct Shown {
    std::optional<std::string> text;
    LineAnswer answer;
};

std::optional<std::string_view> type_of(const json::Value& value)
{
    if (!value.is_object()) {
        return std::nullopt;
    }
    const auto found = value.find("type");
    if (found == value.end() || !found->is_string()) {
        return std::nullopt;
    }
    return std::string_view(found->get_ref<const std::string&>());
}

// The line with DEL and the C1 control characters (U+007F to U+009F) written
// as JSON escapes. A line that parsed can hold them only inside strings, so
// it means the same to a JSON reader, and a terminal never receives them
// raw.
std::string without_raw_controls(std::string_view line)
{
    std::string out;
    out.reserve(line.size() + 1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte == 0x7F) {
            out += "\\u007f";
        } else if (byte == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(line[i + 1]) <= 0x9F) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(line[i + 1]));
            ++i;
        } else {
            out += line[i];
        }
    }
    return out;
}

class Handler {
public:
    Handler(cli::Format format, OutputSink out) : format_(format), out_(std::move(out)) {}

    std::expected<LineAnswer, cli::CliError> operator()(std::string_view line)
    {
        auto shown = read(line);
        if (!shown) {
            return std::unexpected(std::move(shown.error()));
        }
        std::string text;
        if (format_ == cli::Format::json) {
            text = without_raw_controls(line);
            text += '\n';
        } else if (shown->text) {
            text = std::move(*shown->text);
            text += '\n';
        }
        if (auto written = out_(text); !written) {
            return std::unexpected(std::move(written.error()));
        }
        return shown->answer;
    }

private:
    // Reads the line whatever the format, so that a record that cannot be
    // read ends a `json` watch as it ends a `text` one.
    std::expected<Shown, cli::CliError> read(std::string_view line)
    {
        auto value = report::parse_own_record(line);
        if (!value) {
            return std::unexpected(cli::CliError::config("the watch stream is unreadable: " + value.error().text()));
        }
        const auto type = type_of(*value);
        if (type == "failure") {
            auto failure = report::failure_report_from_value(std::move(*value));
            if (!failure) {
                return std::unexpected(
                    cli::CliError::config("the watch stream's failure is unreadable: " + failure.error().text()));
            }
            return Shown{console::failure_text(failure->error.message), LineAnswer::stop(2)};
        }
        if (type == "result") {
            auto finished = report::finished_from_value(std::move(*value));
            if (!finished) {
                return std::unexpected(
                    cli::CliError::config("the watch stream's result is unreadable: " + finished.error().text()));
            }
            return Shown{std::string(platform::text::trim_end_white_space(console::summary(*finished))),
                         LineAnswer::stop(finished->exit_code)};
        }
        auto seen = report::seen_from_value(std::move(*value));
        if (!seen) {
            return Shown{std::nullopt, LineAnswer::go_on()};
        }
        return Shown{console::render_seen(pending_reply_, *seen), LineAnswer::go_on()};
    }

    cli::Format format_;
    OutputSink out_;
    console::PendingReply pending_reply_;
};

}  // namespace

LineHandler line_handler(cli::Format format, OutputSink out)
{
    // std::function copies its target; the state lives in one shared place
    // so that every copy of the handler continues the same watch.
    auto handler = std::make_shared<Handler>(format, std::move(out));
    return [handler](std::string_view line) { return (*handler)(line); };
}

}  // namespace quorvel::watch
