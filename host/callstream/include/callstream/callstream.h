#pragma once

#include <base/result.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kavu::callstream {

// A decoded picture: width × height pixels of RGBA, 8 bits a channel, rows
// without padding.
struct VideoFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;
};

// The largest picture either side handles.
inline constexpr uint32_t kMaxDimension = 4096;

// Why a frame could not be sent; `text` is for people.
struct FrameError {
    enum class Kind : uint8_t { WrongSize, Encoder, TooLarge };
    Kind kind = Kind::Encoder;
    std::string text;

    const std::string& display() const { return text; }
    bool operator==(const FrameError&) const = default;
};

// H.264 (OpenH264) for camera pictures: RGBA in, an Annex B access unit out.
// A keyframe comes at least once a second, so a receiver that joins late
// or lost a packet shows pictures again within a second.
class H264Encoder {
public:
    enum class Content : uint8_t { Camera, Screen };

    // Fails for sizes that are zero, odd or above kMaxDimension, a rate of
    // zero, or an encoder that cannot be created.
    static Result<std::unique_ptr<H264Encoder>> create(uint32_t width, uint32_t height, uint32_t fps,
                                                       Content content = Content::Camera);
    ~H264Encoder();
    H264Encoder(const H264Encoder&) = delete;
    H264Encoder& operator=(const H264Encoder&) = delete;

    // Encodes one picture of width × height × 4 bytes. Empty when the
    // encoder skipped the picture to keep its rate.
    Result<std::vector<uint8_t>, FrameError> encode(std::span<const uint8_t> rgba);
    // Makes the next picture a keyframe.
    void force_keyframe();
    // Whether the last encoded picture was a keyframe.
    bool last_was_keyframe() const { return m_last_keyframe; }
    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }

    struct Impl;

private:
    H264Encoder() = default;
    std::unique_ptr<Impl> m_impl;
    uint32_t m_width = 0, m_height = 0;
    bool m_last_keyframe = false;
    std::vector<uint8_t> m_yuv;
};

// The matching decoder. Any bytes may be pushed: what is not a decodable
// picture gives nothing.
class H264Decoder {
public:
    H264Decoder();
    ~H264Decoder();
    H264Decoder(H264Decoder&&) noexcept;
    H264Decoder& operator=(H264Decoder&&) noexcept;

    std::optional<VideoFrame> decode(std::span<const uint8_t> bytes);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Chunks of a screen stream, each under the 2 MiB media payload limit.
inline constexpr size_t kMaxChunkBytes = 1u << 20;

// A screen stream's sending side: paces pictures to its frame rate,
// encodes them and cuts each into chunks of at most kMaxChunkBytes (plus a
// small header). One chunk leaves per offer; a picture whose chunks are
// still leaving makes later offers send those chunks instead. A keyframe
// every second lets a late or lossy receiver recover.
class VideoStreamSender {
public:
    using Instant = std::chrono::steady_clock::time_point;

    // Sizes above 4096 or a chunk size outside 1 to kMaxChunkBytes fail.
    static Result<std::unique_ptr<VideoStreamSender>> create(uint32_t width, uint32_t height, uint32_t fps,
                                                             size_t chunk_bytes = kMaxChunkBytes);
    ~VideoStreamSender();

    // A chunk to send, nothing to send now, or why the picture cannot be
    // sent.
    Result<std::optional<std::vector<uint8_t>>, FrameError> offer_frame(std::span<const uint8_t> rgba,
                                                                        Instant now);
    uint64_t frames_sent() const { return m_frame_number; }

private:
    VideoStreamSender() = default;
    std::unique_ptr<H264Encoder> m_encoder;
    uint32_t m_width = 0, m_height = 0;
    size_t m_chunk_bytes = kMaxChunkBytes;
    std::chrono::nanoseconds m_interval{};
    std::optional<Instant> m_last_frame;
    uint64_t m_frame_number = 0;
    std::vector<std::vector<uint8_t>> m_pending; // chunks still to leave, in reverse order
};

// A screen stream's receiving side: puts chunks back together and decodes
// complete pictures. After a gap (a lost chunk, a late start) it waits for
// the next keyframe. Hostile input gives no frames and never grows memory
// beyond one picture in assembly.
class VideoStreamReceiver {
public:
    VideoStreamReceiver();
    ~VideoStreamReceiver();
    VideoStreamReceiver(VideoStreamReceiver&&) noexcept;
    VideoStreamReceiver& operator=(VideoStreamReceiver&&) noexcept;

    // The pictures this chunk completed, oldest first (often none).
    std::vector<VideoFrame> push(std::span<const uint8_t> chunk);
    uint64_t frames_lost() const { return m_lost; }

private:
    struct Assembly;
    H264Decoder m_decoder;
    std::unique_ptr<Assembly> m_assembly;
    std::optional<uint64_t> m_last_complete;
    bool m_need_keyframe = true;
    uint64_t m_lost = 0;
};

} // namespace kavu::callstream
