#pragma once

#include "media/media_packet.h"

#include <base/result.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace chat {

// The wire form of a media packet, all integers little-endian:
//   kind u8 | seq u64 | timestamp ms u64 | id length u16 | id | payload length u32 | payload
inline constexpr size_t kMediaHeaderBytes = 23;
// Frames on a stream: a u32 length, then that many bytes. The largest valid
// packet is 23 + 256 + 2 MiB bytes; a longer frame ends the stream.
inline constexpr uint32_t kMaxMediaFrameBytes = kMediaHeaderBytes + kMaxMediaIdBytes + kMaxMediaPayloadBytes;

// Nothing when the packet is not valid (is_valid_media_packet).
std::optional<std::vector<uint8_t>> encode_media_packet(const MediaPacket& packet);
// The same bytes behind the frame's 4-byte length.
std::optional<std::vector<uint8_t>> encode_media_frame(const MediaPacket& packet);
// Refuses anything but exactly one valid packet.
kavu::Result<MediaPacket> decode_media_packet(std::span<const uint8_t> bytes);

// True for well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_utf8(std::string_view text);

// Cuts a stream into frames as its bytes arrive in pieces of any size.
class MediaFrameReader {
public:
    // Hands each complete frame to on_frame. An error ("media frame too
    // large: " and the length) ends the stream; later calls repeat it.
    template <typename OnFrame>
    std::optional<std::string> feed(std::span<const uint8_t> bytes, OnFrame&& on_frame);
    // Bytes held for an unfinished frame.
    size_t buffered() const { return m_partial.size(); }

private:
    std::optional<std::string> take_length();

    std::vector<uint8_t> m_partial;
    std::optional<uint32_t> m_need; // the current frame's length once its prefix is read
    std::optional<std::string> m_error;
};

template <typename OnFrame>
std::optional<std::string> MediaFrameReader::feed(std::span<const uint8_t> bytes, OnFrame&& on_frame) {
    while (!m_error) {
        if (!m_need) {
            size_t take = std::min(bytes.size(), 4 - m_partial.size());
            m_partial.insert(m_partial.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (m_partial.size() < 4)
                return std::nullopt;
            if (auto error = take_length())
                return error;
        }
        // A whole frame still in the input is handed over without copying.
        if (m_partial.empty() && bytes.size() >= *m_need) {
            on_frame(bytes.first(*m_need));
            bytes = bytes.subspan(*m_need);
            m_need.reset();
            continue;
        }
        size_t take = std::min(bytes.size(), *m_need - m_partial.size());
        m_partial.insert(m_partial.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        if (m_partial.size() < *m_need)
            return std::nullopt;
        on_frame(std::span<const uint8_t>(m_partial));
        m_partial.clear();
        m_need.reset();
    }
    return m_error;
}

} // namespace chat
