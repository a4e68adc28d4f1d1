/*
 * Decodes H.264 video into premultiplied images for display. feed_frame passes each encoded chunk
 * to the decoder held in Impl, converts any RGBA picture it yields through image_from_rgba, and
 * keeps the latest image and a count of frames shown. clear() replaces the decoder with a fresh
 * one and drops the current image, so later chunks are decoded from a new decoder state.
 */
#include <ui/video_player.h>

#include <callstream/callstream.h>

namespace kavu::ui {

struct VideoPlayer::Impl {
    callstream::H264Decoder decoder;
};

VideoPlayer::VideoPlayer() : m_impl(std::make_unique<Impl>()) {}
VideoPlayer::~VideoPlayer() = default;
VideoPlayer::VideoPlayer(VideoPlayer&&) noexcept = default;
VideoPlayer& VideoPlayer::operator=(VideoPlayer&&) noexcept = default;

void VideoPlayer::feed_frame(std::span<const uint8_t> encoded) {
    if (encoded.empty())
        return;
    std::optional<callstream::VideoFrame> frame = m_impl->decoder.decode(encoded);
    if (!frame)
        return;
    // A frame whose size or buffer length is rejected leaves the previous image and the count
    // unchanged.
    if (auto image = image_from_rgba(frame->rgba, frame->width, frame->height)) {
        m_frame = std::move(image);
        ++m_shown;
    }
}

void VideoPlayer::clear() {
    m_impl = std::make_unique<Impl>();
    m_frame.reset();
}

std::shared_ptr<const Image> image_from_rgba(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
    // Sizes over 16384 on either side are rejected, and so is any buffer that is not exactly four
    // bytes per pixel; for example, 2×3 needs 24 bytes.
    if (width == 0 || height == 0 || width > 16384 || height > 16384 ||
        rgba.size() != static_cast<size_t>(width) * height * 4)
        return nullptr;
    auto image = std::make_shared<Image>();
    image->width = static_cast<int>(width);
    image->height = static_cast<int>(height);
    image->stride = static_cast<int>(width) * 4;
    image->pixels.resize(rgba.size());
    // Premultiplied ARGB words in native (little-endian) order: B, G, R, A.
    const uint8_t* in = rgba.data();
    uint8_t* out = image->pixels.data();
    for (size_t i = 0; i < rgba.size(); i += 4) {
        unsigned a = in[i + 3];
        // Each colour is scaled by alpha/255 with integer division, so red 200 at alpha 128 gives
        // 200*128/255 = 100. Red and blue trade places to give the B, G, R, A byte order.
        out[i + 0] = static_cast<uint8_t>(in[i + 2] * a / 255);
        out[i + 1] = static_cast<uint8_t>(in[i + 1] * a / 255);
        out[i + 2] = static_cast<uint8_t>(in[i + 0] * a / 255);
        out[i + 3] = static_cast<uint8_t>(a);
    }
    return image;
}

} // namespace kavu::ui
