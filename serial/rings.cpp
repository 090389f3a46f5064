// The rings of the caller's line.
#include "serial/rings.h"

#include <algorithm>
#include <cstring>

namespace serial {

// Bytes queue in circular storage: storing moves write_pos, taking or discarding moves read_pos.
// The two positions are equal both when the ring is empty and when it is full, so count alone
// tells these apart. Peeking and then discarding lets a reader remove only the bytes it could use.
SerialRing rx_ring;
SerialRing tx_ring;

namespace {

uint16_t next_pos(uint16_t pos) { return pos == kRingSize ? uint16_t{1} : static_cast<uint16_t>(pos + 1); }

}  // namespace

// The old bytes stay in data; a zero count puts them out of reach.
void ring_reset(SerialRing& ring) {
    ring.write_pos = 1;
    ring.read_pos = 1;
    ring.count = 0;
}

bool ring_put(SerialRing& ring, uint8_t byte) {
    if (ring.count >= kRingSize) return false;
    ring.data[ring.write_pos - 1] = byte;
    ring.write_pos = next_pos(ring.write_pos);
    ++ring.count;
    return true;
}

std::size_t ring_put_all(SerialRing& ring, const uint8_t* bytes, std::size_t n) {
    n = std::min<std::size_t>(n, kRingSize - ring.count);
    // At most two runs: up to the end of the storage, then from its start.
    const std::size_t at = ring.write_pos - 1u;
    const std::size_t first = std::min<std::size_t>(n, kRingSize - at);
    std::memcpy(ring.data.data() + at, bytes, first);
    std::size_t end = at + n;
    if (n > first) {
        std::memcpy(ring.data.data(), bytes + first, n - first);
        end -= kRingSize;
    }
    // From write_pos 2999, five bytes give end 3003, less 3000 is 3, so write_pos becomes 4; an
    // end of exactly 3000 wraps to 1.
    ring.write_pos = static_cast<uint16_t>(end == kRingSize ? 1 : end + 1);
    ring.count = static_cast<uint16_t>(ring.count + n);
    return n;
}

uint8_t ring_take(SerialRing& ring) {
    uint8_t byte = ring.data[ring.read_pos - 1];
    ring.read_pos = next_pos(ring.read_pos);
    // On an empty ring this would wrap count to 65535.
    --ring.count;
    return byte;
}

std::size_t ring_peek(const SerialRing& ring, uint8_t* out, std::size_t max) {
    std::size_t n = std::min<std::size_t>(max, ring.count);
    std::size_t first = std::min<std::size_t>(n, kRingSize - (ring.read_pos - 1));
    std::copy_n(ring.data.begin() + (ring.read_pos - 1), first, out);
    // Copies nothing when the first run held all n bytes.
    std::copy_n(ring.data.begin(), n - first, out + first);
    return n;
}

void ring_discard(SerialRing& ring, std::size_t n) {
    n = std::min<std::size_t>(n, ring.count);
    ring.read_pos = static_cast<uint16_t>((ring.read_pos - 1 + n) % kRingSize + 1);
    ring.count = static_cast<uint16_t>(ring.count - n);
}

}  // namespace serial
