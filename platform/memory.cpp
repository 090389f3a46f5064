/*
 * Hands out zeroed blocks and keeps a running total of their requested sizes. The size stored
 * ahead of a block lets memory_free subtract what memory_alloc added, so a block must go back
 * through memory_free, not free.
 */
#include "platform/memory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace platform {

namespace {

// Each block carries its size in front, so that freeing it can be counted.
// 16 bytes keep the block itself aligned for any use.
constexpr std::size_t kHeader = 16;

struct MemoryState {
    std::size_t limit = 0;
    std::size_t in_use = 0;
};

MemoryState state;

std::size_t physical_free() {
    long pages = ::sysconf(_SC_AVPHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGESIZE);
    constexpr std::size_t kMax = INT32_MAX;
    if (pages <= 0 || page_size <= 0) return kMax;
    auto bytes = static_cast<unsigned long long>(pages) * static_cast<unsigned long long>(page_size);
    return bytes > kMax ? kMax : static_cast<std::size_t>(bytes);
}

}  // namespace

void* memory_alloc(std::size_t bytes) {
    // Testing bytes first keeps the subtraction from wrapping: with a limit of 100 and 60 in use,
    // 40 passes and 41 is refused.
    if (state.limit != 0 && (bytes > state.limit || state.in_use > state.limit - bytes)) return nullptr;
    void* raw = std::calloc(1, kHeader + bytes);
    if (raw == nullptr) return nullptr;
    *static_cast<std::size_t*>(raw) = bytes;
    state.in_use += bytes;
    return static_cast<unsigned char*>(raw) + kHeader;
}

void memory_free(void* block) {
    if (block == nullptr) return;
    void* raw = static_cast<unsigned char*>(block) - kHeader;
    state.in_use -= *static_cast<std::size_t*>(raw);
    std::free(raw);
}

std::size_t largest_free_block() {
    // The limit can be set below what is already held, where the bare difference would wrap to a
    // huge size.
    if (state.limit != 0) return state.in_use >= state.limit ? 0 : state.limit - state.in_use;
    return physical_free();
}

std::size_t memory_in_use() { return state.in_use; }

void set_memory_limit(std::size_t limit) { state.limit = limit; }

}  // namespace platform
