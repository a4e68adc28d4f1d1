/*
 * Builds the call's GStreamer pipelines: the microphone encoded to Opus into an app sink, one app
 * source per remote sender decoded to the speakers, and short tone cues. schedule keeps each
 * sender's timeline in microseconds against the pipeline's running time. It restarts the timeline
 * when packets come late, grows the lead after jitter and drops packets queued too far ahead.
 * CallAudio owns all of these pipelines and replaces any failed one only after kRetryAfter. It
 * also counts dropped packets and plays each cue on a detached timer thread that stops it.
 */
#include "audio/call_audio.h"
#include "audio/opus_duration.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace chat::audio {

std::string cue_launch(int frequency) {
    // Eight buffers of a test tone at the given frequency and volume 0.3, then the source ends.
    return "audiotestsrc num-buffers=8 freq=" + std::to_string(frequency) +
           " volume=0.3 ! audioconvert ! autoaudiosink";
}

namespace {

template <typename T> T* typed_element(gst::Pipeline& pipeline, const char* name, GType type) {
    GstElement* element = pipeline.element(name);
    // Null both when the name is absent and when the element is of another type, which makes the
    // cast below valid.
    if (!element || !G_TYPE_CHECK_INSTANCE_TYPE(element, type))
        return nullptr;
    return reinterpret_cast<T*>(element);
}

} // namespace

std::optional<Capture> start_capture() {
    std::unique_ptr<gst::Pipeline> pipeline = gst::Pipeline::parse(kCaptureLaunch);
    if (!pipeline)
        return std::nullopt;
    auto* sink = typed_element<GstAppSink>(*pipeline, "sink", GST_TYPE_APP_SINK);
    if (!sink)
        return std::nullopt;
    pipeline->tune_audio({});
    // 20 ms frames, the timestamps' step, in low-delay mode.
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline->pipeline()));
    // Each element found is put in item; the reset below releases it before the next one.
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        auto* element = GST_ELEMENT(g_value_get_object(&item));
        GstElementFactory* factory = gst_element_get_factory(element);
        if (factory && g_str_equal(GST_OBJECT_NAME(factory), "opusenc")) {
            gst_util_set_object_arg(G_OBJECT(element), "frame-size", kCaptureFrameMs);
            // The coder's low-delay mode looks ahead 2.5 ms instead of 6.5
            // and keeps to full-band coding, which carries speech well at
            // the coder's default rate; about 10 ms less mouth to ear.
            gst_util_set_object_arg(G_OBJECT(element), "audio-type", "restricted-lowdelay");
        }
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    // The pipeline starts without waiting for it to play; a pipeline that fails later shows up in
    // its health.
    pipeline->start();
    return Capture{std::move(pipeline), sink};
}

std::vector<std::vector<uint8_t>> drain_capture(Capture& capture) {
    std::vector<std::vector<uint8_t>> out;
    // A timeout of 0 returns null at once when the sink is empty, so the loop never blocks.
    while (GstSample* sample = gst_app_sink_try_pull_sample(capture.sink, 0)) {
        if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                // The bytes are copied so they outlive the sample that is released below. A buffer
                // that cannot be mapped is skipped.
                out.emplace_back(map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
        }
        gst_sample_unref(sample);
    }
    return out;
}

std::optional<Playback> start_playback() {
    std::unique_ptr<gst::Pipeline> pipeline = gst::Pipeline::parse(kPlaybackLaunch);
    if (!pipeline)
        return std::nullopt;
    auto* src = typed_element<GstAppSrc>(*pipeline, "src", GST_TYPE_APP_SRC);
    if (!src)
        return std::nullopt;
    // Caps matching the capture side: Opus at 48000 Hz, one channel.
    GstCaps* caps = gst_caps_new_simple("audio/x-opus", "rate", G_TYPE_INT, 48000, "channels", G_TYPE_INT, 1,
                                        "channel-mapping-family", G_TYPE_INT, 0, nullptr);
    gst_app_src_set_caps(src, caps);
    gst_caps_unref(caps);
    gst_app_src_set_stream_type(src, GST_APP_STREAM_TYPE_STREAM);
    // Time format, so the PTS and duration set in push_audio are read as times.
    g_object_set(src, "format", GST_FORMAT_TIME, nullptr);
    // The source's own queue holds about as much as the timeline allows
    // ahead; the oldest go beyond it rather than the pusher waiting.
    g_object_set(src, "max-bytes", static_cast<guint64>(16 * 1024), "block", FALSE, nullptr);
    // Set only where this app source has the property.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(src), "leaky-type"))
        gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    pipeline->tune_audio({});
    pipeline->start();
    return Playback{std::move(pipeline), src, 0};
}

