/*
 * Tests the H.264 round trip, the error texts for bad sizes and frames, and the chunked screen
 * stream end to end. The picture helper makes a deterministic moving RGBA test card,
 * mean_difference scores a decoded picture against it, and stream drives a sender into a receiver
 * on a simulated 33 ms clock, dropping chosen chunks or the start of the stream. The stream tests
 * rely on the one-second intra period: at 30 frames a second, picture 30 is the first keyframe
 * after picture 0.
 */
#include "callstream/callstream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

namespace kavu::callstream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A moving picture: diagonal colour bands shifted by `t`, and a white box.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, int t) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            // The box moves 4 pixels a picture and wraps within half the width; at w 320 and t 5
            // it covers x 60 to 139 and y 40 to 119.
            bool box = x >= 40 + static_cast<uint32_t>(t) * 4 % (w / 2) && x < 120 + t * 4 % (w / 2) &&
                       y >= 40 && y < 120;
            p[0] = box ? 255 : static_cast<uint8_t>((x + y + t * 3) % 256);
            p[1] = box ? 255 : static_cast<uint8_t>((x * 2 + t) % 256 / 2 + 64);
            p[2] = box ? 255 : static_cast<uint8_t>(255 - (y + t) % 256);
            p[3] = 255;
        }
    return rgba;
}

double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Mismatched sizes give a huge value, so any threshold check fails instead of reading out of
    // range.
    if (a.size() != b.size())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); i += 4)
        for (size_t c = 0; c < 3; ++c)
            sum += std::abs(int(a[i + c]) - int(b[i + c]));
    // Mean absolute difference per colour sample, leaving alpha out.
    return sum / (a.size() / 4 * 3);
}

TEST(H264, PicturesComeBackAtTheirSizeAndCloseToTheOriginal) {
    struct Case {
        uint32_t w, h;
        H264Encoder::Content content;
    };
    for (Case c :
         {Case{640, 480, H264Encoder::Content::Camera}, Case{320, 240, H264Encoder::Content::Screen}}) {
        auto encoder = H264Encoder::create(c.w, c.h, 30, c.content);
        ASSERT_TRUE(encoder) << encoder.error_text();
        H264Decoder decoder;
        for (int t = 0; t < 5; ++t) {
            std::vector<uint8_t> original = picture(c.w, c.h, t);
            auto encoded = (*encoder)->encode(original);
            ASSERT_TRUE(encoded) << encoded.error().display();
            ASSERT_FALSE(encoded->empty());
            // A new encoder's first picture is a keyframe; pictures 1 to 4 fall inside the
            // 30-picture intra period.
            EXPECT_EQ((*encoder)->last_was_keyframe(), t == 0);
            auto frame = decoder.decode(*encoded);
            ASSERT_TRUE(frame) << "picture " << t << " of " << c.w << "×" << c.h;
            EXPECT_EQ(frame->width, c.w);
            EXPECT_EQ(frame->height, c.h);
            // Allows for lossy coding and the RGBA to I420 and back conversion, averaging under 12
            // levels per sample.
            EXPECT_LT(mean_difference(frame->rgba, original), 12.0);
        }
    }
}

TEST(H264, BadSizesAndFramesGiveReadableErrors) {
    struct Case {
        uint32_t w, h, fps;
        const char* text;
    };
    // The four cases hit create's two checks: a zero side, an odd side, a side over 4096, and a
    // zero frame rate.
    for (Case c : {Case{0, 480, 30, "video size 0×480 is not an even size up to 4096"},
                   Case{641, 480, 30, "video size 641×480 is not an even size up to 4096"},
                   Case{8192, 480, 30, "video size 8192×480 is not an even size up to 4096"},
                   Case{640, 480, 0, "frame rate 0 is not between 1 and 120"}}) {
        auto encoder = H264Encoder::create(c.w, c.h, c.fps);
        ASSERT_FALSE(encoder);
        EXPECT_EQ(encoder.error_text(), c.text);
    }
    auto encoder = H264Encoder::create(64, 48, 30);
    ASSERT_TRUE(encoder);
    // Gives 100 bytes where 64 × 48 × 4 = 12,288 are expected.
    auto wrong = (*encoder)->encode(std::vector<uint8_t>(100));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, FrameError::Kind::WrongSize);
    EXPECT_EQ(wrong.error().display(), "frame has 100 bytes; a 64×48 RGBA frame has 12288");

    auto sender = VideoStreamSender::create(64, 48, 30);
    ASSERT_TRUE(sender);
    // The sender checks the size before its queue and clock, so even a first offer reports
    // WrongSize, with its own wording.
    auto offered = (*sender)->offer_frame(std::vector<uint8_t>(7), Clock::now());
    ASSERT_FALSE(offered);
    EXPECT_EQ(offered.error().display(), "screen frame has 7 bytes; a 64×48 RGBA frame has 12288");
}

