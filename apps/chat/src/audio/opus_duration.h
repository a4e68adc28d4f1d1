#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace chat::audio {

// The length of the sound in one Opus packet, in microseconds, read from its
// table-of-contents byte (and the frame count byte of a code 3 packet), so
// that a sender's timeline advances by what each packet really holds.
// Nothing for a packet too short to say or longer than Opus allows (120 ms).
inline std::optional<uint32_t> opus_packet_duration_us(std::span<const uint8_t> packet) {
    if (packet.empty())
        return std::nullopt;
    uint8_t toc = packet[0];
    uint32_t config = toc >> 3;
    uint32_t frame_us = 0;
    if (config < 12) {
        // SILK: 10, 20, 40 or 60 ms.
        static constexpr uint32_t kSilk[4] = {10'000, 20'000, 40'000, 60'000};
        frame_us = kSilk[config % 4];
    } else if (config < 16) {
        // Hybrid: 10 or 20 ms.
        frame_us = config % 2 ? 20'000 : 10'000;
    } else {
        // CELT: 2.5, 5, 10 or 20 ms.
        static constexpr uint32_t kCelt[4] = {2'500, 5'000, 10'000, 20'000};
        frame_us = kCelt[config % 4];
    }
    uint32_t frames = 1;
    switch (toc & 3) {
    case 0:
        frames = 1;
        break;
    case 1:
    case 2:
        frames = 2;
        break;
    default:
        if (packet.size() < 2)
            return std::nullopt;
        frames = packet[1] & 0x3F;
        break;
    }
    uint32_t total = frames * frame_us;
    if (frames == 0 || total > 120'000)
        return std::nullopt;
    return total;
}

} // namespace chat::audio
