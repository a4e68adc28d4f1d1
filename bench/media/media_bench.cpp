// Call media figures, one `name value` pair a line:
//   mouth_to_ear_median_ms      a click played into one participant's
//                               microphone until it leaves the other's
//                               speaker: two application processes, each
//                               with its own PulseAudio daemon, in one call
//                               over QUIC on loopback
//   h264_640x480_ms             encode plus decode of one camera picture
//   h264_1280x960_ms            the same for one screen picture through
//                               the screen stream's sender and receiver
//   microphone_bytes_per_s, camera_bytes_per_s, screen_bytes_per_s
// Usage: media_bench [seconds of clicks, default 12]
#include "audio/call_audio.h"
#include "sound_rig.h"

#include <callstream/callstream.h>

#include <algorithm>
#include <cstdio>

using namespace chat;
using namespace chat::media_rig;
namespace cs = kavu::callstream;

namespace {

// Builds a w*h RGBA picture that changes with t. Red and blue are ramps that shift with t, x and
// y. Green is a 64-pixel checkerboard of 200 and 40 whose columns slide 6 pixels per step, so at
// t=10 column x falls in cell (x+60)/64. Alpha is always opaque.
std::vector<uint8_t> picture(uint32_t w, uint32_t h, int t) {
    std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
            uint32_t bx = (x + static_cast<uint32_t>(t) * 6) / 64, by = y / 64;
            p[0] = static_cast<uint8_t>((x * 3 + t * 2) % 256);
            p[1] = static_cast<uint8_t>((bx + by) % 2 ? 200 : 40);
            p[2] = static_cast<uint8_t>((y * 2 + t) % 256);
            p[3] = 255;
        }
    return rgba;
}

