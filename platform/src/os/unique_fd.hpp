#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "os/error.hpp"

namespace platform {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership and returns the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (if any) and takes `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Writes all of `bytes` to `fd`, repeating partial and interrupted writes.
// Fails with the OS error of the write that failed.
std::expected<void, OsError> write_all(int fd, std::string_view bytes);

}  // namespace platform
