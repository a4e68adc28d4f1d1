/*
 * Serialises media packets into the little-endian layout described in the header, parses them
 * back, and checks packet ids for UTF-8. encode_into appends to a buffer that may already hold
 * bytes, so encode_media_frame can reserve a 4-byte length slot first and fill it afterwards.
 * Decoding checks each length against the input before reading at offsets derived from it.
 * MediaFrameReader::take_length turns a finished 4-byte prefix into the body size that feed() then
 * waits for.
 */
#include "media/media_codec.h"

#include <cstring>

namespace chat {

namespace {

template <typename T> void put(std::vector<uint8_t>& out, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// No bounds check: the caller must already know that bytes holds at + sizeof(T) bytes.
template <typename T> T get(std::span<const uint8_t> bytes, size_t at) {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(bytes[at + i]) << (8 * i);
    return value;
}

bool encode_into(const MediaPacket& packet, std::vector<uint8_t>& out) {
    // Only whole milliseconds go on the wire, so 12 s and 345678901 ns is written as 12345 ms and
    // decodes as 345000000 ns.
    std::optional<uint64_t> ms = packet.timestamp.millis();
    if (!is_valid_media_packet(packet) || !ms)
        return false;
    out.reserve(out.size() + kMediaHeaderBytes + packet.id.size() + packet.payload.size());
    out.push_back(static_cast<uint8_t>(packet.kind));
    put<uint64_t>(out, packet.seq);
    put<uint64_t>(out, *ms);
    put<uint16_t>(out, static_cast<uint16_t>(packet.id.size()));
    out.insert(out.end(), packet.id.begin(), packet.id.end());
    put<uint32_t>(out, static_cast<uint32_t>(packet.payload.size()));
    out.insert(out.end(), packet.payload.begin(), packet.payload.end());
    return true;
}

} // namespace

bool is_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        // The lead byte fixes the sequence length and supplies its top bits; a continuation byte
        // (10xxxxxx) or 0xf8 and above in the lead position falls to the last branch and fails.
        if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = cp << 6 | (s[i + k] & 0x3f);
        }
        // kMin, indexed by length, refuses overlong forms: 0xc0 0xaf builds 0x2f, below the 0x80 a
        // two-byte form needs. The range check refuses surrogates: 0xed 0xa0 0x80 builds 0xd800.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

std::optional<std::vector<uint8_t>> encode_media_packet(const MediaPacket& packet) {
    std::vector<uint8_t> out;
    if (!encode_into(packet, out))
        return std::nullopt;
    return out;
}

std::optional<std::vector<uint8_t>> encode_media_frame(const MediaPacket& packet) {
    // Four placeholder bytes for the length, which is known only after encoding; a 27-byte packet
    // gets 27, 0, 0, 0.
    std::vector<uint8_t> out(4);
    if (!encode_into(packet, out))
        return std::nullopt;
    uint32_t length = static_cast<uint32_t>(out.size() - 4);
    for (size_t i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(length >> (8 * i));
    return out;
}

kavu::Result<MediaPacket> decode_media_packet(std::span<const uint8_t> bytes) {
    // Having the 23 header bytes makes reading the id length at offset 17 safe; the second size
    // check below does the same for the payload length at 19 + id_length.
    if (bytes.size() < kMediaHeaderBytes)
        return kavu::make_error("media packet too short");
    auto kind = media_kind_from_byte(bytes[0]);
    if (!kind)
        return kavu::make_error("media packet kind " + std::to_string(bytes[0]) + " unknown");
    size_t id_length = get<uint16_t>(bytes, 17);
    if (id_length == 0 || id_length > kMaxMediaIdBytes)
        return kavu::make_error("media packet id length " + std::to_string(id_length) + " out of range");
    if (bytes.size() < kMediaHeaderBytes + id_length)
        return kavu::make_error("media packet too short");
    size_t payload_length = get<uint32_t>(bytes, 19 + id_length);
    if (payload_length > kMaxMediaPayloadBytes)
        return kavu::make_error("media packet payload of " + std::to_string(payload_length) +
                                " bytes too large");
    // Exact equality also refuses trailing bytes, so one buffer holds exactly one packet.
    if (bytes.size() != kMediaHeaderBytes + id_length + payload_length)
        return kavu::make_error("media packet length does not match its fields");
    MediaPacket packet;
    packet.kind = *kind;
    packet.seq = get<uint64_t>(bytes, 1);
    packet.timestamp = MediaTime::from_millis(get<uint64_t>(bytes, 9));
    packet.id.assign(reinterpret_cast<const char*>(bytes.data() + 19), id_length);
    if (!is_utf8(packet.id))
        return kavu::make_error("media packet id is not UTF-8");
    auto payload = bytes.subspan(kMediaHeaderBytes + id_length);
    packet.payload.assign(payload.begin(), payload.end());
    if (!is_valid_media_packet(packet))
        return kavu::make_error("media packet invalid");
    return packet;
}

std::optional<std::string> MediaFrameReader::take_length() {
    // feed() calls this only once m_partial holds exactly the 4 prefix bytes; clearing it lets the
    // same buffer collect the frame body.
    uint32_t length = get<uint32_t>(m_partial, 0);
    m_partial.clear();
    // The error is kept in m_error, so feed's loop stops and every later call returns it again;
    // 2097431 bytes passes, 2097432 does not.
    if (length > kMaxMediaFrameBytes) {
        m_error = "media frame too large: " + std::to_string(length);
        return m_error;
    }
    m_need = length;
    return std::nullopt;
}

} // namespace chat
