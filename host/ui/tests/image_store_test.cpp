/*
 * Exercises the PNG codec and the asynchronous image store. The codec must round-trip pixels and
 * refuse empty, non-image, truncated and over-limit input. The store must hand the loader's bytes
 * to worker threads and report each address as Loading, then Ready or Failed. It must also evict
 * images to stay within a byte budget and stop waiting for idleness once a timeout passes. The
 * store is driven only through get, block_until_idle, is_idle, take_settled and cached_bytes, with
 * FakeLoader standing in for fetching.
 */
#include <ui/image_store.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace kavu::ui;
using namespace std::chrono_literals;

namespace {

// Builds a w×h image with every 32-bit pixel set to the same value and no row padding, so the
// stride is w*4; a 4×3 image holds 48 bytes.
Image solid_image(int w, int h, uint32_t argb) {
    Image image;
    image.width = w;
    image.height = h;
    image.stride = w * 4;
    image.pixels.resize(static_cast<size_t>(image.stride) * h);
    auto* p = reinterpret_cast<uint32_t*>(image.pixels.data());
    for (int i = 0; i < w * h; ++i)
        p[i] = argb;
    return image;
}

// A loader over a fixed set of encoded images that records which threads it
// ran on.
struct FakeLoader {
    // Encoded bytes by address; an address missing here makes the loader return nullopt, which the
    // store must turn into Failed.
    std::map<std::string, std::vector<uint8_t>> files;
    // Guards threads, which the loader appends to from whatever thread the store runs it on.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    // Counts every loader call, including those for unknown addresses, so a test can show failed
    // addresses are not fetched again.
    std::atomic<int> calls{0};

    // The returned loader captures this, so the FakeLoader must outlive any store built from it.
    ImageLoader loader() {
        return [this](const std::string& address) -> std::optional<std::vector<uint8_t>> {
            // Counted before taking the lock, so calls stays an atomic that tests read without the
            // mutex.
            ++calls;
            std::lock_guard lock(mutex);
            threads.push_back(std::this_thread::get_id());
            auto it = files.find(address);
            if (it == files.end())
                return std::nullopt;
            return it->second;
        };
    }
};

} // namespace

TEST(ImageCodec, RoundTripsThroughPng) {
    Image source = solid_image(7, 5, 0xff3366ccu);
    auto decoded = decode_image(encode_png(source));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 7);
    EXPECT_EQ(decoded->height, 5);
    // The first pixel is opaque, so premultiplication cannot alter it and it must match the source
    // word exactly.
    EXPECT_EQ(reinterpret_cast<const uint32_t*>(decoded->pixels.data())[0], 0xff3366ccu);
    // Translucent pixels come back premultiplied.
    auto half = decode_image(encode_png(solid_image(2, 2, 0x80400000u)));
    ASSERT_TRUE(half);
    // The top byte is alpha; the red channel may differ from 0x40 by one, allowing for rounding in
    // the conversion to and from the file.
    uint32_t px = reinterpret_cast<const uint32_t*>(half->pixels.data())[0];
    EXPECT_EQ(px >> 24, 0x80u);
    EXPECT_NEAR(static_cast<int>((px >> 16) & 0xff), 0x40, 1);
}

