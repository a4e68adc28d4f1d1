/*
 * Wraps the OpenH264 encoder and decoder for the call stream and uses libyuv to convert between
 * interleaved RGBA and the I420 planes they work in. The encoder's create checks size and rate,
 * then sets up a single-layer, bitrate-controlled stream whose slicing and bitrate depend on the
 * content kind. Encode converts each frame into a reused buffer, encodes it and joins the layers'
 * NAL units into one access unit. The decoder checks each access unit's start code and size,
 * decodes it without delay and returns an RGBA frame, or nothing on any failure. Both keep the
 * library handle in an Impl whose destructor uninitializes and destroys it.
 */
#include "callstream/callstream.h"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <wels/codec_api.h>

#include <algorithm>

namespace kavu::callstream {

// Owns the encoder handle, which stays null until WelsCreateSVCEncoder succeeds, so the destructor
// tears down only a handle that was created.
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
    // Sides must be even because I420 halves both dimensions for chroma, so 641×480 is refused, as
    // is a zero side or one over kMaxDimension; checking here gives a readable reason before any
    // library call.
    if (width == 0 || height == 0 || width % 2 || height % 2 || width > kMaxDimension ||
        height > kMaxDimension)
        return make_error("video size " + std::to_string(width) + "×" + std::to_string(height) +
                          " is not an even size up to " + std::to_string(kMaxDimension));
    if (fps == 0 || fps > 120)
        return make_error("frame rate " + std::to_string(fps) + " is not between 1 and 120");
    // Created before the library handle, so every early return below releases the encoder through
    // Impl's destructor.
    auto impl = std::make_unique<Impl>();
    if (WelsCreateSVCEncoder(&impl->encoder) != 0 || !impl->encoder)
        return make_error("the H.264 encoder could not be created");
    int quiet = WELS_LOG_QUIET;
    impl->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt param;
    // Starts from the library defaults, so fields not set below keep valid values.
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
    // With frame skipping off, the rate control does not drop pictures to hold the bitrate, though
    // encode still handles a skipped result.
    param.bEnableFrameSkip = false;
    // The intra period counts pictures, so a keyframe comes once a second: at 30 frames a second
    // the next one after picture 0 is picture 30.
    param.uiIntraPeriod = fps;
    // Screen pictures are coded as two slices on two threads.
    param.iMultipleThreadIdc = screen ? 2 : 1;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    // The single spatial layer repeats the picture-wide size, rate and bitrate, so the layer and
    // the stream agree.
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
    // The data format is set after InitializeExt and matches the I420 pictures that encode passes
    // in.
    int format = videoFormatI420;
    impl->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    std::unique_ptr<H264Encoder> encoder(new H264Encoder());
    encoder->m_impl = std::move(impl);
    encoder->m_width = width;
    encoder->m_height = height;
    // Holds the converted picture between encodes: a full Y plane, then U and V at a quarter of
    // its size each; for 64×48 that is 3,072 + 768 + 768 = 4,608 bytes.
    encoder->m_yuv.resize(static_cast<size_t>(width) * height * 3 / 2);
    return encoder;
}

H264Encoder::~H264Encoder() = default;

void H264Encoder::force_keyframe() {
    // The next encoded picture becomes an IDR keyframe; the sender calls this for its first
    // picture and after a pause.
    m_impl->encoder->ForceIntraFrame(true);
}

Result<std::vector<uint8_t>, FrameError> H264Encoder::encode(std::span<const uint8_t> rgba) {
    // Four bytes a pixel, for example 12,288 for 64×48; any other size fails before the conversion
    // touches m_yuv.
    size_t expected = static_cast<size_t>(m_width) * m_height * 4;
    if (rgba.size() != expected)
        return FrameError{FrameError::Kind::WrongSize, "frame has " + std::to_string(rgba.size()) +
                                                           " bytes; a " + std::to_string(m_width) + "×" +
                                                           std::to_string(m_height) + " RGBA frame has " +
                                                           std::to_string(expected)};
    uint8_t* y = m_yuv.data();
    // U and V follow Y inside m_yuv, each with a half-width stride, which exactly fills the size
    // create reserved.
    uint8_t* u = y + static_cast<size_t>(m_width) * m_height;
    uint8_t* v = u + static_cast<size_t>(m_width / 2) * (m_height / 2);
    // BT.601 limited range, chroma averaged over 2×2 pixels; libyuv's
    // "ABGR" is R, G, B, A in memory order.
    int w = static_cast<int>(m_width), h = static_cast<int>(m_height);
    libyuv::ABGRToI420(rgba.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);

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
    // Set before the skip check, so a skipped picture also clears the flag that last_was_keyframe
    // reports.
    m_last_keyframe = info.eFrameType == videoFrameTypeIDR;
    // A skipped or invalid picture is not an error; the caller gets an empty vector and sends
    // nothing.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
        return out;
    // Each layer's NAL units lie back to back in its pBsBuf, so summing their lengths and copying
    // that many bytes appends the whole layer.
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

// If creation or initialisation fails, the handle is left null instead of throwing, and decode
// then returns nothing for every input.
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
        // Nulling the handle after destroying it keeps Impl's destructor from destroying it a
        // second time.
        m_impl->decoder = nullptr;
    }
}

H264Decoder::~H264Decoder() = default;
// A moved-from decoder has a null m_impl, which decode checks before touching the handle.
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;

std::optional<VideoFrame> H264Decoder::decode(std::span<const uint8_t> bytes) {
    if (!m_impl || !m_impl->decoder)
        return std::nullopt;
    // Only Annex B access units: they open with a start code.
    bool start_code = bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 &&
                      (bytes[2] == 1 || (bytes[2] == 0 && bytes[3] == 1));
    // Inputs over 64 MiB are refused before the size is narrowed to int for the library call.
    if (!start_code || bytes.size() > (64u << 20))
        return std::nullopt;
    unsigned char* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info{};
    DECODING_STATE state =
        m_impl->decoder->DecodeFrameNoDelay(bytes.data(), static_cast<int>(bytes.size()), planes, &info);
    // An iBufferStatus of 1 means a picture is ready; any other state, or a missing plane, gives
    // nothing instead of a stale picture.
    if (state != dsErrorFree || info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2])
        return std::nullopt;
    int w = info.UsrData.sSystemBuffer.iWidth;
    int h = info.UsrData.sSystemBuffer.iHeight;
    // The size comes from the stream itself, so it is bounded before it sizes the RGBA buffer.
    if (w <= 0 || h <= 0 || w > static_cast<int>(kMaxDimension) || h > static_cast<int>(kMaxDimension))
        return std::nullopt;
    VideoFrame frame{static_cast<uint32_t>(w), static_cast<uint32_t>(h), {}};
    frame.rgba.resize(static_cast<size_t>(w) * h * 4);
    // U and V share one stride, taken from the second plane, while Y keeps its own, which may be
    // wider than the picture.
    int uv_stride = info.UsrData.sSystemBuffer.iStride[1];
    libyuv::I420ToABGR(planes[0], info.UsrData.sSystemBuffer.iStride[0], planes[1], uv_stride, planes[2],
                       uv_stride, frame.rgba.data(), w * 4, w, h);
    return frame;
}

} // namespace kavu::callstream
