#pragma once

#include "media/gst_pipeline.h"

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
typedef struct _GstAppSrc GstAppSrc;

namespace chat::audio {

inline constexpr std::string_view kCaptureLaunch =
    "autoaudiosrc ! audioconvert ! audioresample ! audio/x-raw,rate=48000,channels=1 ! opusenc ! appsink "
    "name=sink sync=false max-buffers=8 drop=true";
inline constexpr std::string_view kPlaybackLaunch =
    "appsrc name=src is-live=true format=time ! opusdec ! audioconvert ! audioresample ! autoaudiosink";
std::string cue_launch(int frequency);

inline constexpr int kJoinCueHz = 523;
inline constexpr int kLeaveCueHz = 784;
inline constexpr std::chrono::milliseconds kCueLength{260};
// Every encoded packet carries 20 ms of sound, the step of the microphone
// packets' timestamps. Receivers advance a sender's timeline by the length
// each packet declares, so a sender with other frame sizes still plays at
// the right speed.
inline constexpr uint64_t kPacketMs = 20;
inline constexpr const char* kCaptureFrameMs = "20";

// The microphone: a pipeline ending in the application sink "sink".
struct Capture {
    std::unique_ptr<gst::Pipeline> pipeline;
    GstAppSink* sink = nullptr; // owned by the pipeline
};

// Builds and starts the capture pipeline without waiting for it to play.
std::optional<Capture> start_capture();
// The encoded packets waiting in the sink, oldest first. Never waits.
std::vector<std::vector<uint8_t>> drain_capture(Capture& capture);

// One remote sender's sound: a pipeline starting with the application
// source "src", and the sender's own timeline.
struct Playback {
    std::unique_ptr<gst::Pipeline> pipeline;
    GstAppSrc* src = nullptr; // owned by the pipeline
    uint64_t next_us = 0;     // presentation time of the next packet, in µs
    uint64_t lead_us = 0;     // how far ahead a new start schedules; 0: kLeadMs
    bool clocked = false;     // scheduled against the running clock before
};

// How far ahead of the pipeline's clock a sender's packets are scheduled
// when its timeline starts again (a late packet, the end of a pause), and
// how far ahead they may queue before new ones are dropped: a stalled or
// bursty stream never builds up delay. The lead starts small and grows by a
// step each time the sender's sound ran out because packets came late
// (jitter of the network or of a loaded machine), up to kMaxLeadMs; a
// pause (the timeline ran out long ago) is no reason to grow it.
inline constexpr uint64_t kLeadMs = 20;
inline constexpr uint64_t kLeadStepMs = 10;
inline constexpr uint64_t kMaxLeadMs = 60;
inline constexpr uint64_t kPauseMs = 200;
inline constexpr uint64_t kMaxQueuedMs = 160;

std::optional<Playback> start_playback();

// Where a sender's next packet goes on its timeline, given the pipeline's
// running time (none before it runs) and the packet's length.
struct Slot {
    bool dropped = false; // too far ahead: the packet is not played
    bool restart = false; // the timeline started again (a discontinuity)
    uint64_t pts_us = 0;
};
Slot schedule(Playback& playback, std::optional<uint64_t> now_us, uint64_t duration_us);

enum class Pushed { Nothing, Queued, Dropped };
// Schedules one packet at the sender's next presentation time and advances
// it by the packet's length (20 ms when the packet does not say). An empty
// payload pushes nothing.
Pushed push_audio(Playback& playback, std::span<const uint8_t> payload);

enum class Cue : uint8_t { None, Join, Leave };

// The call's sound: the microphone capture, one playback per remote
// sender, and the join and leave cues. Runs on the UI thread; nothing
// here waits on GStreamer.
class CallAudio {
public:
    using Clock = std::chrono::steady_clock;
    // After a pipeline failed (it could not start, or did not play in time),
    // the next attempt waits this long.
    static constexpr std::chrono::milliseconds kRetryAfter{2000};

    CallAudio();
    ~CallAudio();
    CallAudio(const CallAudio&) = delete;
    CallAudio& operator=(const CallAudio&) = delete;

    // The capture step of a media tick: without the right to send the
    // capture is dropped (the device is released); else it is started when
    // missing and its packets go, in order, to `publish` until it refuses
    // one.
    void capture(bool may_send, const std::function<bool(std::vector<uint8_t>)>& publish);
    void drop_capture() { m_capture.reset(); }
    // A received microphone packet of `sender`. Deafened: dropped. Else the
    // sender's playback is started on its first audible packet.
    void receive(std::string_view sender, std::span<const uint8_t> payload, bool deafened);
    // Leaving the call: the capture and every playback go, so the next call
    // starts its timelines at 0.
    void reset();
    // The join or leave cue, stopped 260 ms after it starts.
    void play_cue(bool leave);

    bool capturing() const { return m_capture.has_value(); }
    size_t playback_count() const { return m_playback.size(); }
    const Playback* playback(std::string_view sender) const;
    Cue last_cue() const { return m_last_cue; }
    // True while the last cue's pipeline has not been told to stop.
    bool cue_sounding() const;
    uint64_t dropped_packets() const { return m_dropped; }

private:
    std::optional<Capture> m_capture;
    std::optional<Clock::time_point> m_capture_retry;
    std::map<std::string, Playback, std::less<>> m_playback;
    std::map<std::string, Clock::time_point, std::less<>> m_playback_retry;
    std::shared_ptr<gst::Pipeline> m_cue;
    std::shared_ptr<std::atomic<bool>> m_cue_stopped;
    Cue m_last_cue = Cue::None;
    uint64_t m_dropped = 0;
};

} // namespace chat::audio
