// The continuity layer on the session bus: a worker thread with its own GLib
// main context owns the bus connection and queues incoming calls; the UI
// thread answers them between frames.
#include "desktop/continuity_endpoint.h"

#include <ui/continuity.h>
#include <ui/session_bus.h>
#include <ui/wake.h>

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <mutex>
#include <thread>

namespace kavu::ui {

namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kavu.Continuity1">
    <method name="Deliver">
      <arg type="s" name="target" direction="in"/>
      <arg type="s" name="kind" direction="in"/>
      <arg type="s" name="payload" direction="in"/>
      <arg type="b" name="taken" direction="out"/>
    </method>
    <method name="Snapshot">
      <arg type="s" name="snapshot" direction="out"/>
    </method>
    <method name="Restore">
      <arg type="s" name="snapshot" direction="in"/>
      <arg type="b" name="accepted" direction="out"/>
    </method>
    <signal name="Event">
      <arg type="s" name="kind"/>
      <arg type="s" name="payload"/>
    </signal>
  </interface>
</node>)";

// Calls waiting for the UI thread; more are refused at once, so a caller
// that floods the bus cannot make the window's memory grow.
constexpr size_t kQueueLimit = 64;

struct Request {
    GDBusMethodInvocation* invocation = nullptr;
    std::string method;
    GVariant* parameters = nullptr;
};

} // namespace

// Shared between the bus thread, which fills `requests` and sets `connection`, and the UI thread,
// which drains `requests` in serve() and borrows `connection` in publish(). Both go only under
// `mutex`. The rest belongs to the worker alone.
struct ContinuityEndpoint::Worker {
    std::string bus_name;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    std::mutex mutex;
    std::deque<Request> requests;
    GDBusConnection* connection = nullptr; // set once by the worker, read under the mutex

    // Owned by the worker thread.
    GDBusNodeInfo* info = nullptr;
    guint registration = 0;
    guint owner = 0;

    // Runs on the worker thread. It makes `context` the thread default, so the bus connection's
    // callbacks are dispatched here and not on the UI thread.
    void run() {
        g_main_context_push_thread_default(context);
        if (start())
            g_main_loop_run(loop);
        // The bus name is released before the connection closes. Taking the connection out under
        // the mutex makes publish() stop borrowing it from then on.
        if (owner)
            g_bus_unown_name(owner);
        GDBusConnection* bus = nullptr;
        {
            std::lock_guard lock(mutex);
            bus = std::exchange(connection, nullptr);
        }
        if (bus) {
            if (registration)
                g_dbus_connection_unregister_object(bus, registration);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        if (info)
            g_dbus_node_info_unref(info);
        // Dispatches whatever is still pending in the context, such as the quit source, so nothing
        // is left attached when the context is popped.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    // Returns false when there is no session bus or no connection can be made. run() then skips
    // the loop and exits at once. A failed object registration is only logged: the connection is
    // still kept, and the name is still requested.
    bool start() {
        std::optional<std::string> address = session_bus_address();
        if (!address)
            return false;
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            spdlog::debug("continuity: no session bus: {}", error->message);
            g_error_free(error);
            return false;
        }
        // Keeps the process alive if the bus connection closes.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
        registration = g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, this,
                                                         nullptr, &error);
        if (!registration) {
            spdlog::warn("continuity: cannot serve {}: {}", kPath, error->message);
            g_error_free(error);
        }
        // Only a valid well-known name is requested. With DO_NOT_QUEUE, a name that another
        // process holds is not waited for: on_name_lost logs it, and the object stays reachable
        // under the connection's unique name.
        if (g_dbus_is_name(bus_name.c_str()) && !g_dbus_is_unique_name(bus_name.c_str()))
            owner = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                                 nullptr, on_name_lost, this, nullptr);
        std::lock_guard lock(mutex);
        connection = bus;
        return true;
    }

    static void on_name_lost(GDBusConnection*, const gchar* name, gpointer) {
        spdlog::debug("continuity: the bus name {} belongs to another process", name);
    }

    // Runs on the worker thread for every incoming call. The invocation is kept for later and
    // answered by serve() on the UI thread. The parameters are borrowed, so they are referenced
    // here and released after the reply.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Worker*>(data);
        {
            std::lock_guard lock(self->mutex);
            // With 64 calls already waiting, the 65th is answered at once with LimitsExceeded and
            // never reaches the UI thread.
            if (self->requests.size() < kQueueLimit) {
                self->requests.push_back(Request{
                    .invocation = invocation, .method = method, .parameters = g_variant_ref(parameters)});
                invocation = nullptr;
            }
        }
        if (invocation) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_LIMITS_EXCEEDED,
                                                  "too many continuity requests are waiting");
            return;
        }
        // Wakes the UI thread's loop so that serve() runs soon, not at the next frame that would
        // have happened anyway.
        wake_window_loop();
    }
};

