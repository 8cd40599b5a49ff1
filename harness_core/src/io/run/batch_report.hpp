#pragma once

#include <cstdint>

namespace tavrin_core::io::run {

// How a batch of prompts was run: one wave, or a warm-up whose session the
// other prompts fork to reuse its prompt cache.
enum class BatchStrategy { speed, min_tokens };

// One harness fanned out over several prompts.
struct BatchReport {
    BatchStrategy strategy = BatchStrategy::speed;
    std::uint64_t prompt_count = 0;
    bool forked = false;  // the prompts after the warm-up forked its session

    bool operator==(const BatchReport&) const = default;
};

}  // namespace tavrin_core::io::run
