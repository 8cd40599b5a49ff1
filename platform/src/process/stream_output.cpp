#include "process/stream_output.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace platform::process {
namespace {

// Lines cut this close together share the first one's time stamp. Every
// reader of the stamps counts whole milliseconds.
constexpr auto stamp_resolution = std::chrono::milliseconds(1);

}  // namespace

void StreamOutput::append(std::string_view bytes, Clock::time_point at)
{
    const std::size_t before = bytes_.size();
    const std::size_t last_feed = bytes.rfind('\n');
    // Room for the mark first, so that a failure leaves everything as it was.
    if (last_feed != std::string_view::npos && marks_.size() == marks_.capacity()) {
        marks_.reserve(std::max<std::size_t>(16, marks_.capacity() * 2));
    }
    bytes_.append(bytes);
    if (last_feed != std::string_view::npos) {
        mark(before + last_feed + 1, at);
    }
}

void StreamOutput::close(Clock::time_point at)
{
    if (closed_) {
        return;
    }
    closed_ = true;
    if (!bytes_.empty() && (marks_.empty() || marks_.back().end < bytes_.size())) {
        try {
            mark(bytes_.size(), at);
        } catch (const std::bad_alloc&) {
            // Without room for a mark of its own the last line shares the
            // stamp before it (with none, it reads as cut at the start).
            if (!marks_.empty()) {
                marks_.back().end = bytes_.size();
            }
        }
    }
}

void StreamOutput::mark(std::size_t end, Clock::time_point at)
{
    if (!marks_.empty() && at - marks_.back().at < stamp_resolution) {
        marks_.back().end = end;
        return;
    }
    marks_.push_back(Mark{end, at});
}

std::size_t StreamOutput::complete_size() const
{
    if (closed_) {
        return bytes_.size();
    }
    return marks_.empty() ? 0 : marks_.back().end;
}

std::string StreamOutput::take_text() &&
{
    marks_.clear();
    return std::exchange(bytes_, std::string());
}

Clock::time_point StreamOutput::cut_time(std::size_t end) const
{
    const auto found = std::lower_bound(marks_.begin(), marks_.end(), end,
                                        [](const Mark& mark, std::size_t wanted) { return mark.end < wanted; });
    return found != marks_.end() ? found->at : Clock::time_point{};
}

std::optional<LineView> StreamOutput::line_at(std::size_t offset) const
{
    if (offset >= bytes_.size()) {
        return std::nullopt;
    }
    const std::size_t feed = bytes_.find('\n', offset);
    std::size_t end = 0;
    if (feed != std::string::npos) {
        end = feed + 1;
    } else if (closed_) {
        end = bytes_.size();
    } else {
        return std::nullopt;
    }
    return LineView{std::string_view(bytes_).substr(offset, end - offset), cut_time(end)};
}

StreamOutput::Lines StreamOutput::lines() const
{
    return Lines{this};
}

void StreamOutput::discard()
{
    bytes_ = std::string();
    marks_ = std::vector<Mark>();
    closed_ = true;
}

StreamOutput::LineIterator::LineIterator(const StreamOutput* output, std::size_t offset)
    : output_(output), offset_(offset), line_(output->line_at(offset))
{
}

StreamOutput::LineIterator& StreamOutput::LineIterator::operator++()
{
    offset_ += line_->bytes.size();
    line_ = output_->line_at(offset_);
    return *this;
}

StreamOutput::LineIterator StreamOutput::LineIterator::operator++(int)
{
    LineIterator before = *this;
    ++*this;
    return before;
}

}  // namespace platform::process