TEST(ImageCodec, RefusesGarbageTruncationAndOversizedImages) {
    // Noise does not compress, so cutting the file in half cuts its pixel data.
    Image noise = solid_image(64, 64, 0);
    // A fixed seed makes the noise the same on every run; only the top byte of each step is kept.
    uint32_t state = 12345;
    for (auto& byte : noise.pixels) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    // Every fourth byte is alpha; forcing it opaque keeps the noise unchanged by
    // premultiplication.
    for (size_t i = 3; i < noise.pixels.size(); i += 4)
        noise.pixels[i] = 0xff;
    std::vector<uint8_t> png = encode_png(noise);
    EXPECT_FALSE(decode_image(std::vector<uint8_t>{}));
    EXPECT_FALSE(
        decode_image(std::vector<uint8_t>{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
    // A prefix of half the bytes, passed as a span, gives the decoder a stream that ends inside
    // the pixel data.
    EXPECT_FALSE(decode_image(std::span(png).first(png.size() / 2)));
    // With a limit of 32 this 64×64 image is refused; with 64 it decodes.
    EXPECT_FALSE(decode_image(png, 32));
    EXPECT_TRUE(decode_image(png, 64));
}

// The first get of any address, even one that will fail, returns Loading at once rather than
// blocking.
TEST(ImageStore, LoadsOnAWorkerAndReportsEachState) {
    FakeLoader files;
    files.files["img://ok"] = encode_png(solid_image(4, 3, 0xff112233u));
    files.files["img://corrupt"] = {1, 2, 3, 4};
    auto store = ImageStore::create(files.loader());

    EXPECT_TRUE(store->is_idle());
    // Nothing has been requested yet, so there is nothing settled to report.
    EXPECT_FALSE(store->take_settled());
    EXPECT_EQ(store->get("img://ok").state, ImageState::Loading);
    EXPECT_EQ(store->get("img://corrupt").state, ImageState::Loading);
    EXPECT_EQ(store->get("img://missing").state, ImageState::Loading);
    // Waits up to five seconds for all three loads to finish.
    ASSERT_TRUE(store->block_until_idle(5s));
    EXPECT_TRUE(store->is_idle());
    // Idle again, it still says that loads finished since anyone drew: once.
    EXPECT_TRUE(store->take_settled());
    EXPECT_FALSE(store->take_settled());

    auto ok = store->get("img://ok");
    ASSERT_EQ(ok.state, ImageState::Ready);
    ASSERT_TRUE(ok.image);
    EXPECT_EQ(ok.image->width, 4);
    EXPECT_EQ(store->get("img://corrupt").state, ImageState::Failed);
    EXPECT_EQ(store->get("img://missing").state, ImageState::Failed);
    // Failed addresses are remembered, not retried on every lookup.
    EXPECT_EQ(files.calls.load(), 3);

    // The loader appended thread ids under this mutex, so reading them takes it too.
    std::lock_guard lock(files.mutex);
    for (auto id : files.threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

// Each decoded 32×32 image takes 32*32*4 = 4096 bytes; two fit in 9000, while three would need
// 12288.
TEST(ImageStore, KeepsTheCacheWithinItsBudget) {
    FakeLoader files;
    for (int i = 0; i < 6; ++i)
        files.files["img://" + std::to_string(i)] = encode_png(solid_image(32, 32, 0xff000000u + i));
    // Room for two 32x32 images (4 KiB each).
    auto store = ImageStore::create(files.loader(), ImageStoreLimits{.max_cached_bytes = 9000});
    // Each load is awaited before the next request, so images enter the cache in address order and
    // eviction follows that order.
    for (int i = 0; i < 6; ++i) {
        store->get("img://" + std::to_string(i));
        ASSERT_TRUE(store->block_until_idle(5s));
        EXPECT_LE(store->cached_bytes(), 9000u);
    }
    // The most recent image stays; the oldest was evicted and loads again.
    EXPECT_EQ(store->get("img://5").state, ImageState::Ready);
    EXPECT_EQ(store->get("img://0").state, ImageState::Loading);
    ASSERT_TRUE(store->block_until_idle(5s));
    EXPECT_EQ(store->get("img://0").state, ImageState::Ready);
}

TEST(ImageStore, BlockUntilIdleGivesUpAfterItsTimeout) {
    std::atomic<bool> release{false};
    // The loader spins until released, keeping one load in flight for as long as the test wants.
    auto store = ImageStore::create([&](const std::string&) -> std::optional<std::vector<uint8_t>> {
        while (!release)
            std::this_thread::yield();
        return std::nullopt;
    });
    store->get("img://slow");
    // The 20 ms timeout passes with the load still running, so the wait reports false and the
    // store stays busy.
    EXPECT_FALSE(store->block_until_idle(20ms));
    EXPECT_FALSE(store->is_idle());
    // Releasing lets the loader return nullopt; the load settles as Failed and the store becomes
    // idle.
    release = true;
    EXPECT_TRUE(store->block_until_idle(5s));
}
