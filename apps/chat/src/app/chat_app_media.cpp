// The call's media as ChatApp runs it inside the media tick: capture of the
// microphone, camera and screen, routing of received packets to playback
// and decoding, the cues, and the screen-capture request.
#include "app/chat_app.h"

#include <spdlog/spdlog.h>

#include <limits>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

// `step_ms` times the sequence number, saturating at the largest value.
MediaTime media_time(uint64_t sequence, uint64_t step_ms) {
    // This guards the multiplication against overflow. With `step_ms` = 20, any sequence above
    // max/20 returns the largest time instead of wrapping to a small one.
    if (sequence > std::numeric_limits<uint64_t>::max() / step_ms)
        return MediaTime::from_millis(std::numeric_limits<uint64_t>::max());
    return MediaTime::from_millis(sequence * step_ms);
}

} // namespace

void ChatApp::play_tone(CallTone tone) {
    // Screenshot runs and their tests make no sound.
    if (m_flags.live)
        m_audio->play_cue(tone == CallTone::Leave);
}

void ChatApp::capture_media() {
    // Nothing is captured outside live runs. Each capture callback stamps its packet with the
    // call's current media sequence times that source's packet or frame length, and returns
    // `publish_media`'s result to the capturer.
    if (!m_flags.live)
        return;
    const LocalCall& call = m_call->call();
    // The microphone stays off when muted, when deafened, or without permission.
    bool microphone = !call.muted && !call.deafened && permitted(CallPermission::Microphone);
    m_audio->capture(microphone, [&](std::vector<uint8_t> packet) {
        return m_call->publish_media(m_identity.id, MediaKind::Microphone,
                                     media_time(m_call->media_sequence(), audio::kPacketMs),
                                     std::move(packet));
    });

    // The camera stays off in audio-only calls or without permission. Its first callback feeds
    // each encoded frame to the local preview and asks for a redraw; its second callback publishes
    // the packet.
    bool camera = !call.audio_only && permitted(CallPermission::Camera);
    m_video->camera(
        camera,
        [&](std::span<const uint8_t> encoded) {
            m_preview->feed_frame(encoded);
            m_call_frames.local_preview = m_preview->frame();
            m_flags.redraw = true;
        },
        [&](std::vector<uint8_t> packet) {
            return m_call->publish_media(m_identity.id, MediaKind::Camera,
                                         media_time(m_call->media_sequence(), video::kFrameMs),
                                         std::move(packet));
        });

    std::optional<std::string> failure = m_video->screen([&](std::vector<uint8_t> packet) {
        return m_call->publish_media(m_identity.id, MediaKind::ScreenShare,
                                     media_time(m_call->media_sequence(), video::kFrameMs),
                                     std::move(packet));
    });
    // When screen capture reports a failure, the reason goes into the media status and the screen
    // share is dropped.
    if (failure) {
        m_call->set_media_status("Screen sharing stopped: " + *failure);
        m_call->drop_screen_share();
    }
}

kavu::Result<void> ChatApp::start_screen_capture() {
    // Only one request may wait at a time. An injected requester replaces the toolkit's request
    // when set, and a null channel from either one counts as unavailable.
    if (m_capture_request)
        return kavu::make_error("a screen-capture request is already waiting for its answer");
    m_capture_request =
        m_capture_requester ? m_capture_requester() : ui::capture::request_screen_capture(true, true, true);
    if (!m_capture_request)
        return kavu::make_error("screen capture unavailable");
    return {};
}

void ChatApp::poll_screen_share() {
    // This is polled until the request leaves Waiting. The request is then moved out, which frees
    // `start_screen_capture` for a new one. A closed channel or an error string is reported as a
    // failed answer.
    if (!m_capture_request)
        return;
    ui::capture::ScreenCaptureChannel::Answer answer;
    ui::capture::ScreenCaptureChannel::Poll state = m_capture_request->poll(answer);
    if (state == ui::capture::ScreenCaptureChannel::Poll::Waiting)
        return;
    std::shared_ptr<ui::capture::ScreenCaptureChannel> request = std::move(m_capture_request);
    if (state == ui::capture::ScreenCaptureChannel::Poll::Closed) {
        spdlog::info("screen sharing: the screen-capture request closed without an answer");
        m_call->screen_capture_answered(
            kavu::make_error("the screen-capture request closed without an answer"));
        return;
    }
    if (const std::string* error = std::get_if<std::string>(&answer)) {
        spdlog::info("screen sharing: {}", *error);
        m_call->screen_capture_answered(kavu::make_error(*error));
        return;
    }
    uint32_t node = std::get<uint32_t>(answer);
    std::shared_ptr<ui::capture::ScreenCastSession> session = request->take_session();
    // An answer that comes after the call ended starts nothing, and its
    // session ends here.
    const LocalCall& call = m_call->call();
    // Sharing starts only in a call that is not already sharing. The fd is -1 when there is no
    // session. The injected launcher is used when set, and the share is published only if the
    // start succeeded. The session is kept even when the start failed; otherwise it is released at
    // the end of this function.
    if (call.in_call && !call.sharing) {
        int remote = session ? session->pipewire_fd() : -1;
        bool started = m_screen_launch ? m_video->start_screen_from(m_screen_launch(node))
                                       : m_video->start_screen(node, remote);
        if (started)
            m_call->media().publish(MediaKind::ScreenShare);
        m_screen_session = std::move(session);
    }
    // Once a node was answered, the answer is reported as a success even if nothing started.
    m_call->screen_capture_answered({});
}

void ChatApp::stop_screen_share() {
    // The capture stops, the session is released, and the share is withdrawn from the call's
    // media.
    m_video->stop_screen();
    m_screen_session.reset();
    m_call->media().unpublish(MediaKind::ScreenShare);
}

void ChatApp::stop_media_source(MediaKind kind) {
    // Only the microphone and camera are handled here; screen sharing stops through
    // `stop_screen_share`.
    if (kind == MediaKind::Microphone)
        m_audio->drop_capture();
    else if (kind == MediaKind::Camera)
        m_video->drop_camera();
}

void ChatApp::reset_call_media() {
    m_audio->reset();
    m_video->reset();
    m_screen_session.reset();
    // The preview is cleared only when it holds a frame.
    if (m_preview->frame())
        m_preview->clear();
    m_call_frames.clear();
}

void ChatApp::route_media(const MediaPacket& packet) {
    // Microphone packets play only in live runs, with the deafened flag passed along. Camera and
    // screen packets decode into one image per sender id, replacing that sender's last image, and
    // a redraw is asked for only when the decoder yields a picture.
    switch (packet.kind) {
    case MediaKind::Microphone:
        if (m_flags.live)
            m_audio->receive(packet.id, packet.payload, m_call->call().deafened);
        break;
    case MediaKind::Camera:
        if (auto picture = m_video->receive_camera(packet.id, packet.payload)) {
            m_call_frames.camera[packet.id] =
                ui::image_from_rgba(picture->rgba, picture->width, picture->height);
            m_flags.redraw = true;
        }
        break;
    case MediaKind::ScreenShare:
        if (auto picture = m_video->receive_screen(packet.id, packet.payload)) {
            m_call_frames.screen[packet.id] =
                ui::image_from_rgba(picture->rgba, picture->width, picture->height);
            m_flags.redraw = true;
        }
        break;
    }
}

} // namespace chat::app