Slot schedule(Playback& playback, std::optional<uint64_t> now_us, uint64_t duration_us) {
    // A lead of 0 means not yet set, so the first call uses kLeadMs (20,000 µs).
    if (playback.lead_us == 0)
        playback.lead_us = kLeadMs * 1000;
    Slot slot;
    if (now_us) {
        // Records whether an earlier packet was scheduled against the clock, and marks this one as
        // clocked.
        bool clocked = std::exchange(playback.clocked, true);
        if (playback.next_us < *now_us + playback.lead_us) {
            // Late (the sender paused or the network held its packets):
            // the timeline starts again just ahead of the clock. Sound that
            // ran out a moment ago was jitter: start further ahead from now
            // on.
            slot.restart = playback.next_us != 0;
            // The lead grows only when the sound really ran out (next ≤ now) and did so less than
            // 200 ms ago. Example: with next 1,040,000 µs and now 1,050,000 µs, the lead goes from
            // 20,000 to 30,000 µs and next becomes 1,080,000 µs. A first start, where next was 0,
            // never counts.
            if (slot.restart && clocked && playback.next_us <= *now_us &&
                *now_us - playback.next_us < kPauseMs * 1000)
                playback.lead_us = std::min(playback.lead_us + kLeadStepMs * 1000, kMaxLeadMs * 1000);
            playback.next_us = *now_us + playback.lead_us;
        } else if (playback.next_us > *now_us + kMaxQueuedMs * 1000) {
            slot.dropped = true;
            return slot;
        }
    } else if (playback.next_us >= kMaxQueuedMs * 1000) {
        slot.dropped = true;
        return slot;
    }
    slot.pts_us = playback.next_us;
    // The timeline advances by the packet's own length, so senders using other frame sizes stay in
    // step.
    playback.next_us += duration_us;
    return slot;
}

Pushed push_audio(Playback& playback, std::span<const uint8_t> payload) {
    if (payload.empty())
        return Pushed::Nothing;
    std::optional<uint64_t> now_us;
    if (std::optional<uint64_t> now_ns = playback.pipeline->running_time_ns())
        now_us = *now_ns / 1000;
    uint64_t duration_us = opus_packet_duration_us(payload).value_or(kPacketMs * 1000);
    Slot slot = schedule(playback, now_us, duration_us);
    if (slot.dropped)
        return Pushed::Dropped;
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, payload.size(), nullptr);
    if (!buffer)
        return Pushed::Dropped;
    if (!gst_buffer_is_writable(buffer)) {
        gst_buffer_unref(buffer);
        return Pushed::Dropped;
    }
    gst_buffer_fill(buffer, 0, payload.data(), payload.size());
    // Microseconds are converted to the buffer's nanoseconds.
    GST_BUFFER_PTS(buffer) = slot.pts_us * GST_USECOND;
    GST_BUFFER_DURATION(buffer) = duration_us * GST_USECOND;
    if (slot.restart)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    // The app source takes ownership of the buffer, so it is not released here on failure.
    if (gst_app_src_push_buffer(playback.src, buffer) != GST_FLOW_OK)
        return Pushed::Dropped;
    return Pushed::Queued;
}

CallAudio::CallAudio() = default;
CallAudio::~CallAudio() = default;

