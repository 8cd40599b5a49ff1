#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

using Clock = std::chrono::steady_clock;

// The most bytes one output stream of a child may deliver. Real replies
// and harness transcripts stay far below it (a 100 MB reply is fine); a
// child that writes more, such as one printing a line that never ends, is
// killed and its request fails instead of eating all memory.
inline constexpr std::size_t output_limit = std::size_t{256} * 1024 * 1024;

// How the limit is named in messages: "256 MiB".
inline constexpr std::string_view output_limit_text = "256 MiB";

// One line of a StreamOutput, viewed in place: its bytes, the line feed
// included when it had one, and when it was cut. Valid until the output is
// appended to, moved or destroyed.
struct LineView {
    std::string_view bytes;
    Clock::time_point at;
};

// Everything one output stream delivered, kept compactly: its bytes in one
// buffer, in arrival order, and the moments at which lines were cut. Lines
// are found by their line feeds, and the lines cut within one millisecond
// share one time stamp, so N bytes cost about N bytes however many lines
// they hold, and blank lines next to nothing.
class StreamOutput {
public:
    class LineIterator;
    struct Lines;

    // Appends `bytes`, read at `at`; the lines they complete are cut at
    // `at`. Throws std::bad_alloc when memory runs out; nothing changes then.
    void append(std::string_view bytes, Clock::time_point at);

    // Ends the stream at `at`: the bytes after the last line feed, if any,
    // become its last line. Further calls change nothing.
    void close(Clock::time_point at);

    bool closed() const { return closed_; }
    std::size_t size() const { return bytes_.size(); }

    // Where the complete lines end: after the last line feed, or at the end
    // once the stream is closed.
    std::size_t complete_size() const;

    // The stream's bytes: its lines joined.
    std::string_view text() const { return bytes_; }

    // Hands the bytes over without a copy; the output is empty afterwards.
    std::string take_text() &&;

    // The line that begins at byte `offset`: one ended by a line feed, or
    // the rest of a closed stream; nothing when no such line is complete.
    std::optional<LineView> line_at(std::size_t offset) const;

    // The complete lines in arrival order (see line_at).
    Lines lines() const;

    // Drops everything, giving the memory back; the output counts as closed.
    void discard();

private:
    // The lines ending at or before `end` (and after the previous mark's)
    // were cut at `at`.
    struct Mark {
        std::size_t end = 0;
        Clock::time_point at{};
    };

    void mark(std::size_t end, Clock::time_point at);
    Clock::time_point cut_time(std::size_t end) const;

    std::string bytes_;
    std::vector<Mark> marks_;
    bool closed_ = false;
};

class StreamOutput::LineIterator {
public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = LineView;
    using difference_type = std::ptrdiff_t;
    using pointer = const LineView*;
    using reference = const LineView&;

    LineIterator() = default;
    LineIterator(const StreamOutput* output, std::size_t offset);

    reference operator*() const { return *line_; }
    pointer operator->() const { return &*line_; }
    LineIterator& operator++();
    LineIterator operator++(int);
    // Iterators past the last line are all equal.
    bool operator==(const LineIterator& other) const
    {
        return line_ ? other.line_ && offset_ == other.offset_ : !other.line_;
    }

private:
    const StreamOutput* output_ = nullptr;
    std::size_t offset_ = 0;
    std::optional<LineView> line_;
};

struct StreamOutput::Lines {
    const StreamOutput* output;
    LineIterator begin() const { return LineIterator(output, 0); }
    LineIterator end() const { return LineIterator(); }
};

}  // namespace platform::process
