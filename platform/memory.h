// Memory blocks handed out the DOS way (dos_getmem): zero-filled, counted,
// and refusable in tests through a limit.
#pragma once

#include <cstddef>

namespace platform {

// A zero-filled block of at least bytes bytes, or nullptr when refused.
void* memory_alloc(std::size_t bytes);

// Give a block back; nullptr does nothing.
void memory_free(void* block);

// Bytes that the next memory_alloc can have: under a limit, what is left of
// it; otherwise the free physical memory (at most 2^31 - 1).
std::size_t largest_free_block();

// Bytes held in blocks now.
std::size_t memory_in_use();

// Tests: allow at most limit bytes in blocks at a time (0: no limit).
void set_memory_limit(std::size_t limit);

}  // namespace platform
