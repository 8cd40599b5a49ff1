#pragma once

#include <cstdint>
#include <string>

#include "os/error.hpp"

namespace tavrin_core::io {

// What kind of failure an I/O error is, where callers tell them apart.
enum class IoErrorKind : std::uint8_t {
    os,              // an operating-system failure (see `os_code`)
    timed_out,       // a read or write ran out its time-out
    unsupported,     // this platform cannot do it
    invalid_data,    // a peer sent something we cannot read
    invalid_input,   // we were asked for something that cannot be done
    unexpected_eof,  // a peer stopped in the middle
    not_connected,   // nothing to write to
    write_zero,      // a write took no byte
    other,
};

// An I/O failure: its kind and the text shown to the user.
struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    std::string message;
    int os_code = 0;  // the errno value of an OS failure, else 0

    // An OS failure, as a time-out when it is one; the code 0 (a write that
    // took no byte) is write_zero.
    static IoError from_os(const platform::OsError& error);

    // The same kind with another text.
    IoError with_message(std::string text) const { return IoError{kind, std::move(text), os_code}; }

    bool operator==(const IoError&) const = default;
};

}  // namespace tavrin_core::io
