/*
 * Checks the media wire format byte by byte, the encoder's and decoder's limits, and that
 * MediaFrameReader yields the same frames however the stream is split and stops for good at an
 * oversized length.
 */
#include "media/media_codec.h"

#include <gtest/gtest.h>

namespace chat {
namespace {

// seq uses eight distinct bytes so the byte order shows in the output, and the timestamp carries
// nanoseconds below a millisecond that the wire drops.
MediaPacket packet(std::string id = "u_me", size_t payload = 3) {
    return {.kind = MediaKind::Camera,
            .seq = 0x0102030405060708,
            .timestamp = {.seconds = 12, .nanoseconds = 345'678'901},
            .id = std::move(id),
            .payload = std::vector<uint8_t>(payload, 0xab)};
}

TEST(MediaCodec, LayoutIsLittleEndianWithA23ByteHeader) {
    std::vector<uint8_t> bytes = encode_media_packet(packet("ab", 2)).value();
    // Kind 1, seq low byte first, 12345 ms as 0x39 0x30, id length 2, "ab", payload length 2, then
    // two 0xab: 27 bytes.
    const std::vector<uint8_t> expected = {1, 8, 7, 6, 5, 4,   3,   2, 1, 0x39, 0x30, 0,    0,   0,
                                           0, 0, 0, 2, 0, 'a', 'b', 2, 0, 0,    0,    0xab, 0xab};
    EXPECT_EQ(bytes, expected);
    MediaPacket back = decode_media_packet(bytes).value();
    EXPECT_EQ(back.timestamp, (MediaTime{.seconds = 12, .nanoseconds = 345'000'000}));
    EXPECT_EQ(back.seq, 0x0102030405060708u);
    EXPECT_EQ(back.id, "ab");

    std::vector<uint8_t> frame = encode_media_frame(packet("ab", 2)).value();
    EXPECT_EQ(frame.size(), 4 + bytes.size());
    // The frame length 27 fits in the prefix's first byte.
    EXPECT_EQ(frame[0], bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), frame.begin() + 4));
}

TEST(MediaCodec, EncoderRefusesInvalidPackets) {
    // Ids of 256 bytes and payloads of exactly kMaxMediaPayloadBytes pass; one more byte of
    // either, or an empty id, is refused.
    EXPECT_TRUE(encode_media_packet(packet(std::string(256, 'x'))));
    EXPECT_TRUE(encode_media_packet(packet("u", kMaxMediaPayloadBytes)));
    EXPECT_FALSE(encode_media_packet(packet(std::string(257, 'x'))));
    EXPECT_FALSE(encode_media_packet(packet("")));
    EXPECT_FALSE(encode_media_frame(packet("u", kMaxMediaPayloadBytes + 1)));
}

TEST(MediaCodec, DecoderRefusalRules) {
    const std::vector<uint8_t> good = encode_media_packet(packet()).value();
    auto with = [&](auto change) {
        std::vector<uint8_t> b = good;
        change(b);
        return b;
    };
    auto id_bytes = [&](std::string id) {
        // A packet whose id field holds these bytes, lengths consistent.
        std::vector<uint8_t> b(good.begin(), good.begin() + 17);
        b.push_back(static_cast<uint8_t>(id.size()));
        b.push_back(static_cast<uint8_t>(id.size() >> 8));
        b.insert(b.end(), id.begin(), id.end());
        b.insert(b.end(), {0, 0, 0, 0});
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // Each case breaks one rule: "header only" claims a 4-byte id it lacks, and the last sets the
    // third payload length byte (offset 25, after the id "u_me") so the length becomes 0x200003,
    // over 2 MiB.
    const Case refused[] = {
        {"one trailing byte", with([](auto& b) { b.push_back(0); })},
        {"one byte short", with([](auto& b) { b.pop_back(); })},
        {"empty", {}},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 23)},
        {"kind 3", with([](auto& b) { b[0] = 3; })},
        {"kind 255", with([](auto& b) { b[0] = 255; })},
        {"id length 0", id_bytes("")},
        {"id length 257", id_bytes(std::string(257, 'a'))},
        {"id not UTF-8", id_bytes("u_\xff")},
        {"id with a surrogate", id_bytes("\xed\xa0\x80")},
        {"id with an overlong form", id_bytes("\xc0\xaf")},
        {"payload length over 2 MiB", with([](auto& b) { b[19 + 4 + 2] = 0x20; })},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(decode_media_packet(c.bytes)) << c.name;
    EXPECT_TRUE(decode_media_packet(id_bytes(std::string(256, 'a'))));
    // Multi-byte characters, a four-byte one included, are accepted.
    EXPECT_TRUE(decode_media_packet(id_bytes("Zoë 🎧")));
}

TEST(MediaFrameReader, FramesSurviveAnySplitAndOversizeEndsTheStream) {
    std::vector<uint8_t> stream;
    // With id "u_a" the frames are 26, 31 and 1226 bytes; the zero-length frame checks that an
    // empty frame is still delivered.
    for (size_t n : {0u, 5u, 1200u}) {
        auto frame = encode_media_frame(packet("u_a", n)).value();
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    stream.insert(stream.end(), {0, 0, 0, 0}); // an empty frame
    // Piece 1 splits every length prefix, 3 and 7 split prefixes and bodies at shifting offsets,
    // and 4096 feeds the whole stream at once, where frames are handed over without copying.
    for (size_t piece : {1u, 3u, 7u, 4096u}) {
        MediaFrameReader reader;
        std::vector<size_t> sizes;
        for (size_t at = 0; at < stream.size(); at += piece) {
            auto part = std::span<const uint8_t>(stream).subspan(at, std::min(piece, stream.size() - at));
            EXPECT_FALSE(reader.feed(part, [&](std::span<const uint8_t> f) { sizes.push_back(f.size()); }));
        }
        EXPECT_EQ(sizes, (std::vector<size_t>{26, 31, 1226, 0})) << piece;
        EXPECT_EQ(reader.buffered(), 0u);
    }

    struct Case {
        uint32_t length;
        std::optional<std::string> error;
    };
    // 2097431 is kMaxMediaFrameBytes and only waits for its body; one byte more, and the largest
    // u32, end the stream.
    for (const Case& c : {Case{2'097'431, std::nullopt}, Case{2'097'432, "media frame too large: 2097432"},
                          Case{0xffffffff, "media frame too large: 4294967295"}}) {
        MediaFrameReader reader;
        std::vector<uint8_t> prefix = {static_cast<uint8_t>(c.length), static_cast<uint8_t>(c.length >> 8),
                                       static_cast<uint8_t>(c.length >> 16),
                                       static_cast<uint8_t>(c.length >> 24)};
        EXPECT_EQ(reader.feed(prefix, [](auto) {}), c.error) << c.length;
        if (c.error) {
            // A second feed repeats the stored error and must not deliver a frame.
            EXPECT_EQ(reader.feed(prefix, [](auto) { FAIL(); }), c.error);
        }
    }
}

} // namespace
} // namespace chat