// Sends `frames` pictures at 30 per second through a sender into a
// receiver; `lose` says which chunks never arrive (by their running index).
struct StreamRun {
    // Counts every chunk made, including dropped ones and those sent before the receiver joins.
    std::vector<size_t> chunk_sizes;
    std::vector<size_t> frames_at; // the chunk index that completed each picture
    std::vector<VideoFrame> frames;
};
StreamRun stream(uint32_t w, uint32_t h, int frames, size_t chunk_bytes,
                 const std::function<bool(size_t)>& lose, size_t receiver_joins_at = 0) {
    StreamRun run;
    auto sender = VideoStreamSender::create(w, h, 30, chunk_bytes);
    EXPECT_TRUE(sender) << sender.error_text();
    VideoStreamReceiver receiver;
    auto now = Clock::now();
    size_t index = 0;
    // The clock moves 33 ms a pass, over the sender's 30.33 ms threshold, so each pass encodes a
    // picture; t advances only when a chunk came out.
    for (int t = 0; t < frames; now += 33ms) {
        auto out = (*sender)->offer_frame(picture(w, h, t), now);
        EXPECT_TRUE(out);
        if (!out || !*out)
            continue;
        ++t;
        // Chunks of a large picture leave with the following offers.
        std::vector<std::vector<uint8_t>> chunks{std::move(**out)};
        for (;;) {
            // Offers at the same instant drain the queued chunks, then the rate limit returns
            // nothing and the loop stops. Byte 4, the low byte of the picture number, keeps a new
            // picture's first chunk out of this group.
            auto more = (*sender)->offer_frame(picture(w, h, t), now);
            if (!more || !*more || (**more)[4] != chunks.front()[4])
                break;
            chunks.push_back(std::move(**more));
        }
        for (auto& chunk : chunks) {
            run.chunk_sizes.push_back(chunk.size());
            // Dropped and pre-join chunks still take an index, so index follows the sender's chunk
            // numbering.
            if (index >= receiver_joins_at && !lose(index))
                for (VideoFrame& f : receiver.push(chunk)) {
                    run.frames_at.push_back(index);
                    run.frames.push_back(std::move(f));
                }
            ++index;
        }
    }
    return run;
}

TEST(VideoStream, PicturesAreCutIntoChunksAndPutBackTogether) {
    StreamRun run = stream(1280, 960, 6, 4096, [](size_t) { return false; });
    ASSERT_EQ(run.frames.size(), 6u);
    for (const VideoFrame& f : run.frames) {
        EXPECT_EQ(f.width, 1280u);
        EXPECT_EQ(f.height, 960u);
    }
    EXPECT_GT(run.chunk_sizes.size(), 6u) << "the keyframe needs several 4 KiB chunks";
    // Each chunk is at most a 4,096-byte share plus the 28-byte header.
    for (size_t size : run.chunk_sizes)
        EXPECT_LE(size, 4096u + 28u);
    // With the default size every picture fits in one chunk far under 2 MiB.
    StreamRun whole = stream(1280, 960, 3, kMaxChunkBytes, [](size_t) { return false; });
    EXPECT_EQ(whole.frames.size(), 3u);
    for (size_t size : whole.chunk_sizes)
        EXPECT_LT(size, 2u << 20);
}

TEST(VideoStream, ALostChunkCostsThePicturesUntilTheNextKeyframe) {
    // Chunk 40 is lost, somewhere in the first second.
    StreamRun run = stream(320, 240, 70, 512, [](size_t i) { return i == 40; });
    ASSERT_FALSE(run.frames.empty());
    // Pictures before the loss, none from the loss until the keyframe at
    // picture 30, then every one.
    EXPECT_GE(run.frames.size(), 40u);
    EXPECT_LT(run.frames.size(), 70u);
    EXPECT_EQ(run.frames.back().width, 320u);
}

