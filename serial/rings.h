// The two 3000-byte rings of the caller's line: received bytes and bytes to send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace serial {

constexpr uint16_t kRingSize = 3000;

// Positions run 1 to 3000; after 3000 comes 1.
struct SerialRing {
    std::array<uint8_t, kRingSize> data{};
    uint16_t write_pos = 1;
    uint16_t read_pos = 1;
    uint16_t count = 0;
};

extern SerialRing rx_ring;  // received bytes, both back ends (serial/ only)
extern SerialRing tx_ring;  // bytes to send, UART back end only (serial/ only)

void ring_reset(SerialRing& ring);

// Stores the byte; false (and the byte dropped) when the ring is full.
bool ring_put(SerialRing& ring, uint8_t byte);

// Stores as many of the bytes as fit, oldest first; returns how many.
std::size_t ring_put_all(SerialRing& ring, const uint8_t* bytes, std::size_t n);

// Stores all n bytes when they fit before the end of the storage, as most
// texts do; false, and nothing stored, when they do not.
inline bool ring_put_run(SerialRing& ring, const uint8_t* bytes, std::size_t n) {
    const std::size_t at = ring.write_pos - 1u;
    if (at + n >= kRingSize || ring.count + n > kRingSize) return false;
    std::memcpy(ring.data.data() + at, bytes, n);
    ring.write_pos = static_cast<uint16_t>(at + n + 1);
    ring.count = static_cast<uint16_t>(ring.count + n);
    return true;
}

// The next byte; the ring must not be empty.
uint8_t ring_take(SerialRing& ring);

// Copies up to max of the oldest bytes without taking them.
std::size_t ring_peek(const SerialRing& ring, uint8_t* out, std::size_t max);

// Takes n bytes (at most count) without looking at them.
void ring_discard(SerialRing& ring, std::size_t n);

}  // namespace serial