// Takes a copy and returns -1 for no samples, which the output then prints as the figure. For an
// even count it picks the upper middle value: four values give index 2.
double median(std::vector<double> v) {
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The defaults, -1 ms and zero bytes, are what camera_figures and screen_figures return when their
// encoder or sender cannot be created.
struct VideoFigures {
    double ms = -1;
    double bytes_per_s = 0;
};

// Times encode plus decode of 90 moving pictures. Each picture is generated before its clock
// starts.
VideoFigures camera_figures() {
    auto encoder = cs::H264Encoder::create(640, 480, 30);
    if (!encoder)
        return {};
    cs::H264Decoder decoder;
    std::vector<double> times;
    size_t bytes = 0;
    const int frames = 90;
    for (int t = 0; t < frames; ++t) {
        std::vector<uint8_t> rgba = picture(640, 480, t);
        auto start = Clock::now();
        auto encoded = (*encoder)->encode(rgba);
        // An empty or failed encode skips the decoder but still records its time. It adds no
        // bytes.
        if (encoded && !encoded->empty())
            decoder.decode(*encoded);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        bytes += encoded ? encoded->size() : 0;
    }
    // Converts bytes per frame into bytes per second at 30 frames a second: 270,000 bytes over 90
    // frames is 3,000 per frame, or 90,000 per second.
    return {median(times), static_cast<double>(bytes) / frames * 30};
}

VideoFigures screen_figures() {
    auto sender = cs::VideoStreamSender::create(1280, 960, 30);
    if (!sender)
        return {};
    cs::VideoStreamReceiver receiver;
    std::vector<double> times;
    size_t bytes = 0;
    const int frames = 90;
    // Stream timestamps come from this counter, which advances 34 ms per picture regardless of how
    // long each offer took.
    auto now = Clock::now();
    for (int t = 0; t < frames; ++t, now += std::chrono::milliseconds(34)) {
        std::vector<uint8_t> rgba = picture(1280, 960, t);
        auto start = Clock::now();
        auto chunk = (*sender)->offer_frame(rgba, now);
        // The outer check covers a failed offer and the inner one an offer that yielded no chunk.
        // Only a real chunk reaches the receiver and the byte count.
        if (chunk && *chunk) {
            receiver.push(**chunk);
            bytes += (*chunk)->size();
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return {median(times), static_cast<double>(bytes) / frames * 30};
}

} // namespace

int main(int argc, char** argv) {
    // Any given value below 4 becomes 4 seconds, including text that std::atoi reads as 0.
    int seconds = argc > 1 ? std::max(4, std::atoi(argv[1])) : 12;

    // The video figures need no sound stack, so they are measured even when the call below is
    // skipped.
    VideoFigures camera = camera_figures();
    VideoFigures screen = screen_figures();

    double mouth_to_ear = -1, microphone_bytes = -1;
    // When sound is unavailable, mouth_to_ear and microphone_bytes keep -1 and are printed that
    // way.
    if (auto why = sound_unavailable()) {
        std::fprintf(stderr, "media_bench: no sound stack (%s); mouth-to-ear not measured\n", why->c_str());
    } else {
        SoundServer ana_sound("bench-ana"), bo_sound("bench-bo");
        // Each peer process gets the client environment of its own sound server.
        Child ana({CALL_PEER, "u_ana"}, ana_sound.client_env(), true);
        Child bo({CALL_PEER, "u_bo"}, bo_sound.client_env(), true);
        std::string ana_ticket = ana.line_starting("ticket ").value_or("");
        std::string bo_ticket = bo.line_starting("ticket ").value_or("");
        // Each peer is told the other's ticket, so each side knows how to reach the other.
        ana.say("peer u_bo " + bo_ticket);
        bo.say("peer u_ana " + ana_ticket);
        // Audio only, so that cameras do not load the machine.
        for (Child* c : {&ana, &bo}) {
            c->say("join");
            c->say("audio-only");
        }
        Listener mouth(ana_sound, "micfeed.monitor");
        Listener ear(bo_sound, "speaker.monitor");
        // Gives the call three seconds to form before the first stats sample.
        std::this_thread::sleep_for(3s);
        ana.say("stats");
        auto before = ana.line_starting("stats ");
        auto clicks_started = Clock::now();
        {
            // The tone lives only inside this block, so it stops when the sleep ends and before
            // clicks_stopped is taken.
            Tone clicks(ana_sound, 0, 0.8,
                        "wave=ticks tick-interval=400000000 sine-periods-per-tick=10 freq=1000");
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
        auto clicks_stopped = Clock::now();
        ana.say("stats");
        auto after = ana.line_starting("stats ");
        std::vector<double> delays;
        // Ear onsets are gathered once. Each microphone onset is paired with the first ear onset
        // that falls 0 to 350 ms after it: onsets at -5 ms and +120 ms give 120. A click with no
        // match adds nothing.
        std::vector<Clock::time_point> ear_onsets = ear.onsets(0.2, 150ms);
        for (Clock::time_point said : mouth.onsets(0.2, 150ms)) {
            for (Clock::time_point heard : ear_onsets) {
                auto delay = std::chrono::duration<double, std::milli>(heard - said).count();
                if (delay >= 0 && delay < 350) {
                    delays.push_back(delay);
                    break;
                }
            }
        }
        // The first click finds the pipelines still settling.
        if (delays.size() > 2)
            delays.erase(delays.begin());
        mouth_to_ear = median(delays);
        unsigned long long sent_before = 0, sent_after = 0;
        // If either stats line is missing, both counts stay zero, so packets_per_s and then
        // microphone_bytes come out as zero.
        if (before && after) {
            // Skips four whitespace-separated words and reads the number after "sent=" in the
            // fifth.
            std::sscanf(before->c_str(), "%*s %*s %*s %*s sent=%llu", &sent_before);
            std::sscanf(after->c_str(), "%*s %*s %*s %*s sent=%llu", &sent_after);
        }
        // Packets a second times the size of a packet of speech-like sound:
        // measured on the capture pipeline with a tone.
        double seconds_run = std::chrono::duration<double>(clicks_stopped - clicks_started).count();
        double packets_per_s = static_cast<double>(sent_after - sent_before) / seconds_run;
        // PULSE_SERVER and PULSE_SOURCE point this process's own capture at ana's server and its
        // "mic" source.
        setenv("PULSE_SERVER", ana_sound.server().c_str(), 1);
        setenv("PULSE_SOURCE", "mic", 1);
        {
            Tone tone(ana_sound, 440, 0.5);
            std::optional<audio::Capture> capture = audio::start_capture();
            size_t bytes = 0, packets = 0;
            auto end = Clock::now() + 2s;
            // Polls every 5 ms for two seconds, and stops at once if the capture failed to start.
            while (capture && Clock::now() < end) {
                for (auto& p : audio::drain_capture(*capture)) {
                    bytes += p.size();
                    ++packets;
                }
                std::this_thread::sleep_for(5ms);
            }
            // Multiplies the mean packet size by the call's packet rate: 8,000 bytes in 100
            // packets is 80 bytes each, which at 50 packets/s gives 4,000 bytes/s.
            if (packets > 0)
                microphone_bytes = static_cast<double>(bytes) / static_cast<double>(packets) * packets_per_s;
        }
        std::fprintf(stderr, "media_bench: %zu clicks matched\n", delays.size());
    }

    std::printf("mouth_to_ear_median_ms %.1f\n", mouth_to_ear);
    std::printf("h264_640x480_ms %.2f\n", camera.ms);
    std::printf("h264_1280x960_ms %.2f\n", screen.ms);
    std::printf("microphone_bytes_per_s %.0f\n", microphone_bytes);
    std::printf("camera_bytes_per_s %.0f\n", camera.bytes_per_s);
    std::printf("screen_bytes_per_s %.0f\n", screen.bytes_per_s);
    return 0;
}
