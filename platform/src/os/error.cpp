#include "os/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace platform {

std::string system_error_text(int errnum)
{
    char buffer[256];
    // The GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(errnum, buffer, sizeof buffer);
    return fmt::format("{} (os error {})", text, errnum);
}

OsError os_error(int errnum)
{
    return OsError{errnum, system_error_text(errnum)};
}

}  // namespace platform
