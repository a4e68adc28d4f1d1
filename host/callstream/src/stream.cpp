// The screen stream's chunk format, little-endian:
//   0  "KS"            magic
//   2  1               version
//   3  flags           bit 0: the picture is a keyframe
//   4  u64             picture number, counting from 0
//   12 u16 / u16       chunk index / chunk count
//   16 u32             the encoded picture's size in bytes
//   20 u16 / u16       width / height
//   24 u32             where the chunk's bytes start in the picture
//   28 bytes           the chunk's share of the picture
#include "callstream/callstream.h"

#include <map>

namespace kavu::callstream {

namespace {

constexpr size_t kHeaderBytes = 28;
constexpr uint8_t kVersion = 1;
// Parse reads only bit 0 of the flags byte and ignores the other bits.
constexpr uint8_t kKeyframeFlag = 1;
// A picture is at most 16 MiB, in at most 4096 chunks.
constexpr size_t kMaxPictureBytes = 16u << 20;
// A limit of 4096 also fits the u16 index and count fields.
constexpr size_t kMaxChunks = 4096;

// Writes value little-endian, lowest byte first, into bytes that already exist in out, without
// growing the vector.
template <typename T> void put(std::vector<uint8_t>& out, size_t at, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

// Reads sizeof(T) bytes little-endian, so the caller must ensure they lie inside in, as parse does
// with its 28-byte minimum.
template <typename T> T get(std::span<const uint8_t> in, size_t at) {
    uint64_t v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<uint64_t>(in[at + i]) << (8 * i);
    return static_cast<T>(v);
}

struct ChunkHeader {
    bool keyframe = false;
    uint64_t number = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint32_t total = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t offset = 0;
};

// The header of a well-formed chunk, or nothing.
std::optional<ChunkHeader> parse(std::span<const uint8_t> chunk) {
    // The version must match exactly, so a chunk of any other version is dropped rather than
    // guessed at.
    if (chunk.size() < kHeaderBytes || chunk[0] != 'K' || chunk[1] != 'S' || chunk[2] != kVersion)
        return std::nullopt;
    ChunkHeader h;
    h.keyframe = (chunk[3] & kKeyframeFlag) != 0;
    h.number = get<uint64_t>(chunk, 4);
    h.index = get<uint16_t>(chunk, 12);
    h.count = get<uint16_t>(chunk, 14);
    h.total = get<uint32_t>(chunk, 16);
    h.width = get<uint16_t>(chunk, 20);
    h.height = get<uint16_t>(chunk, 22);
    h.offset = get<uint32_t>(chunk, 24);
    // Cannot underflow, because chunks shorter than 28 bytes have already returned.
    size_t share = chunk.size() - kHeaderBytes;
    // These bounds let the receiver allocate total bytes and count flags straight from a received
    // header: at most 16 MiB and 4096 flags.
    if (h.count == 0 || h.count > kMaxChunks || h.index >= h.count || h.total == 0 ||
        h.total > kMaxPictureBytes)
        return std::nullopt;
    if (h.width == 0 || h.height == 0 || h.width > kMaxDimension || h.height > kMaxDimension)
        return std::nullopt;
    // The check offset + share ≤ total keeps the receiver's copy inside its buffer, and widening
    // offset first keeps the sum from wrapping; with total 10,000 and offset 8,192, a share of
    // 1,808 passes and 1,809 fails.
    if (share == 0 || share > kMaxChunkBytes || static_cast<size_t>(h.offset) + share > h.total)
        return std::nullopt;
    return h;
}

} // namespace

// ---- Sender ----

Result<std::unique_ptr<VideoStreamSender>> VideoStreamSender::create(uint32_t width, uint32_t height,
                                                                     uint32_t fps, size_t chunk_bytes) {
    // kMaxChunkBytes also caps the share that parse accepts, so the receiver takes any chunk size
    // allowed here.
    if (chunk_bytes == 0 || chunk_bytes > kMaxChunkBytes)
        return make_error("chunk size " + std::to_string(chunk_bytes) + " is not between 1 and " +
                          std::to_string(kMaxChunkBytes));
    auto encoder = H264Encoder::create(width, height, fps, H264Encoder::Content::Screen);
    if (!encoder)
        return encoder.error();
    std::unique_ptr<VideoStreamSender> sender(new VideoStreamSender());
    sender->m_encoder = encoder.release_value();
    sender->m_width = width;
    sender->m_height = height;
    sender->m_chunk_bytes = chunk_bytes;
    // Integer nanoseconds: at 30 frames a second this is 1,000,000,000 / 30 = 33,333,333.
    sender->m_interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    return sender;
}

VideoStreamSender::~VideoStreamSender() = default;

// Each call hands out at most one chunk: a queued chunk of the previous picture if there is one,
// otherwise, when the rate allows, the first chunk of a newly encoded picture. An empty optional
// means nothing to send this time. An error never advances the frame number.
Result<std::optional<std::vector<uint8_t>>, FrameError>
VideoStreamSender::offer_frame(std::span<const uint8_t> rgba, Instant now) {
    size_t expected = static_cast<size_t>(m_width) * m_height * 4;
    if (rgba.size() != expected)
        return FrameError{FrameError::Kind::WrongSize, "screen frame has " + std::to_string(rgba.size()) +
                                                           " bytes; a " + std::to_string(m_width) + "×" +
                                                           std::to_string(m_height) + " RGBA frame has " +
                                                           std::to_string(expected)};
    // Queued chunks go out before any new picture and ignore the rate limit; on these calls rgba
    // is only size-checked, and that picture is not encoded.
    if (!m_pending.empty()) {
        std::vector<uint8_t> chunk = std::move(m_pending.back());
        m_pending.pop_back();
        return std::optional<std::vector<uint8_t>>(std::move(chunk));
    }
    // Pictures come no faster than the frame rate; a little early is on time
    // (the caller's ticks jitter).
    if (m_last_frame && now - *m_last_frame < m_interval - std::chrono::milliseconds(3))
        return std::optional<std::vector<uint8_t>>();
    // A keyframe is forced for the first picture and after more than a second without an encode,
    // so a receiver gets a fresh starting point after a pause; between those the encoder's intra
    // period supplies keyframes.
    if (m_frame_number == 0 || !m_last_frame || now - *m_last_frame > std::chrono::seconds(1))
        m_encoder->force_keyframe();
    auto encoded = m_encoder->encode(rgba);
    if (!encoded)
        return encoded.error();
    // The time is recorded once encoding succeeds, even if the picture then turns out empty or too
    // large.
    m_last_frame = now;
    std::vector<uint8_t>& bytes = *encoded;
    if (bytes.empty())
        return std::optional<std::vector<uint8_t>>();
    // Ceiling division: 10,000 bytes at 4,096 a chunk gives 3 chunks of 4,096, 4,096 and 1,808.
    size_t count = (bytes.size() + m_chunk_bytes - 1) / m_chunk_bytes;
    // These are the limits parse enforces, checked before any chunk is built.
    if (bytes.size() > kMaxPictureBytes || count > kMaxChunks)
        return FrameError{FrameError::Kind::TooLarge, "an encoded screen frame of " +
                                                          std::to_string(bytes.size()) +
                                                          " bytes is too large to send"};
    uint8_t flags = m_encoder->last_was_keyframe() ? kKeyframeFlag : 0;
    std::vector<std::vector<uint8_t>> chunks;
    for (size_t i = 0; i < count; ++i) {
        size_t from = i * m_chunk_bytes;
        size_t share = std::min(m_chunk_bytes, bytes.size() - from);
        std::vector<uint8_t> chunk(kHeaderBytes + share);
        chunk[0] = 'K';
        chunk[1] = 'S';
        chunk[2] = kVersion;
        chunk[3] = flags;
        // Every chunk carries the full header, so the receiver can start an assembly from
        // whichever chunk arrives first and check the rest against it.
        put<uint64_t>(chunk, 4, m_frame_number);
        put<uint16_t>(chunk, 12, static_cast<uint16_t>(i));
        put<uint16_t>(chunk, 14, static_cast<uint16_t>(count));
        put<uint32_t>(chunk, 16, static_cast<uint32_t>(bytes.size()));
        put<uint16_t>(chunk, 20, static_cast<uint16_t>(m_width));
        put<uint16_t>(chunk, 22, static_cast<uint16_t>(m_height));
        put<uint32_t>(chunk, 24, static_cast<uint32_t>(from));
        std::copy(bytes.begin() + static_cast<ptrdiff_t>(from),
                  bytes.begin() + static_cast<ptrdiff_t>(from + share), chunk.begin() + kHeaderBytes);
        chunks.push_back(std::move(chunk));
    }
    // The number advances only for pictures that were cut into chunks, so the receiver sees a gap
    // only when something was lost.
    ++m_frame_number;
    // The first leaves now, the others with the next offers.
    m_pending.assign(std::make_move_iterator(chunks.rbegin()), std::make_move_iterator(chunks.rend() - 1));
    return std::optional<std::vector<uint8_t>>(std::move(chunks.front()));
}

// ---- Receiver ----

struct VideoStreamReceiver::Assembly {
    // The header of the chunk that opened the assembly, the buffer of total bytes, one flag per
    // index to drop duplicates, and the number of distinct chunks received.
    ChunkHeader header;
    std::vector<uint8_t> bytes;
    std::vector<bool> have;
    size_t received = 0;
};

VideoStreamReceiver::VideoStreamReceiver() = default;
VideoStreamReceiver::~VideoStreamReceiver() = default;
VideoStreamReceiver::VideoStreamReceiver(VideoStreamReceiver&&) noexcept = default;
VideoStreamReceiver& VideoStreamReceiver::operator=(VideoStreamReceiver&&) noexcept = default;

// Chunks of one picture may arrive in any order, but pictures must come in increasing number; the
// picture is returned when its last chunk arrives and decodes. m_last_complete, m_need_keyframe
// and m_lost carry the chain state between calls, and m_decoder gets each completed picture in
// number order.
std::vector<VideoFrame> VideoStreamReceiver::push(std::span<const uint8_t> chunk) {
    std::optional<ChunkHeader> header = parse(chunk);
    if (!header)
        return {};
    const ChunkHeader& h = *header;
    // A number at or below the last completed one is stale unless it is picture 0 as a keyframe,
    // which restarts the numbering.
    if (m_last_complete && h.number <= *m_last_complete) {
        // An old picture, or a sender that started again from 0.
        if (!(h.number == 0 && h.keyframe))
            return {};
        m_last_complete.reset();
    }
    // A chunk of a newer picture abandons the one being assembled; a chunk of an older picture is
    // dropped and the assembly carries on.
    if (m_assembly && m_assembly->header.number != h.number) {
        if (h.number < m_assembly->header.number)
            return {};
        // The picture in assembly never completed: a chunk was lost.
        m_assembly.reset();
        m_need_keyframe = true;
        ++m_lost;
    }
    if (!m_assembly) {
        // A number that does not directly follow the last completed one, such as 9 after 7, means
        // whole pictures were missed.
        if (m_last_complete && h.number != *m_last_complete + 1)
            m_need_keyframe = true;
        if (m_need_keyframe && !h.keyframe) {
            ++m_lost;
            // Later chunks of this skipped picture then match m_last_complete and are dropped by
            // the first check, so each skipped picture counts once in m_lost.
            m_last_complete = h.number; // so the next gap check starts here
            return {};
        }
        m_assembly = std::make_unique<Assembly>();
        m_assembly->header = h;
        m_assembly->bytes.resize(h.total);
        m_assembly->have.assign(h.count, false);
    }
    Assembly& a = *m_assembly;
    // Each chunk must repeat the header that opened the assembly; a mismatched chunk is dropped
    // and the assembly keeps waiting.
    if (a.header.count != h.count || a.header.total != h.total || a.header.keyframe != h.keyframe ||
        a.header.width != h.width || a.header.height != h.height)
        return {};
    if (a.have[h.index])
        return {};
    a.have[h.index] = true;
    ++a.received;
    // Parse checked offset + share ≤ total, and total equals the assembly's, so the copy stays
    // inside the buffer.
    std::copy(chunk.begin() + kHeaderBytes, chunk.end(), a.bytes.begin() + static_cast<ptrdiff_t>(h.offset));
    // Because duplicates were rejected above, received reaches count only once every index has
    // arrived.
    if (a.received < a.header.count)
        return {};

    // Moving the assembly out clears m_assembly, so the next chunk starts a new picture whatever
    // the decode result.
    std::unique_ptr<Assembly> done = std::move(m_assembly);
    // Recorded before decoding, so a picture that fails to decode still moves the gap check
    // forward.
    m_last_complete = done->header.number;
    std::vector<VideoFrame> out;
    std::optional<VideoFrame> frame = m_decoder.decode(done->bytes);
    if (frame && frame->width == done->header.width && frame->height == done->header.height) {
        // Only a decoded keyframe ends the wait; while waiting, a non-keyframe never opens an
        // assembly.
        if (done->header.keyframe)
            m_need_keyframe = false;
        out.push_back(std::move(*frame));
    } else if (done->header.keyframe || !m_need_keyframe) {
        // A picture that does not decode breaks the chain until a keyframe.
        m_need_keyframe = true;
        ++m_lost;
    }
    return out;
}

} // namespace kavu::callstream