ContinuityEndpoint::ContinuityEndpoint(std::string bus_name) : m_worker(std::make_unique<Worker>()) {
    m_worker->bus_name = std::move(bus_name);
    // The worker is heap-allocated, so its address stays fixed for the thread's lifetime.
    m_worker->thread = std::thread([worker = m_worker.get()] { worker->run(); });
}

// Calls still waiting are answered with NoServer first, so their callers get an error instead of
// waiting for a timeout.
ContinuityEndpoint::~ContinuityEndpoint() {
    {
        std::lock_guard lock(m_worker->mutex);
        for (Request& r : m_worker->requests) {
            g_dbus_method_invocation_return_error(r.invocation, G_DBUS_ERROR, G_DBUS_ERROR_NO_SERVER,
                                                  "the application is closing");
            g_variant_unref(r.parameters);
        }
        m_worker->requests.clear();
    }
    // Quitting goes through an idle source in the worker's context, not a direct g_main_loop_quit.
    // A quit issued before g_main_loop_run starts would be lost; the idle source waits in the
    // context until the loop runs.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_worker->loop, nullptr);
    g_source_attach(source, m_worker->context);
    g_source_unref(source);
    // After join, the worker thread is gone, so the loop and context can be released here.
    m_worker->thread.join();
    g_main_loop_unref(m_worker->loop);
    g_main_context_unref(m_worker->context);
}

// The queue is swapped out under the lock, so the application's hooks run without holding the
// mutex, and new calls can queue meanwhile.
bool ContinuityEndpoint::serve(App& app) {
    std::deque<Request> batch;
    {
        std::lock_guard lock(m_worker->mutex);
        batch.swap(m_worker->requests);
    }
    for (Request& r : batch) {
        GVariant* reply = nullptr;
        if (r.method == "Deliver") {
            const gchar* target = nullptr;
            const gchar* kind = nullptr;
            const gchar* payload = nullptr;
            // The "&s" format borrows the strings from `r.parameters`; they stay valid until the
            // unref at the end of this iteration.
            g_variant_get(r.parameters, "(&s&s&s)", &target, &kind, &payload);
            bool taken = false;
            // A message is taken only when there is a receiver and its namespace equals `target`
            // exactly; otherwise the reply is false.
            if (ContinuityReceiver* receiver = app.continuity_receiver();
                receiver && receiver->continuity_namespace() == target)
                taken = receiver->receive_continuity(
                    ContinuityMessage{.target = target, .kind = kind, .payload = payload});
            reply = g_variant_new("(b)", taken);
        } else if (r.method == "Snapshot") {
            std::optional<std::string> snapshot;
            if (CallContinuity* call = app.call_continuity())
                snapshot = call->call_snapshot();
            // A missing call hook and an empty snapshot both reply with the empty string.
            reply = g_variant_new("(s)", snapshot.value_or("").c_str());
        } else if (r.method == "Restore") {
            const gchar* snapshot = nullptr;
            g_variant_get(r.parameters, "(&s)", &snapshot);
            CallContinuity* call = app.call_continuity();
            // Replies false when the application has no call hook.
            reply = g_variant_new("(b)", call && call->restore_call(snapshot));
        }
        // `reply` stays null only for a method name matched by none of the branches above.
        if (reply)
            g_dbus_method_invocation_return_value(r.invocation, reply);
        else
            g_dbus_method_invocation_return_error(r.invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "unknown method %s", r.method.c_str());
        g_variant_unref(r.parameters);
    }
    return !batch.empty();
}

// The connection is referenced under the lock because the worker may clear and close it
// concurrently. Events are always taken from the application, even with no bus, so they are
// dropped instead of piling up.
void ContinuityEndpoint::publish(App& app) {
    CallContinuity* call = app.call_continuity();
    if (!call)
        return;
    GDBusConnection* bus = nullptr;
    {
        std::lock_guard lock(m_worker->mutex);
        if (m_worker->connection)
            bus = G_DBUS_CONNECTION(g_object_ref(m_worker->connection));
    }
    while (std::optional<ContinuityEvent> event = call->take_continuity_event()) {
        if (!bus)
            continue; // nobody could hear it
        GError* error = nullptr;
        // A failed emission is logged and the next event is still tried.
        if (!g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, "Event",
                                           g_variant_new("(ss)", event->kind.c_str(), event->payload.c_str()),
                                           &error)) {
            spdlog::debug("continuity: event not sent: {}", error->message);
            g_error_free(error);
        }
    }
    if (bus)
        g_object_unref(bus);
}

} // namespace kavu::ui
