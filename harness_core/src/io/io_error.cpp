/*
 * Turns a platform error into an IoError, choosing its kind from the error code.
 */
#include "io/io_error.hpp"

#include "net/loopback.hpp"

namespace tavrin_core::io {

IoError IoError::from_os(const platform::OsError& error)
{
    // Tested first, so a write that took no byte is never classed as an OS failure.
    if (error.code == 0) {
        return IoError{IoErrorKind::write_zero, error.message, 0};
    }
    const IoErrorKind kind = platform::net::is_timeout(error) ? IoErrorKind::timed_out : IoErrorKind::os;
    return IoError{kind, error.message, error.code};
}

}  // namespace tavrin_core::io
