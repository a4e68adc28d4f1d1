#pragma once

#include <ui/image_store.h>

#include <cstdint>
#include <memory>
#include <span>

namespace kavu::ui {

// Shows a stream of H.264 access units: each fed unit is decoded at once
// and the newest picture is kept as an image for drawing. Units that do not
// decode are dropped; the last good picture stays.
class VideoPlayer {
public:
    VideoPlayer();
    ~VideoPlayer();
    VideoPlayer(VideoPlayer&&) noexcept;
    VideoPlayer& operator=(VideoPlayer&&) noexcept;

    void feed_frame(std::span<const uint8_t> encoded);
    // The newest picture, or null before the first.
    std::shared_ptr<const Image> frame() const { return m_frame; }
    uint64_t frames_shown() const { return m_shown; }
    // Forgets the picture and the decoder's state (a new stream follows).
    void clear();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
    std::shared_ptr<const Image> m_frame;
    uint64_t m_shown = 0;
};

// An RGBA picture (8 bits a channel, rows without padding) as an image of
// the renderer; null when the sizes do not match the bytes.
std::shared_ptr<const Image> image_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);

} // namespace kavu::ui
