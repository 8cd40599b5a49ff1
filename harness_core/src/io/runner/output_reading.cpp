/*
 * Turns a harness's standard output into findings: answer text, usage, session id, signals,
 * failures, events and timings. Lines go through `add_line`, live or replayed from the capture by
 * `finish`, and each parsed value is shown to the readers that only look at it before `read_value`
 * moves it into the event tracker. `finish` first reads what was not yet read, then, if the whole
 * output is one JSON document, discards most line results and reads that document instead. It
 * moves the members out, so a reading is finished once.
 */
#include "io/runner/output_reading.hpp"

#include <algorithm>

#include "domain/events/json_text.hpp"
#include "domain/events/session_id.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace tavrin_core::io::runner {
namespace {

bool is_json_space(std::string_view bytes)
{
    return bytes.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

OutputShape output_shape(const domain::harness::HarnessDescriptor& descriptor, domain::config::OutputFormat format)
{
    const bool provider_timed = descriptor.batch_events && format == descriptor.batch_events->format;
    return OutputShape{
        .format = format,
        .family = descriptor.family,
        .provider_timed = provider_timed,
        .markers = provider_timed ? descriptor.turn_markers() : domain::events::TurnMarkers::none,
    };
}

std::span<const domain::events::ActionEvent> OutputReading::add_line(std::string_view bytes,
                                                                     std::optional<LineTime> time)
{
    // Counted before any early return, blank and unparsable lines included, because `finish` skips
    // exactly this many captured bytes.
    bytes_read_ += bytes.size();
    // Every reader but the timing takes the line as the output's text has
    // it (bytes that are not UTF-8 replaced) with Unicode white space
    // trimmed; the timing takes only a line that is one JSON value as it
    // was read.
    std::string decoded;
    std::string_view text = bytes;
    const bool valid = platform::text::is_valid_utf8(bytes);
    if (!valid) {
        decoded = platform::text::decode_utf8_lossy(bytes);
        text = decoded;
    }
    const std::string_view trimmed = platform::text::trim_white_space(text);
    if (trimmed.empty()) {
        return {};
    }
    auto value = domain::events::parse_json_text(trimmed);
    // `trimmed` is a view into `text`, so the pointer difference is the length cut from the front.
    // For "  {}\n" it is 2 and the rest from 4 is a line feed, so the line can be timed; a leading
    // no-break space is trimmed too but is not JSON space, so that line cannot.
    const auto lead = static_cast<std::size_t>(trimmed.data() - text.data());
    const bool timed = value && valid && is_json_space(text.substr(0, lead)) &&
                       is_json_space(text.substr(lead + trimmed.size()));
    if (!timed) {
        untimed_text_ = true;
    }
    const bool json_output = shape_.format != domain::config::OutputFormat::text;
    if (!value) {
        if (json_output) {
            failures_.add_text_line(trimmed);
        }
        return {};
    }
    if (json_output) {
        failures_.add_value(*value, trimmed);
    }

    answers_.add_line(*value);
    answers_.add_document(*value);
    if (timed && time) {
        ++timed_lines_;
        timing_.add(*value, time->elapsed_ms, time->observed_at);
        // Kept for `finish`, which gives these times to every element when this one line turns out
        // to be the whole output.
        if (timed_lines_ == 1 && value->is_array()) {
            array_elapsed_ms_ = time->elapsed_ms;
            array_observed_at_ = std::string(time->observed_at);
        }
    }
    // Marks where this line's events begin: with 3 held and 2 added, the last 2 are returned. The
    // span points into `events_` and holds only until that vector changes.
    const std::size_t before = events_.size();
    read_value(std::move(*value));
    return std::span<const domain::events::ActionEvent>(events_).subspan(before);
}

void OutputReading::read_value(Json&& value)
{
    auto reported = domain::usage::usage_from_value(value);
    // One value that does not show missing usage settles this until a reset; it is asked before
    // `reported` is moved away.
    if (no_usage_ && !domain::signals::shows_no_usage(value, reported)) {
        no_usage_ = false;
    }
    usage_.add(value, std::move(reported));
    if (!session_id_) {
        session_id_ = domain::events::session_id_in(value);
    }
    if (auto deferral = domain::signals::deferral_in(value)) {
        deferral_ = std::move(deferral);
    }
    // The last word counts: a signal followed by a completed turn is dropped, one that comes after
    // the completed turn is kept, and a value that is both counts as a signal.
    if (auto signal = domain::signals::event_signal_in(shape_.family, value)) {
        event_signal_ = std::move(signal);
    } else if (domain::signals::completes_turn(value)) {
        event_signal_.reset();
    }
    // Last: the events take what they keep out of the value.
    tracker_.ingest_line(std::move(value), events_);
}

OutputFindings OutputReading::finish(const ProcessRun& run) &&
{
    if (!run.stdout_lines.empty()) {
        // The captured pieces joined and cut again at line feeds, from where
        // the lines read live stopped; a line takes the times of the piece
        // that completed it, and bytes left without a line feed those of the
        // last piece.
        std::uint64_t skip = bytes_read_;
        std::string pending;
        for (const process::CapturedLine& piece : run.stdout_lines) {
            std::string_view bytes = piece.bytes;
            // With 12 bytes read live and pieces of 10 and 8, the first is passed over, leaving 2,
            // and reading resumes at the third byte of the second.
            if (skip >= bytes.size()) {
                skip -= bytes.size();
                continue;
            }
            bytes.remove_prefix(static_cast<std::size_t>(skip));
            skip = 0;
            const LineTime time{piece.elapsed_ms, piece.observed_at};
            for (std::size_t feed = bytes.find('\n'); feed != std::string_view::npos; feed = bytes.find('\n')) {
                if (pending.empty()) {
                    (void)add_line(bytes.substr(0, feed + 1), time);
                } else {
                    pending.append(bytes.substr(0, feed + 1));
                    (void)add_line(pending, time);
                    pending.clear();
                }
                bytes.remove_prefix(feed + 1);
            }
            pending.append(bytes);
        }
        if (!pending.empty()) {
            const process::CapturedLine& last = run.stdout_lines.back();
            (void)add_line(pending, LineTime{last.elapsed_ms, last.observed_at});
        }
    } else if (bytes_read_ == 0) {
        // An output that was not read as lines (a control server's event
        // log): its text, untimed.
        std::string_view text = run.stdout_text;
        while (!text.empty()) {
            const std::size_t feed = text.find('\n');
            const std::size_t length = feed == std::string_view::npos ? text.size() : feed + 1;
            (void)add_line(text.substr(0, length), std::nullopt);
            text.remove_prefix(length);
        }
    }

    OutputFindings found;
    auto whole = domain::events::parse_trimmed_json(run.stdout_text);
    if (whole && whole->is_array()) {
        answers_.restart_documents();
        for (const Json& element : *whole) {
            answers_.add_document(element);
        }
        // Holds only when the output was one array on one timed line, so its elements arrived
        // together and share that line's times.
        if (timed_lines_ == 1 && !untimed_text_ && array_elapsed_ms_) {
            for (const Json& element : *whole) {
                timing_.add(element, *array_elapsed_ms_, array_observed_at_);
            }
        }
    }
    // Must come before the document is read below, which moves its contents out of `whole`.
    found.text = answers_.finish(run.stdout_text, whole ? &*whole : nullptr);
    if (whole) {
        // The document replaces the lines for every reader of values.
        usage_ = {};
        // A one-line document was already read as a line, and the lines of an indented one, such
        // as a lone brace, were handed to `failures_` as text; without these resets the first
        // would be read twice and the second would leave its fragments behind.
        session_id_.reset();
        deferral_.reset();
        event_signal_.reset();
        no_usage_ = true;
        failures_.clear();
        tracker_ = {};
        events_.clear();
        const bool json_output = shape_.format != domain::config::OutputFormat::text;
        if (whole->is_array()) {
            for (Json& element : whole->get_ref<Json::array_t&>()) {
                if (json_output) {
                    failures_.add_value(element);
                }
                read_value(std::move(element));
            }
        } else {
            if (json_output) {
                failures_.add_value(*whole, platform::text::trim_white_space(run.stdout_text));
            }
            read_value(std::move(*whole));
        }
    }

    found.usage = usage_.result();
    found.session_id = std::move(session_id_);
    found.deferral = std::move(deferral_);
    found.event_signal = std::move(event_signal_);
    found.no_usage = no_usage_;
    found.failures = std::move(failures_);
    // Without a shape label there are no captured events at all, and the timings are then worked
    // out against an empty list.
    if (auto label = tracker_.shape_label()) {
        for (auto& event : std::move(tracker_).finish()) {
            events_.push_back(std::move(event));
        }
        std::string source(domain::config::output_format_name(shape_.format));
        source += ':';
        source += *label;
        found.events = domain::events::CaptureEvents{std::move(events_), std::move(source)};
    }
    std::vector<domain::events::ActionEvent> none;
    found.timings = std::move(timing_).finish(found.events ? found.events->events : none, run.status,
                                              run.duration_ms, !shape_.provider_timed);
    return found;
}

OutputFindings read_output(const OutputShape& shape, const ProcessRun& run)
{
    OutputReading reading(shape);
    // No line was added before this, so `finish` reads the entire run; it goes by the bytes
    // themselves, not by this count.
    reading.expect_lines(run.stdout_lines.empty()
                             ? static_cast<std::size_t>(std::count(run.stdout_text.begin(), run.stdout_text.end(), '\n'))
                             : run.stdout_lines.size());
    return std::move(reading).finish(run);
}

}  // namespace tavrin_core::io::runner
