// Notifications go out from a worker thread that runs its own GLib main
// context with a private session-bus connection; the UI thread only queues
// them and collects the activations the service reports.
#include <ui/desktop_notifier.h>
#include <ui/session_bus.h>
#include <ui/wake.h>

#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kavu::ui {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

// Runs `fn` inside the worker's loop, whichever thread asks and whether or
// not the loop runs yet.
void run_in(GMainContext* context, GSourceFunc fn, gpointer data) {
    // The callback runs on the worker thread when its loop next iterates. If the loop has not
    // started yet, the source simply waits in the context.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
}

} // namespace

// `queue`, `asked`, `done` and `activated` are shared with the UI thread under `mutex`.
// `connection`, `subscriptions`, `keys` and `markup` are touched only on the worker thread, inside
// its loop's callbacks, so they need no lock.
struct DesktopNotifier::Worker {
    std::string app_name;
    std::string desktop_entry;
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    std::mutex mutex;
    std::condition_variable answered;
    std::deque<DesktopNotification> queue;
    // Every notify() increments `asked`; every notification that is sent and answered, or dropped
    // for lack of a bus, increments `done`. flush() waits until the two meet. For example, with 3
    // asked and 2 done, it keeps waiting.
    uint64_t asked = 0;
    uint64_t done = 0;
    std::vector<std::string> activated;

    // Owned by the worker thread.
    GDBusConnection* connection = nullptr;
    std::vector<guint> subscriptions;
    // Maps the id the server returned for each notification to the caller's key, so that an
    // activation can be reported by key.
    std::map<uint32_t, std::string> keys;
    bool markup = false;

    void run() {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        if (connection) {
            for (guint id : subscriptions)
                g_dbus_connection_signal_unsubscribe(connection, id);
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    void finish_one() {
        std::lock_guard lock(mutex);
        ++done;
        answered.notify_all();
    }

    // Connects lazily on the first notification. After a failure, `connection` stays null, so the
    // next notification tries again.
    bool connect() {
        if (connection)
            return true;
        std::optional<std::string> address = session_bus_address();
        if (!address)
            return false;
        GError* error = nullptr;
        connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection) {
            spdlog::debug("notifications: no session bus: {}", error->message);
            g_error_free(error);
            return false;
        }
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        // Both signals are filtered by sender, interface and path. They are subscribed while
        // `context` is the thread default, so their handlers run on the worker thread.
        subscriptions.push_back(
            g_dbus_connection_signal_subscribe(connection, kService, kService, "ActionInvoked", kPath,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_action, this, nullptr));
        subscriptions.push_back(
            g_dbus_connection_signal_subscribe(connection, kService, kService, "NotificationClosed", kPath,
                                               nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_closed, this, nullptr));
        // Servers that read the body as markup get the text escaped: a
        // message is somebody else's words, not markup.
        if (GVariant* caps = g_dbus_connection_call_sync(
                connection, kService, kPath, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr)) {
            GVariantIter* iter = nullptr;
            const gchar* cap = nullptr;
            g_variant_get(caps, "(as)", &iter);
            while (g_variant_iter_next(iter, "&s", &cap))
                markup = markup || std::string_view(cap) == "body-markup";
            g_variant_iter_free(iter);
            g_variant_unref(caps);
        }
        return true;
    }

    void send_queued() {
        std::deque<DesktopNotification> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(queue);
        }
        for (DesktopNotification& n : batch) {
            // Without a bus, the notification is dropped but still counted as done, so flush()
            // does not hang on it.
            if (!connect()) {
                finish_one();
                continue;
            }
            std::string body = n.body;
            if (markup) {
                gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
                body = escaped;
                g_free(escaped);
            }
            GVariantBuilder actions;
            g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
            // Actions come in key/label pairs: "default" is the key reported back on activation,
            // and "Open" is its label.
            g_variant_builder_add(&actions, "s", "default");
            g_variant_builder_add(&actions, "s", "Open");
            GVariantBuilder hints;
            g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                                  g_variant_new_string(desktop_entry.c_str()));
            g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
            // A replaces id of 0 asks for a new notification, and an expiry of -1 leaves the
            // timeout to the server.
            GVariant* args = g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, desktop_entry.c_str(),
                                           n.summary.c_str(), body.c_str(), &actions, &hints, -1);
            // The key travels with the asynchronous call and is freed by on_notified on both the
            // success and the error path.
            auto* pending = new std::pair<Worker*, std::string>(this, std::move(n.key));
            g_dbus_connection_call(connection, kService, kPath, kService, "Notify", args,
                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                   on_notified, pending);
        }
    }

    static void on_notified(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::pair<Worker*, std::string>> pending(
            static_cast<std::pair<Worker*, std::string>*>(data));
        Worker* self = pending->first;
        GError* error = nullptr;
        // On success, the server's id is mapped to the key. On error, the key is simply dropped,
        // and the notification can never be activated.
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error)) {
            uint32_t id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            self->keys[id] = std::move(pending->second);
        } else {
            spdlog::debug("notifications: not shown: {}", error->message);
            g_error_free(error);
        }
        self->finish_one();
    }

    static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<Worker*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)")))
            return;
        uint32_t id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        // Only the "default" action of a notification this worker sent is reported; other actions
        // and unknown ids are ignored.
        auto it = self->keys.find(id);
        if (it == self->keys.end() || std::string_view(action) != "default")
            return;
        {
            std::lock_guard lock(self->mutex);
            self->activated.push_back(it->second);
        }
        // The key is queued for take_activated(), and the UI thread is woken to collect it.
        wake_window_loop();
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<Worker*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)")))
            return;
        uint32_t id = 0;
        uint32_t reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        // An activated notification closes too; its activation comes first.
        self->keys.erase(id);
    }
};

DesktopNotifier::DesktopNotifier(std::string app_name, std::string desktop_entry)
    : m_worker(std::make_unique<Worker>()) {
    m_worker->app_name = std::move(app_name);
    m_worker->desktop_entry = std::move(desktop_entry);
    m_worker->thread = std::thread([worker = m_worker.get()] { worker->run(); });
}

// The loop is quit through the worker's own context, for the same reason run_in exists: it works
// whether or not the loop has started.
DesktopNotifier::~DesktopNotifier() {
    run_in(
        m_worker->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_worker->loop);
    m_worker->thread.join();
    g_main_loop_unref(m_worker->loop);
    g_main_context_unref(m_worker->context);
}

// Queueing happens under the lock; sending is scheduled on the worker. Several notify() calls
// before the worker runs are sent together by the first send_queued, and the later ones find an
// empty queue.
void DesktopNotifier::notify(DesktopNotification notification) {
    {
        std::lock_guard lock(m_worker->mutex);
        m_worker->queue.push_back(std::move(notification));
        ++m_worker->asked;
    }
    run_in(
        m_worker->context,
        [](gpointer data) -> gboolean {
            static_cast<Worker*>(data)->send_queued();
            return G_SOURCE_REMOVE;
        },
        m_worker.get());
}

// Returns the activated keys and leaves the list empty, so each key is handed out once.
std::vector<std::string> DesktopNotifier::take_activated() {
    std::lock_guard lock(m_worker->mutex);
    return std::exchange(m_worker->activated, {});
}

// Returns false if the timeout passes before every queued notification was answered or dropped.
bool DesktopNotifier::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_worker->mutex);
    return m_worker->answered.wait_for(lock, timeout, [&] { return m_worker->done >= m_worker->asked; });
}

} // namespace kavu::ui
