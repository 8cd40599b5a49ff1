/*
 * Splits a byte buffer in two, moving the front out and keeping the rest.
 */
#include "io/process/captured_line.hpp"

#include <iterator>

namespace tavrin_core::io::process {

std::vector<char> take_bytes(std::vector<char>& buffer, std::size_t length) {
    auto end = buffer.begin() + static_cast<std::ptrdiff_t>(length);
    std::vector<char> taken(std::make_move_iterator(buffer.begin()), std::make_move_iterator(end));
    // Comes after the copy, because erasing invalidates both iterators.
    buffer.erase(buffer.begin(), end);
    return taken;
}

}  // namespace tavrin_core::io::process
