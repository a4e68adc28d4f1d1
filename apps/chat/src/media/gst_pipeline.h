#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

typedef struct _GstElement GstElement;

namespace chat::gst {

// Initialises GStreamer once per process; false when it cannot be. The
// process then waits at exit, for at most kSettleAtExit, until the state
// changes handed to GStreamer's thread pool have run: a pipeline still
// starting then would load its device's plugins while the libraries it
// needs are being torn down.
bool init();

inline constexpr std::chrono::milliseconds kSettleAtExit{2000};

// Waits until no pipeline's state change is queued or running, for at most
// `limit`; true when none is.
bool settle(std::chrono::milliseconds limit);

// Device buffer sizes for the sound server's sources and sinks found inside
// a pipeline (the auto-plugging bins pick them while starting). The
// defaults of the sound server give 160 to 200 ms of delay; these, with
// 5 ms periods, keep a call's mouth-to-ear delay under 80 ms.
struct AudioBuffers {
    int64_t source_buffer_us = 10'000;
    int64_t source_latency_us = 5'000;
    int64_t sink_buffer_us = 20'000;
    int64_t sink_latency_us = 5'000;
};

// A pipeline built from a launch string whose state changes never run on
// the calling thread: start() and the destructor hand them to GStreamer's
// thread pool, so a source that hangs while starting (a PipeWire node that
// never delivers) cannot block the UI thread. health() tells a pipeline that
// plays from one that failed or did not reach playing in time.
class Pipeline {
public:
    enum class Health { Starting, Playing, Failed };
    static constexpr std::chrono::milliseconds kStartLimit{4000};

    // Nothing when GStreamer cannot be initialised, the string does not
    // parse or does not give a pipeline.
    static std::unique_ptr<Pipeline> parse(std::string_view launch);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // A named element of the pipeline (borrowed), or null.
    GstElement* element(const char* name) const;
    GstElement* pipeline() const { return m_pipeline; }
    // Applies the buffer sizes to every audio source and sink the pipeline
    // gets, including those the auto-plugging bins add later.
    void tune_audio(AudioBuffers buffers);

    // Asks for the playing state without waiting.
    void start();
    // Asks for the null state without waiting (the destructor does too).
    void stop();
    // Reads the pipeline's state and bus without waiting. Failed: the state
    // change failed, an error was posted, or playing was not reached within
    // kStartLimit of start().
    Health health();
    // The pipeline's running time in nanoseconds, or nothing while it has
    // no clock yet.
    std::optional<uint64_t> running_time_ns() const;

    struct Shared;

private:
    explicit Pipeline(GstElement* pipeline);

    GstElement* m_pipeline = nullptr;
    std::shared_ptr<Shared> m_shared;
    std::optional<std::chrono::steady_clock::time_point> m_started;
    bool m_failed = false;
    std::atomic<bool> m_stop_requested{false};
    AudioBuffers m_buffers;
    unsigned long m_tune_handler = 0;
};

} // namespace chat::gst
