#pragma once

// Every allocation through operator new counted, so that a benchmark can
// report the peak of heap memory a piece of work takes. Include it in one
// source file of a benchmark program: it replaces the global operators.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace heap_peak_detail {

inline std::atomic<std::size_t> in_use{0};
inline std::atomic<std::size_t> peak{0};

inline void* allocate(std::size_t size)
{
    // The size travels in front of the block, where `release` finds it.
    void* block = std::malloc(size + sizeof(std::max_align_t));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(block) = size;
    const std::size_t now = in_use.fetch_add(size) + size;
    std::size_t seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char*>(block) + sizeof(std::max_align_t);
}

inline void release(void* pointer)
{
    if (pointer == nullptr) {
        return;
    }
    void* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
    in_use.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

}  // namespace heap_peak_detail

void* operator new(std::size_t size) { return heap_peak_detail::allocate(size); }
void* operator new[](std::size_t size) { return heap_peak_detail::allocate(size); }
void operator delete(void* pointer) noexcept { heap_peak_detail::release(pointer); }
void operator delete[](void* pointer) noexcept { heap_peak_detail::release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { heap_peak_detail::release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { heap_peak_detail::release(pointer); }

// The peak of heap memory above what was in use when `work` started, in
// MiB, while it ran.
template <class Work>
double heap_peak_mib(Work work)
{
    const std::size_t start = heap_peak_detail::in_use.load();
    heap_peak_detail::peak.store(start);
    work();
    return static_cast<double>(heap_peak_detail::peak.load() - start) / (1024.0 * 1024.0);
}
