#include "media/gst_pipeline.h"

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <string>

namespace chat::gst {

namespace {

// State changes handed to the pool and not finished. Never destroyed: a
// task the exit did not wait for may still finish after static objects go.
struct PendingChanges {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
};

PendingChanges& pending_changes() {
    static auto* pending = new PendingChanges;
    return *pending;
}

void change_queued() {
    PendingChanges& pending = pending_changes();
    std::lock_guard lock(pending.mutex);
    ++pending.count;
}

void change_finished() {
    PendingChanges& pending = pending_changes();
    std::lock_guard lock(pending.mutex);
    if (--pending.count == 0)
        pending.done.notify_all();
}

} // namespace

bool init() {
    static const bool ok = [] {
        GError* error = nullptr;
        bool done = gst_init_check(nullptr, nullptr, &error);
        if (error)
            g_error_free(error);
        if (done)
            std::atexit([] { settle(kSettleAtExit); });
        return done;
    }();
    return ok;
}

bool settle(std::chrono::milliseconds limit) {
    PendingChanges& pending = pending_changes();
    std::unique_lock lock(pending.mutex);
    return pending.done.wait_for(lock, limit, [&] { return pending.count == 0; });
}

// What the pool's tasks and the owner share: the order of state changes
// (a stop never overtaken by an earlier start) and the start's outcome.
struct Pipeline::Shared {
    std::mutex order;
    bool closing = false;
    std::atomic<bool> change_failed{false};
};

namespace {

struct Task {
    std::shared_ptr<Pipeline::Shared> shared;
    bool play = false;
};

void run_task(GstElement* element, gpointer data) {
    auto* task = static_cast<Task*>(data);
    std::lock_guard lock(task->shared->order);
    if (task->play) {
        if (task->shared->closing)
            return;
        if (gst_element_set_state(element, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
            task->shared->change_failed = true;
    } else {
        task->shared->closing = true;
        gst_element_set_state(element, GST_STATE_NULL);
    }
}

void free_task(gpointer data) {
    delete static_cast<Task*>(data);
    change_finished();
}

bool has_property(GstElement* element, const char* name) {
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

void tune_element(GstBin*, GstBin*, GstElement* element, gpointer data) {
    const auto* buffers = static_cast<const AudioBuffers*>(data);
    if (!has_property(element, "buffer-time") || !has_property(element, "latency-time"))
        return;
    bool source = GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SOURCE);
    bool sink = GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK);
    if (source)
        g_object_set(element, "buffer-time", static_cast<gint64>(buffers->source_buffer_us), "latency-time",
                     static_cast<gint64>(buffers->source_latency_us), nullptr);
    else if (sink) {
        g_object_set(element, "buffer-time", static_cast<gint64>(buffers->sink_buffer_us), "latency-time",
                     static_cast<gint64>(buffers->sink_latency_us), nullptr);
        // A gap in the timestamps is a new start: play at the new time at
        // once instead of stretching the old timeline for a second.
        if (has_property(element, "discont-wait"))
            g_object_set(element, "discont-wait", static_cast<guint64>(0), nullptr);
    }
}

void free_buffers(gpointer data, GClosure*) {
    delete static_cast<AudioBuffers*>(data);
}

} // namespace

Pipeline::Pipeline(GstElement* pipeline) : m_pipeline(pipeline), m_shared(std::make_shared<Shared>()) {}

std::unique_ptr<Pipeline> Pipeline::parse(std::string_view launch) {
    if (!init())
        return nullptr;
    GError* error = nullptr;
    GstElement* element = gst_parse_launch(std::string(launch).c_str(), &error);
    if (error) {
        g_error_free(error);
        if (element)
            gst_object_unref(element);
        return nullptr;
    }
    if (!element)
        return nullptr;
    if (!GST_IS_PIPELINE(element)) {
        gst_object_ref_sink(element);
        gst_object_unref(element);
        return nullptr;
    }
    // The result may be floating: take it over as the one reference.
    if (g_object_is_floating(element))
        gst_object_ref_sink(element);
    return std::unique_ptr<Pipeline>(new Pipeline(element));
}

Pipeline::~Pipeline() {
    stop();
    // The pool's task holds its own reference until the null state is set.
    gst_object_unref(m_pipeline);
}

GstElement* Pipeline::element(const char* name) const {
    GstElement* found = gst_bin_get_by_name(GST_BIN(m_pipeline), name);
    if (!found)
        return nullptr;
    // The pipeline keeps the element alive as long as it lives.
    gst_object_unref(found);
    return found;
}

void Pipeline::tune_audio(AudioBuffers buffers) {
    if (m_tune_handler)
        return;
    m_tune_handler = g_signal_connect_data(m_pipeline, "deep-element-added", G_CALLBACK(tune_element),
                                           new AudioBuffers(buffers), free_buffers, GConnectFlags(0));
    // Elements that are already there (a source named in the string).
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(m_pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
        tune_element(nullptr, nullptr, GST_ELEMENT(g_value_get_object(&item)), &buffers);
        g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
}

void Pipeline::start() {
    if (m_started)
        return;
    m_started = std::chrono::steady_clock::now();
    change_queued();
    gst_element_call_async(m_pipeline, run_task, new Task{m_shared, true}, free_task);
}

void Pipeline::stop() {
    if (m_stop_requested.exchange(true))
        return;
    change_queued();
    gst_element_call_async(m_pipeline, run_task, new Task{m_shared, false}, free_task);
}

Pipeline::Health Pipeline::health() {
    if (m_failed)
        return Health::Failed;
    if (m_shared->change_failed) {
        m_failed = true;
        return Health::Failed;
    }
    // Nobody else reads this bus: every message is taken here, so it never
    // grows.
    GstBus* bus = gst_element_get_bus(m_pipeline);
    while (GstMessage* message = gst_bus_pop(bus)) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
            m_failed = true;
        gst_message_unref(message);
    }
    gst_object_unref(bus);
    if (m_failed)
        return Health::Failed;
    GstState current = GST_STATE_NULL;
    gst_element_get_state(m_pipeline, &current, nullptr, 0);
    if (current == GST_STATE_PLAYING)
        return Health::Playing;
    if (m_started && std::chrono::steady_clock::now() - *m_started > kStartLimit) {
        m_failed = true;
        return Health::Failed;
    }
    return Health::Starting;
}

std::optional<uint64_t> Pipeline::running_time_ns() const {
    GstClock* clock = gst_element_get_clock(m_pipeline);
    if (!clock)
        return std::nullopt;
    GstClockTime now = gst_clock_get_time(clock);
    GstClockTime base = gst_element_get_base_time(m_pipeline);
    gst_object_unref(clock);
    if (now == GST_CLOCK_TIME_NONE || base == GST_CLOCK_TIME_NONE || now < base)
        return std::nullopt;
    return now - base;
}

} // namespace chat::gst
