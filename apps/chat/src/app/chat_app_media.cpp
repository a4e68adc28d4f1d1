// The call's media as ChatApp runs it inside the media tick: capture of the
// microphone, routing of received packets to playback, the cues.
#include "app/chat_app.h"

#include <limits>

namespace chat::app {

namespace {

// `step_ms` times the sequence number, saturating at the largest value.
MediaTime media_time(uint64_t sequence, uint64_t step_ms) {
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
    if (!m_flags.live)
        return;
    const LocalCall& call = m_call->call();
    bool microphone = !call.muted && !call.deafened && permitted(CallPermission::Microphone);
    m_audio->capture(microphone, [&](std::vector<uint8_t> packet) {
        return m_call->publish_media(m_identity.id, MediaKind::Microphone,
                                     media_time(m_call->media_sequence(), audio::kPacketMs),
                                     std::move(packet));
    });
}

void ChatApp::stop_media_source(MediaKind kind) {
    if (kind == MediaKind::Microphone)
        m_audio->drop_capture();
}

void ChatApp::reset_call_media() {
    m_audio->reset();
    m_call_frames.clear();
}

void ChatApp::route_media(const MediaPacket& packet) {
    switch (packet.kind) {
    case MediaKind::Microphone:
        if (m_flags.live)
            m_audio->receive(packet.id, packet.payload, m_call->call().deafened);
        break;
    case MediaKind::Camera:
    case MediaKind::ScreenShare:
        break;
    }
}

} // namespace chat::app