TEST(VideoStream, ALateReceiverStartsAtTheNextKeyframe) {
    // With kMaxChunkBytes each picture fits in one chunk, so the chunk index equals the picture
    // number.
    StreamRun all = stream(320, 240, 40, kMaxChunkBytes, [](size_t) { return false; });
    EXPECT_EQ(all.frames.size(), 40u);
    StreamRun late = stream(
        320, 240, 40, kMaxChunkBytes, [](size_t) { return false; }, 5);
    // Pictures 5 to 29 are not keyframes: the first shown is picture 30.
    ASSERT_EQ(late.frames.size(), 10u);
    // A fresh receiver discards pictures 5 to 29, which are not keyframes, and shows 30 to 39.
    EXPECT_EQ(late.frames_at.front(), 30u);
}

TEST(VideoStream, TheSenderKeepsToItsFrameRate) {
    auto sender = VideoStreamSender::create(64, 48, 30);
    ASSERT_TRUE(sender);
    auto now = Clock::now();
    auto first = (*sender)->offer_frame(picture(64, 48, 0), now);
    ASSERT_TRUE(first && *first);
    // At 10 ms, under the 30.33 ms threshold, the result is success with an empty optional, not an
    // error.
    auto soon = (*sender)->offer_frame(picture(64, 48, 1), now + 10ms);
    ASSERT_TRUE(soon);
    EXPECT_FALSE(*soon);
    auto later = (*sender)->offer_frame(picture(64, 48, 1), now + 34ms);
    ASSERT_TRUE(later && *later);
}

TEST(VideoStream, HostileChunksGiveNothingAndNeverCrash) {
    auto sender = VideoStreamSender::create(64, 48, 30);
    ASSERT_TRUE(sender);
    auto good = (*sender)->offer_frame(picture(64, 48, 0), Clock::now());
    ASSERT_TRUE(good && *good);
    // At 64×48 the first keyframe fits in one chunk of the default size, so this chunk alone is a
    // whole picture.
    const std::vector<uint8_t> chunk = **good;

    // Copies the chunk and overwrites bytes starting at at, so each case breaks one field of an
    // otherwise valid chunk.
    auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> c = chunk;
        std::copy(bytes.begin(), bytes.end(), c.begin() + at);
        return c;
    };
    // Most cases fail one parse check, for example index 5 against a count of 1, or an offset of
    // 65,535 past total; truncated data and garbage picture pass parse and fail only at decode.
    std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"short header", std::vector<uint8_t>(chunk.begin(), chunk.begin() + 10)},
        {"wrong magic", patched(0, {'X'})},
        {"wrong version", patched(2, {9})},
        {"zero chunks", patched(14, {0, 0})},
        {"index past count", patched(12, {5, 0})},
        {"total of 4 GiB", patched(16, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"zero width", patched(20, {0, 0})},
        {"huge height", patched(22, {0xFF, 0xFF})},
        {"offset past the end", patched(24, {0xFF, 0xFF, 0, 0})},
        {"truncated data", std::vector<uint8_t>(chunk.begin(), chunk.end() - 3)},
        {"garbage picture", patched(28, std::vector<uint8_t>(chunk.size() - 28, 0x5A))},
    };
    // One receiver takes every case; after truncated data completes picture 0, garbage picture
    // still gets in because a number-0 keyframe restarts the numbering.
    VideoStreamReceiver receiver;
    for (auto& [name, bytes] : cases)
        EXPECT_TRUE(receiver.push(bytes).empty()) << name;
    // Noise, with and without a start code, into a fresh receiver and
    // straight into a decoder.
    std::mt19937 rng(7);
    H264Decoder decoder;
    // The fixed seed makes the 60 noise inputs the same on every run.
    for (int i = 0; i < 60; ++i) {
        std::vector<uint8_t> noise(static_cast<size_t>(rng() % 3000));
        for (uint8_t& b : noise)
            b = static_cast<uint8_t>(rng());
        // Odd rounds start with a four-byte start code, so the noise reaches the decoder itself
        // and not only the start-code test.
        if (i % 2 && noise.size() > 4) {
            noise[0] = noise[1] = noise[2] = 0;
            noise[3] = 1;
        }
        VideoStreamReceiver fresh;
        EXPECT_TRUE(fresh.push(noise).empty());
        // The result is ignored; this checks only that decoding noise does not crash.
        decoder.decode(noise);
    }
    // The genuine chunk still decodes afterwards.
    VideoStreamReceiver clean;
    // Uses a receiver of its own, whose decoder has seen none of the noise.
    auto frames = clean.push(chunk);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].width, 64u);
}

} // namespace
} // namespace kavu::callstream
