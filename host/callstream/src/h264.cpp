#include "callstream/callstream.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kavu::callstream {

namespace {

uint8_t clamp_byte(int v) {
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// RGBA to I420 (BT.601, limited range); chroma averaged over 2×2 pixels.
void rgba_to_i420(const uint8_t* rgba, uint32_t width, uint32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* p = rgba + static_cast<size_t>(row) * width * 4;
        uint8_t* out = y + static_cast<size_t>(row) * width;
        for (uint32_t col = 0; col < width; ++col, p += 4)
            out[col] = static_cast<uint8_t>(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
    }
    uint32_t cw = width / 2, ch = height / 2;
    for (uint32_t row = 0; row < ch; ++row) {
        const uint8_t* top = rgba + static_cast<size_t>(row) * 2 * width * 4;
        const uint8_t* bottom = top + static_cast<size_t>(width) * 4;
        for (uint32_t col = 0; col < cw; ++col) {
            const uint8_t* a = top + col * 8;
            const uint8_t* b = bottom + col * 8;
            int r = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
            int g = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
            int bl = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
            u[static_cast<size_t>(row) * cw + col] =
                clamp_byte(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
            v[static_cast<size_t>(row) * cw + col] =
                clamp_byte(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
        }
    }
}

void i420_to_rgba(const uint8_t* y, int y_stride, const uint8_t* u, const uint8_t* v, int uv_stride,
                  uint32_t width, uint32_t height, uint8_t* rgba) {
    // Two pixels share one chroma sample: its three terms are worked out
    // once, and each pixel is written as one 32-bit word (R, G, B, A in
    // memory order), which keeps the loop simple enough to vectorise.
    auto clamp = [](int x) { return static_cast<uint32_t>(x < 0 ? 0 : (x > 255 ? 255 : x)); };
    auto store = [](uint8_t* at, uint32_t px) {
        if constexpr (std::endian::native == std::endian::big)
            px = __builtin_bswap32(px);
        std::memcpy(at, &px, 4);
    };
    for (uint32_t row = 0; row < height; ++row) {
        const uint8_t* yr = y + static_cast<size_t>(row) * y_stride;
        const uint8_t* ur = u + static_cast<size_t>(row / 2) * uv_stride;
        const uint8_t* vr = v + static_cast<size_t>(row / 2) * uv_stride;
        uint8_t* out = rgba + static_cast<size_t>(row) * width * 4;
        uint32_t pairs = width / 2;
        for (uint32_t i = 0; i < pairs; ++i) {
            int d = ur[i] - 128, e = vr[i] - 128;
            int rt = 409 * e + 128, gt = -100 * d - 208 * e + 128, bt = 516 * d + 128;
            for (uint32_t k = 0; k < 2; ++k) {
                int c = 298 * (yr[2 * i + k] - 16);
                uint32_t px = clamp((c + rt) >> 8) | clamp((c + gt) >> 8) << 8 | clamp((c + bt) >> 8) << 16 |
                              0xFF000000u;
                store(out + (2 * i + k) * 4, px);
            }
        }
        if (width % 2) {
            uint32_t col = width - 1;
            int c = 298 * (yr[col] - 16), d = ur[col / 2] - 128, e = vr[col / 2] - 128;
            uint32_t px = clamp((c + 409 * e + 128) >> 8) | clamp((c - 100 * d - 208 * e + 128) >> 8) << 8 |
                          clamp((c + 516 * d + 128) >> 8) << 16 | 0xFF000000u;
            store(out + col * 4, px);
        }
    }
}

} // namespace

struct H264Encoder::Impl {
    ISVCEncoder* encoder = nullptr;
    ~Impl() {
        if (encoder) {
            encoder->Uninitialize();
            WelsDestroySVCEncoder(encoder);
        }
    }
};

Result<std::unique_ptr<H264Encoder>> H264Encoder::create(uint32_t width, uint32_t height, uint32_t fps,
                                                         Content content) {
    if (width == 0 || height == 0 || width % 2 || height % 2 || width > kMaxDimension ||
        height > kMaxDimension)
        return make_error("video size " + std::to_string(width) + "×" + std::to_string(height) +
                          " is not an even size up to " + std::to_string(kMaxDimension));
    if (fps == 0 || fps > 120)
        return make_error("frame rate " + std::to_string(fps) + " is not between 1 and 120");
    auto impl = std::make_unique<Impl>();
    if (WelsCreateSVCEncoder(&impl->encoder) != 0 || !impl->encoder)
        return make_error("the H.264 encoder could not be created");
    int quiet = WELS_LOG_QUIET;
    impl->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt param;
    impl->encoder->GetDefaultParams(&param);
    bool screen = content == Content::Screen;
    // Real-time camera coding at low complexity for both kinds: the
    // screen-content mode's extra searches double the encoding time of a
    // 1280×960 picture, which a call cannot afford at 30 frames a second.
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iComplexityMode = LOW_COMPLEXITY;
    param.iPicWidth = static_cast<int>(width);
    param.iPicHeight = static_cast<int>(height);
    param.fMaxFrameRate = static_cast<float>(fps);
    // About 0.12 bits a pixel at the camera's rate, less for screens.
    int64_t bitrate = static_cast<int64_t>(width) * height * fps / (screen ? 12 : 8);
    param.iTargetBitrate = static_cast<int>(std::clamp<int64_t>(bitrate, 200'000, 8'000'000));
    param.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    param.iRCMode = RC_BITRATE_MODE;
    param.bEnableFrameSkip = false;
    param.uiIntraPeriod = fps;
    // Screen pictures are coded as two slices on two threads.
    param.iMultipleThreadIdc = screen ? 2 : 1;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.sSpatialLayers[0].iVideoWidth = param.iPicWidth;
    param.sSpatialLayers[0].iVideoHeight = param.iPicHeight;
    param.sSpatialLayers[0].fFrameRate = param.fMaxFrameRate;
    param.sSpatialLayers[0].iSpatialBitrate = param.iTargetBitrate;
    param.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    if (screen) {
        param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        param.sSpatialLayers[0].sSliceArgument.uiSliceNum = 2;
    } else {
        param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    if (impl->encoder->InitializeExt(&param) != 0)
        return make_error("the H.264 encoder refused " + std::to_string(width) + "×" +
                          std::to_string(height) + " at " + std::to_string(fps) + " frames per second");
    int format = videoFormatI420;
    impl->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    std::unique_ptr<H264Encoder> encoder(new H264Encoder());
    encoder->m_impl = std::move(impl);
    encoder->m_width = width;
    encoder->m_height = height;
    encoder->m_yuv.resize(static_cast<size_t>(width) * height * 3 / 2);
    return encoder;
}

H264Encoder::~H264Encoder() = default;

void H264Encoder::force_keyframe() {
    m_impl->encoder->ForceIntraFrame(true);
}

Result<std::vector<uint8_t>, FrameError> H264Encoder::encode(std::span<const uint8_t> rgba) {
    size_t expected = static_cast<size_t>(m_width) * m_height * 4;
    if (rgba.size() != expected)
        return FrameError{FrameError::Kind::WrongSize, "frame has " + std::to_string(rgba.size()) +
                                                           " bytes; a " + std::to_string(m_width) + "×" +
                                                           std::to_string(m_height) + " RGBA frame has " +
                                                           std::to_string(expected)};
    uint8_t* y = m_yuv.data();
    uint8_t* u = y + static_cast<size_t>(m_width) * m_height;
    uint8_t* v = u + static_cast<size_t>(m_width / 2) * (m_height / 2);
    rgba_to_i420(rgba.data(), m_width, m_height, y, u, v);

    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(m_width);
    picture.iPicHeight = static_cast<int>(m_height);
    picture.iStride[0] = static_cast<int>(m_width);
    picture.iStride[1] = picture.iStride[2] = static_cast<int>(m_width / 2);
    picture.pData[0] = y;
    picture.pData[1] = u;
    picture.pData[2] = v;
    SFrameBSInfo info{};
    int rc = m_impl->encoder->EncodeFrame(&picture, &info);
    if (rc != cmResultSuccess)
        return FrameError{FrameError::Kind::Encoder,
                          "the H.264 encoder failed (code " + std::to_string(rc) + ")"};
    std::vector<uint8_t> out;
    m_last_keyframe = info.eFrameType == videoFrameTypeIDR;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
        return out;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        size_t bytes = 0;
        for (int nal = 0; nal < l.iNalCount; ++nal)
            bytes += static_cast<size_t>(l.pNalLengthInByte[nal]);
        out.insert(out.end(), l.pBsBuf, l.pBsBuf + bytes);
    }
    return out;
}

struct H264Decoder::Impl {
    ISVCDecoder* decoder = nullptr;
    ~Impl() {
        if (decoder) {
            decoder->Uninitialize();
            WelsDestroyDecoder(decoder);
        }
    }
};

H264Decoder::H264Decoder() : m_impl(std::make_unique<Impl>()) {
    if (WelsCreateDecoder(&m_impl->decoder) != 0 || !m_impl->decoder) {
        m_impl->decoder = nullptr;
        return;
    }
    int quiet = WELS_LOG_QUIET;
    m_impl->decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &quiet);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // A broken picture is not shown: the stream waits for the next keyframe.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    if (m_impl->decoder->Initialize(&param) != 0) {
        WelsDestroyDecoder(m_impl->decoder);
        m_impl->decoder = nullptr;
    }
}

H264Decoder::~H264Decoder() = default;
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;

std::optional<VideoFrame> H264Decoder::decode(std::span<const uint8_t> bytes) {
    if (!m_impl || !m_impl->decoder)
        return std::nullopt;
    // Only Annex B access units: they open with a start code.
    bool start_code = bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 &&
                      (bytes[2] == 1 || (bytes[2] == 0 && bytes[3] == 1));
    if (!start_code || bytes.size() > (64u << 20))
        return std::nullopt;
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    DECODING_STATE state =
        m_impl->decoder->DecodeFrameNoDelay(bytes.data(), static_cast<int>(bytes.size()), planes, &info);
    if (state != dsErrorFree || info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2])
        return std::nullopt;
    int w = info.UsrData.sSystemBuffer.iWidth;
    int h = info.UsrData.sSystemBuffer.iHeight;
    if (w <= 0 || h <= 0 || w > static_cast<int>(kMaxDimension) || h > static_cast<int>(kMaxDimension))
        return std::nullopt;
    VideoFrame frame{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
    frame.rgba.resize(static_cast<size_t>(w) * h * 4);
    i420_to_rgba(planes[0], info.UsrData.sSystemBuffer.iStride[0], planes[1], planes[2],
                 info.UsrData.sSystemBuffer.iStride[1], frame.width, frame.height, frame.rgba.data());
    return frame;
}

} // namespace kavu::callstream
