// The 3000-byte rings: order kept across the wrap, the full ring drops.
#include <gtest/gtest.h>

#include "serial/rings.h"

namespace {

using namespace serial;

// Fills a 3000-byte ring to its limit and checks that bytes come out in order across the wrap and
// that a full ring refuses more. A second test holds block puts against single puts, expecting the
// same storage, position and count. Both first run filler through the ring to choose where the
// real data starts.
TEST(SerialRings, WrapsAroundAndDropsWhenFull) {
    SerialRing ring;
    ring_reset(ring);
    // Positions count from 1, so this filler leaves both at 2991: the next ten bytes take slots
    // 2991 to 3000 and the eleventh goes to slot 1.
    for (int i = 0; i < 2990; ++i) ring_put(ring, 0);
    for (int i = 0; i < 2990; ++i) ring_take(ring);
    for (int i = 0; i < 3000; ++i) EXPECT_TRUE(ring_put(ring, static_cast<uint8_t>(i % 251)));
    EXPECT_FALSE(ring_put(ring, 7));
    EXPECT_EQ(ring.count, 3000);
    uint8_t first[20];
    ASSERT_EQ(ring_peek(ring, first, 20), 20u);  // across the wrap at 3000
    for (int i = 0; i < 20; ++i) EXPECT_EQ(first[i], i % 251);
    ring_discard(ring, 15);
    EXPECT_EQ(ring_take(ring), 15);
    for (int i = 16; i < 3000; ++i) ASSERT_EQ(ring_take(ring), i % 251) << i;
    EXPECT_EQ(ring.count, 0);
    ring_reset(ring);
    EXPECT_EQ(ring.read_pos, 1);
    EXPECT_EQ(ring.write_pos, 1);
}

TEST(SerialRings, BlockPutMatchesBytePutAcrossTheWrap) {
    uint8_t bytes[3100];
    for (int i = 0; i < 3100; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    for (int start : {0, 1, 1500, 2999}) {
        SerialRing block, single;
        ring_reset(block);
        ring_reset(single);
        for (int i = 0; i < start; ++i) {
            ring_put(block, 0), ring_take(block);
            ring_put(single, 0), ring_take(single);
        }
        ASSERT_EQ(ring_put_all(block, bytes, 2000), 2000u);
        for (int i = 0; i < 2000; ++i) ring_put(single, bytes[i]);
        EXPECT_EQ(ring_put_all(block, bytes + 2000, 1100), 1000u) << start;  // only 1000 fit
        for (int i = 2000; i < 3100; ++i) ring_put(single, bytes[i]);
        // Both rings are full by now, so every slot compared holds a byte put by this round.
        EXPECT_EQ(block.data, single.data) << start;
        EXPECT_EQ(block.write_pos, single.write_pos) << start;
        EXPECT_EQ(block.count, 3000) << start;
        uint8_t out[3000];
        ASSERT_EQ(ring_peek(block, out, 3000), 3000u);
        for (int i = 0; i < 3000; ++i) ASSERT_EQ(out[i], bytes[i]) << start << " " << i;
    }
}

}  // namespace
