#pragma once

#include "media/gst_pipeline.h"

#include <callstream/callstream.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GstAppSink GstAppSink;

namespace chat::video {

namespace callstream = kavu::callstream;

inline constexpr uint32_t kCameraWidth = 640;
inline constexpr uint32_t kCameraHeight = 480;
inline constexpr uint32_t kScreenWidth = 1280;
inline constexpr uint32_t kScreenHeight = 960;
inline constexpr uint32_t kFramesPerSecond = 30;
// Every video packet's timestamp step.
inline constexpr uint64_t kFrameMs = 33;

std::string camera_launch(uint32_t width, uint32_t height);
// With `pipewire_fd` (not -1) the node is read through that PipeWire remote,
// the one the screen-cast portal opened for the session.
std::string screen_launch(uint32_t node, uint32_t width, uint32_t height, int pipewire_fd = -1);

// A video source: a pipeline ending in the application sink "sink", which
// keeps the newest two RGBA pictures.
struct VideoCapture {
    std::unique_ptr<gst::Pipeline> pipeline;
    GstAppSink* sink = nullptr; // owned by the pipeline
    uint32_t width = 0;
    uint32_t height = 0;
};

// Builds and starts the pipeline without waiting for it to play.
std::optional<VideoCapture> start_video_capture(std::string_view launch, uint32_t width, uint32_t height);
// The newest picture waiting in the sink, or nothing. Never waits.
std::optional<std::vector<uint8_t>> latest_frame(VideoCapture& capture);

// A decoded picture of a remote sender.
using Picture = callstream::VideoFrame;

// The call's video: the camera with its encoder, the shared screen with
// its stream sender, and one decoder and one stream receiver per remote
// sender. Runs on the UI thread inside the media tick; nothing waits.
class CallVideo {
public:
    using Clock = std::chrono::steady_clock;
    // After a camera that failed to start, the next attempt waits this long.
    static constexpr std::chrono::milliseconds kCameraRetry{5000};

    CallVideo();
    ~CallVideo();

    // The camera step: without the right to send, the camera and encoder are
    // dropped. Else they are built when missing, and the newest picture is
    // encoded; a non-empty result goes to `preview`, then to `publish`.
    void camera(bool may_send, const std::function<void(std::span<const uint8_t>)>& preview,
                const std::function<bool(std::vector<uint8_t>)>& publish);
    void drop_camera();
    bool camera_running() const { return m_camera.has_value(); }
    bool camera_encoder() const { return m_encoder != nullptr; }

    // Starts capturing PipeWire node `node` (through the remote
    // `pipewire_fd` when not -1); false when the pipeline cannot be built
    // (then no sender is made either).
    bool start_screen(uint32_t node, int pipewire_fd = -1);
    // Uses a capture built by the caller (tests: a generated picture).
    bool start_screen_from(std::string_view launch);
    void stop_screen();
    bool screen_running() const { return m_screen.has_value(); }
    bool screen_sender() const { return m_sender != nullptr; }
    // The screen step: the newest picture offered to the stream sender. An
    // error's text when the stream failed.
    std::optional<std::string> screen(const std::function<bool(std::vector<uint8_t>)>& publish);

    // Received packets: the pictures they completed (the last of several
    // wins), or nothing.
    std::optional<Picture> receive_camera(std::string_view sender, std::span<const uint8_t> payload);
    std::optional<Picture> receive_screen(std::string_view sender, std::span<const uint8_t> payload);

    // Leaving the call: captures, encoder, sender, decoders and receivers go.
    void reset();
    size_t decoders() const { return m_decoders.size(); }
    size_t receivers() const { return m_receivers.size(); }

private:
    std::optional<VideoCapture> m_camera;
    std::unique_ptr<callstream::H264Encoder> m_encoder;
    std::optional<Clock::time_point> m_camera_retry;
    std::optional<VideoCapture> m_screen;
    std::unique_ptr<callstream::VideoStreamSender> m_sender;
    std::map<std::string, callstream::H264Decoder, std::less<>> m_decoders;
    std::map<std::string, callstream::VideoStreamReceiver, std::less<>> m_receivers;
};

} // namespace chat::video
