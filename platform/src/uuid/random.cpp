/*
 * Loops over getrandom until the whole buffer is filled, since one call may give fewer bytes than
 * asked.
 */
#include "uuid/random.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <sys/random.h>

namespace platform::uuid {

void fill_random(std::span<std::byte> out)
{
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            // An interrupted call leaves `filled` unchanged, so the same range is asked for again.
            if (errno == EINTR || errno == EAGAIN) continue;
            std::fputs("quorvel: the system random source cannot be read\n", stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace platform::uuid
