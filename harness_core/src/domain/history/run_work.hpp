#pragma once

#include <string_view>

namespace tavrin_core::domain::history {

// Whether a failed run did any work before it failed.
enum class RunWork { done, none };

// "done" or "none".
constexpr std::string_view word(RunWork value) {
    return value == RunWork::done ? "done" : "none";
}

}  // namespace tavrin_core::domain::history
