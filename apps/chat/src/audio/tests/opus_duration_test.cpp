/*
 * Checks opus_packet_duration_us against a table of packets, each naming the configuration and
 * frame code it exercises, including the cases that must yield nothing: an empty packet, a code 3
 * packet cut before its count byte, a zero count, and a total over 120 ms.
 */
#include "audio/opus_duration.h"

#include <gtest/gtest.h>

#include <vector>

namespace chat::audio {
namespace {

// In the last case the first byte selects 20 ms CELT frames with code 3, and the count byte 0x07
// asks for seven of them. That is 140 ms, past the 120 ms bound, so the result is nothing.
TEST(OpusDuration, ReadFromTheTableOfContents) {
    struct Case {
        const char* what;
        std::vector<uint8_t> packet;
        std::optional<uint32_t> us;
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"SILK 10 ms, one frame", {0x00, 0x11}, 10'000},
        {"SILK 60 ms, one frame", {0x18}, 60'000},
        {"SILK 60 ms, two frames: 120 ms", {0x19}, 120'000},
        {"hybrid 10 ms", {0x60}, 10'000},
        {"hybrid 20 ms", {0x68}, 20'000},
        {"CELT 2.5 ms", {0x80}, 2'500},
        {"CELT 10 ms", {0xF0}, 10'000},
        {"CELT 20 ms, as the capture sends", {0xF8}, 20'000},
        {"CELT 20 ms, two frames", {0xFA}, 40'000},
        {"CELT 2.5 ms, code 3 with 48 frames", {0x83, 0x30}, 120'000},
        {"code 3 without its count byte", {0xFB}, std::nullopt},
        {"code 3 with no frames", {0xFB, 0x00}, std::nullopt},
        {"code 3 beyond 120 ms", {0xFB, 0x07}, std::nullopt},
    };
    // Each case's own text is streamed into a failed expectation, so the message names the failing
    // row.
    for (const Case& c : cases)
        EXPECT_EQ(opus_packet_duration_us(c.packet), c.us) << c.what;
}

} // namespace
} // namespace chat::audio