void CallAudio::capture(bool may_send, const std::function<bool(std::vector<uint8_t>)>& publish) {
    if (!may_send) {
        // Without the right to send, the capture is dropped but any retry time is kept.
        m_capture.reset();
        return;
    }
    auto now = Clock::now();
    if (m_capture && m_capture->pipeline->health() == gst::Pipeline::Health::Failed) {
        m_capture.reset();
        m_capture_retry = now + kRetryAfter;
    }
    if (!m_capture) {
        if (m_capture_retry && now < *m_capture_retry)
            return;
        m_capture_retry.reset();
        m_capture = start_capture();
        if (!m_capture) {
            m_capture_retry = now + kRetryAfter;
            return;
        }
    }
    for (std::vector<uint8_t>& packet : drain_capture(*m_capture)) {
        // Packets after a refused one were already drained from the sink and are lost.
        if (!publish(std::move(packet)))
            break;
    }
}

void CallAudio::receive(std::string_view sender, std::span<const uint8_t> payload, bool deafened) {
    // Deafened or empty packets are ignored without being counted as dropped.
    if (deafened || payload.empty())
        return;
    auto now = Clock::now();
    // The std::less<> comparator lets the string_view sender find its entry without making a
    // string.
    auto it = m_playback.find(sender);
    if (it != m_playback.end() && it->second.pipeline->health() == gst::Pipeline::Health::Failed) {
        m_playback.erase(it);
        m_playback_retry[std::string(sender)] = now + kRetryAfter;
        it = m_playback.end();
    }
    if (it == m_playback.end()) {
        auto retry = m_playback_retry.find(sender);
        if (retry != m_playback_retry.end()) {
            // While a sender's retry time has not passed, its packets are counted as dropped and
            // no pipeline is started.
            if (now < retry->second) {
                ++m_dropped;
                return;
            }
            m_playback_retry.erase(retry);
        }
        std::optional<Playback> started = start_playback();
        if (!started) {
            m_playback_retry[std::string(sender)] = now + kRetryAfter;
            ++m_dropped;
            return;
        }
        it = m_playback.emplace(std::string(sender), std::move(*started)).first;
    }
    if (push_audio(it->second, payload) == Pushed::Dropped)
        ++m_dropped;
}

void CallAudio::reset() {
    // The retry timers are cleared too, so the next call may start pipelines at once; the drop
    // count and the cue stay.
    m_capture.reset();
    m_capture_retry.reset();
    m_playback.clear();
    m_playback_retry.clear();
}

const Playback* CallAudio::playback(std::string_view sender) const {
    auto it = m_playback.find(sender);
    // The pointer stays valid until the map changes.
    return it == m_playback.end() ? nullptr : &it->second;
}

void CallAudio::play_cue(bool leave) {
    if (!gst::init())
        return;
    // Recorded before parsing, so it holds even when the cue cannot be built.
    m_last_cue = leave ? Cue::Leave : Cue::Join;
    std::unique_ptr<gst::Pipeline> pipeline =
        gst::Pipeline::parse(cue_launch(leave ? kLeaveCueHz : kJoinCueHz));
    if (!pipeline)
        return;
    // Nobody reads the cue's messages.
    GstBus* bus = gst_element_get_bus(pipeline->pipeline());
    // Flushing stops messages from piling up on a bus that nothing reads.
    gst_bus_set_flushing(bus, TRUE);
    gst_object_unref(bus);
    pipeline->start();
    // Replacing m_cue releases the previous cue's pipeline. Its timer thread's weak_ptr then fails
    // to lock, so the old thread stops nothing.
    m_cue = std::move(pipeline);
    m_cue_stopped = std::make_shared<std::atomic<bool>>(false);
    // The thread holds only a weak_ptr, so it does not keep the pipeline alive. Each cue gets its
    // own flag, so an old thread never sets the flag of a newer cue.
    std::thread([weak = std::weak_ptr<gst::Pipeline>(m_cue), stopped = m_cue_stopped] {
        std::this_thread::sleep_for(kCueLength);
        if (std::shared_ptr<gst::Pipeline> cue = weak.lock()) {
            cue->stop();
            *stopped = true;
        }
    }).detach();
}

bool CallAudio::cue_sounding() const {
    // True from the start of a cue until its timer thread stops it; false when no cue was started.
    return m_cue && m_cue_stopped && !*m_cue_stopped;
}

} // namespace chat::audio
