#pragma once

#include <string>

namespace platform {

// An operating-system failure: the errno value and its text in the form
// "<strerror text> (os error N)", which is how every OS failure is shown.
struct OsError {
    int code = 0;
    std::string message;
};

// Returns the text of `errnum` as "<strerror text> (os error N)".
std::string system_error_text(int errnum);

// Builds an OsError from `errnum`.
OsError os_error(int errnum);

}  // namespace platform
