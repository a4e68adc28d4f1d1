/*
 * Turns GStreamer captures into call video and decodes the video of remote senders. The launch
 * strings end in the app sink that start_video_capture checks for, and latest_frame drains that
 * sink without waiting. CallVideo drives this once per media tick. camera() builds the camera
 * capture and its H.264 encoder on demand, waits kCameraRetry before trying again after a failed
 * start, and hands each encoded picture to preview and then to publish. screen() offers the newest
 * screen picture to a stream sender. Incoming packets go to a decoder or receiver kept per sender
 * name, and reset() drops all of this state.
 */
#include "media/call_video.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

namespace chat::video {

std::string camera_launch(uint32_t width, uint32_t height) {
    return "autovideosrc ! videoconvert ! videoscale ! video/x-raw,format=RGBA,width=" +
           std::to_string(width) + ",height=" + std::to_string(height) +
           " ! appsink name=sink sync=false max-buffers=2 drop=true";
}

std::string screen_launch(uint32_t node, uint32_t width, uint32_t height, int pipewire_fd) {
    // A non-negative fd, e.g. 7, makes the source "pipewiresrc fd=7 path=…"; a negative fd leaves
    // the fd property out entirely.
    std::string remote = pipewire_fd >= 0 ? "fd=" + std::to_string(pipewire_fd) + " " : std::string();
    return "pipewiresrc " + remote + "path=" + std::to_string(node) +
           " ! videoconvert ! videoscale ! video/x-raw,format=RGBA,width=" + std::to_string(width) +
           ",height=" + std::to_string(height) + " ! appsink name=sink sync=false max-buffers=2 drop=true";
}

std::optional<VideoCapture> start_video_capture(std::string_view launch, uint32_t width, uint32_t height) {
    std::unique_ptr<gst::Pipeline> pipeline = gst::Pipeline::parse(launch);
    if (!pipeline)
        return std::nullopt;
    // latest_frame pulls from this element, so a missing or non-app "sink" refuses the capture,
    // and the parsed pipeline is destroyed on return.
    GstElement* sink = pipeline->element("sink");
    if (!sink || !GST_IS_APP_SINK(sink))
        return std::nullopt;
    // Only queues the change to playing, so the pipeline's health may still read Starting for a
    // while.
    pipeline->start();
    return VideoCapture{std::move(pipeline), GST_APP_SINK(sink), width, height};
}

std::optional<std::vector<uint8_t>> latest_frame(VideoCapture& capture) {
    std::optional<std::vector<uint8_t>> out;
    // The zero timeout never blocks, and every waiting sample is taken. Each mapped picture
    // replaces the previous copy, so only the newest survives, and nothing is returned when the
    // sink was empty. A buffer that fails to map is skipped, but its sample is still released.
    while (GstSample* sample = gst_app_sink_try_pull_sample(capture.sink, 0)) {
        if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                out.emplace(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
        }
        gst_sample_unref(sample);
    }
    return out;
}

CallVideo::CallVideo() = default;
CallVideo::~CallVideo() = default;

void CallVideo::drop_camera() {
    m_camera.reset();
    m_encoder.reset();
}

void CallVideo::camera(bool may_send, const std::function<void(std::span<const uint8_t>)>& preview,
                       const std::function<bool(std::vector<uint8_t>)>& publish) {
    if (!may_send) {
        drop_camera();
        m_camera_retry.reset();
        return;
    }
    auto now = Clock::now();
    // A camera that never starts (a PipeWire node that delivers nothing)
    // counts as failed and is tried again later.
    if (m_camera && m_camera->pipeline->health() == gst::Pipeline::Health::Failed) {
        drop_camera();
        m_camera_retry = now + kCameraRetry;
    }
    if (!m_camera) {
        // A failure at time t keeps the camera off until t + 5000 ms; calls before then return at
        // once.
        if (m_camera_retry && now < *m_camera_retry)
            return;
        m_camera_retry.reset();
        m_camera =
            start_video_capture(camera_launch(kCameraWidth, kCameraHeight), kCameraWidth, kCameraHeight);
        if (!m_camera) {
            m_camera_retry = now + kCameraRetry;
            return;
        }
        // If the encoder cannot be made, the capture stays open but every step stops at the
        // m_encoder check below. It is never retried while the capture exists.
        auto encoder = callstream::H264Encoder::create(kCameraWidth, kCameraHeight, kFramesPerSecond);
        m_encoder = encoder ? encoder.release_value() : nullptr;
    }
    if (!m_encoder)
        return;
    std::optional<std::vector<uint8_t>> frame = latest_frame(*m_camera);
    if (!frame)
        return;
    auto encoded = m_encoder->encode(*frame);
    if (!encoded || encoded->empty())
        return;
    // preview runs first because publish then takes the encoded bytes by move.
    preview(*encoded);
    publish(std::move(*encoded));
}

bool CallVideo::start_screen(uint32_t node, int pipewire_fd) {
    return start_screen_from(screen_launch(node, kScreenWidth, kScreenHeight, pipewire_fd));
}

bool CallVideo::start_screen_from(std::string_view launch) {
    // The previous capture and sender go first, so a failed start leaves no screen running.
    stop_screen();
    m_screen = start_video_capture(launch, kScreenWidth, kScreenHeight);
    if (!m_screen)
        return false;
    auto sender = callstream::VideoStreamSender::create(kScreenWidth, kScreenHeight, kFramesPerSecond);
    // A sender that cannot be made still returns true, but screen() then yields nothing.
    m_sender = sender ? sender.release_value() : nullptr;
    return true;
}

void CallVideo::stop_screen() {
    m_screen.reset();
    m_sender.reset();
}

std::optional<std::string> CallVideo::screen(const std::function<bool(std::vector<uint8_t>)>& publish) {
    if (!m_screen || !m_sender)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> frame = latest_frame(*m_screen);
    if (!frame)
        return std::nullopt;
    auto offered = m_sender->offer_frame(*frame, Clock::now());
    // The outer failure carries the error text. A success with an empty inner value publishes
    // nothing, and publish's result is ignored.
    if (!offered)
        return offered.error().display();
    if (*offered)
        publish(std::move(**offered));
    return std::nullopt;
}

std::optional<Picture> CallVideo::receive_camera(std::string_view sender, std::span<const uint8_t> payload) {
    auto it = m_decoders.find(sender);
    // Each sender keeps its decoder across packets, created on its first packet, so decoders()
    // counts the senders seen since the last reset.
    if (it == m_decoders.end())
        it = m_decoders.emplace(std::string(sender), callstream::H264Decoder()).first;
    return it->second.decode(payload);
}

std::optional<Picture> CallVideo::receive_screen(std::string_view sender, std::span<const uint8_t> payload) {
    auto it = m_receivers.find(sender);
    if (it == m_receivers.end())
        it = m_receivers.emplace(std::string(sender), callstream::VideoStreamReceiver()).first;
    std::vector<Picture> frames = it->second.push(payload);
    if (frames.empty())
        return std::nullopt;
    return std::move(frames.back());
}

void CallVideo::reset() {
    // The retry deadline is cleared so that a later call tries the camera at once.
    drop_camera();
    m_camera_retry.reset();
    stop_screen();
    m_decoders.clear();
    m_receivers.clear();
}

} // namespace chat::video
