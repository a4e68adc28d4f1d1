// Requests to the desktop portal (org.freedesktop.portal.Desktop) over a
// private session-bus connection of the calling worker thread. A request
// answers with a Request object whose Response signal carries the result;
// the signal is subscribed before the call, at the path the portal will use.
#include "attachments/desktop_portal.h"

#include <ui/session_bus.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Passed to posix_spawnp so xdg-open inherits this process's whole environment.
extern char** environ;

namespace chat::attachments {

namespace fs = std::filesystem;
using Outcome = PortalAnswer::Outcome;

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
// How long the portal may take to accept a request (not to answer it: a
// person may keep a dialog open as long as they like).
constexpr int kCallTimeoutMs = 10'000;

// Turns a C release function into a unique_ptr deleter; each alias below pairs a GLib type with
// its own release call.
template <typename T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const { Free(p); }
};
void unref_object(GObject* o) {
    g_object_unref(o);
}
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using ContextPtr = std::unique_ptr<GMainContext, Deleter<GMainContext, g_main_context_unref>>;

// Sorts call errors into "no portal to ask", which run reports as Unavailable, and real failures:
// a bus name with no owner, an unknown method or interface, a failed activation, no reply or a
// timeout all land in the first group.
bool means_no_portal(const GError* error) {
    if (error->domain == G_IO_ERROR)
        return error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED ||
               error->code == G_IO_ERROR_DBUS_ERROR;
    if (error->domain != G_DBUS_ERROR)
        return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_FILE_NOT_FOUND:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
        return true;
    default:
        return false;
    }
}

// "GDBus.Error:org.freedesktop.DBus.Error.Failed: why" reads as "why".
std::string error_text(GError* error) {
    // Stripping rewrites the error's message in place, which is why the error is not const.
    if (g_dbus_error_is_remote_error(error))
        g_dbus_error_strip_remote_error(error);
    return error->message ? error->message : "unknown error";
}

struct Response {
    bool arrived = false;
    // Starts at a value run maps to Failed; on_response overwrites it with the portal's code.
    uint32_t code = 2;
    VariantPtr results;
};

// A body not shaped (ua{sv}) is ignored, leaving arrived false so run keeps waiting. The @ form
// hands over a new reference to the results, which VariantPtr then owns.
void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
    auto* response = static_cast<Response*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
        return;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response->code, &results);
    response->results.reset(results);
    response->arrived = true;
}

// Does nothing but return CONTINUE: firing is enough to make the blocking iteration in run return,
// so the stop token is checked every 100 ms.
gboolean wake(gpointer) {
    return G_SOURCE_CONTINUE;
}

// One portal request on its own connection and main context.
class Request {
public:
    // The new context is made this thread's default so the connection opened in run delivers its
    // signals here, where only this request iterates. Constructor and destructor must run on the
    // same thread for the push and pop to pair.
    Request() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context.get()); }
    // Subscriptions go before the close so on_response cannot write into m_response while it is
    // being destroyed.
    ~Request() {
        if (m_connection) {
            for (guint id : m_subscriptions)
                g_dbus_connection_signal_unsubscribe(m_connection, id);
            g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
            unref_object(G_OBJECT(m_connection));
        }
        if (m_timer) {
            g_source_destroy(m_timer);
            g_source_unref(m_timer);
        }
        // Let the closed connection's last callbacks run before the context goes.
        while (g_main_context_iteration(m_context.get(), FALSE)) {
        }
        g_main_context_pop_thread_default(m_context.get());
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Sends `method` of `interface` with `build(token)` as its arguments and
    // waits for the Response.
    PortalAnswer run(const char* interface, const char* method, GVariant* (*build)(const char* token, void*),
                     void* data, GUnixFDList* fds, std::stop_token stop) {
        std::optional<std::string> address = kavu::ui::session_bus_address();
        if (!address)
            return {Outcome::Unavailable, "no session bus"};
        GError* raw = nullptr;
        // A connection of its own, registered on the bus so it gets a unique name; the request
        // path below is built from that name.
        m_connection = g_dbus_connection_new_for_address_sync(
            address->c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        if (!m_connection) {
            ErrorPtr error(raw);
            return {Outcome::Unavailable, error_text(error.get())};
        }
        // Closing this connection, here or in the destructor, must not end the process.
        g_dbus_connection_set_exit_on_close(m_connection, FALSE);

        // Shared by every worker thread, atomic so concurrent requests get distinct tokens; the
        // pid keeps tokens distinct across processes, as in "kavu1234_0".
        static std::atomic<unsigned> counter{0};
        std::string token = "kavu" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        // Unique names begin with ':'; skipping it and replacing dots turns ":1.42" into "1_42",
        // giving the path …/request/1_42/kavu1234_0.
        std::string sender = g_dbus_connection_get_unique_name(m_connection) + 1;
        for (char& c : sender)
            if (c == '.')
                c = '_';
        // Subscribing before the call means a portal answering at once cannot send Response before
        // anyone listens.
        subscribe("/org/freedesktop/portal/desktop/request/" + sender + "/" + token);

        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            m_connection, kPortalName, kPortalPath, interface, method, build(token.c_str(), data),
            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, fds, nullptr, nullptr, &raw);
        if (!reply) {
            ErrorPtr error(raw);
            return {means_no_portal(error.get()) ? Outcome::Unavailable : Outcome::Failed,
                    error_text(error.get())};
        }
        const gchar* handle = nullptr;
        // The &o form borrows the path from the reply, so it is copied before the reply is
        // released.
        g_variant_get(reply, "(&o)", &handle);
        std::string handle_path = handle;
        g_variant_unref(reply);
        // Portals older than the handle token answer on a path of their own.
        if (handle_path != m_subscribed)
            subscribe(handle_path);

        // Attached to this request's context only; the destructor destroys it.
        m_timer = g_timeout_source_new(100);
        g_source_set_callback(m_timer, wake, nullptr, nullptr);
        g_source_attach(m_timer, m_context.get());
        while (!m_response.arrived) {
            if (stop.stop_requested()) {
                // Asks the portal to close its dialog without waiting for a reply; the flush makes
                // sure Close is sent before the destructor closes the connection.
                g_dbus_connection_call(m_connection, kPortalName, handle_path.c_str(),
                                       "org.freedesktop.portal.Request", "Close", nullptr, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
                g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
                return {Outcome::Cancelled, {}};
            }
            g_main_context_iteration(m_context.get(), TRUE);
        }
        // Code 1 means the person dismissed the dialog; any other non-zero code is a failure.
        if (m_response.code == 1)
            return {Outcome::Cancelled, {}};
        if (m_response.code != 0)
            return {Outcome::Failed, "the desktop did not carry it out"};
        return {Outcome::Done, {}};
    }

    // Borrowed: valid only while this Request lives, so callers read it before it goes.
    GVariant* results() const { return m_response.results.get(); }

private:
    // m_subscribed lets run skip a second subscription when the handle equals the predicted path;
    // every id is kept so the destructor can unsubscribe all.
    void subscribe(const std::string& path) {
        m_subscribed = path;
        m_subscriptions.push_back(g_dbus_connection_signal_subscribe(
            m_connection, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_response, &m_response, nullptr));
    }

    ContextPtr m_context;
    GDBusConnection* m_connection = nullptr;
    std::vector<guint> m_subscriptions;
    std::string m_subscribed;
    GSource* m_timer = nullptr;
    Response m_response;
};

// The empty first string is the parent window; current_name proposes the file name shown in the
// dialog.
GVariant* save_file_arguments(const char* token, void* data) {
    const auto* name = static_cast<const std::string*>(data);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(name->c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    return g_variant_new("(ssa{sv})", "", "Save attachment", &options);
}

// The h argument is an index into the attached descriptor list: 0 is the one descriptor
// portal_open_file passes.
GVariant* open_file_arguments(const char* token, void*) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&options, "{sv}", "writable", g_variant_new_boolean(FALSE));
    return g_variant_new("(sha{sv})", "", 0, &options);
}

GVariant* open_uri_arguments(const char* token, void* data) {
    const auto* uri = static_cast<const std::string*>(data);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    return g_variant_new("(ssa{sv})", "", uri->c_str(), &options);
}

} // namespace

PortalAnswer portal_choose_save_path(std::string_view name, std::stop_token stop) {
    // Copied so the argument builder gets a NUL-terminated string through its void pointer.
    std::string current(name);
    Request request;
    PortalAnswer answer = request.run("org.freedesktop.portal.FileChooser", "SaveFile", save_file_arguments,
                                      &current, nullptr, stop);
    if (answer.outcome != Outcome::Done)
        return answer;
    const gchar** uris = nullptr;
    // "^a&s" yields an array of strings borrowed from results, so only the array itself is freed;
    // an empty list counts as no choice, and only the first URI is used.
    if (!request.results() || !g_variant_lookup(request.results(), "uris", "^a&s", &uris) || !uris ||
        !uris[0]) {
        g_free(uris);
        return {Outcome::Failed, "the desktop chose no file"};
    }
    // Returns null for a URI outside the local file system, such as a remote location.
    gchar* path = g_filename_from_uri(uris[0], nullptr, nullptr);
    g_free(uris);
    if (!path)
        return {Outcome::Failed, "the chosen place is not a local file"};
    answer.text = path;
    g_free(path);
    return answer;
}

PortalAnswer portal_open_file(const fs::path& path, std::stop_token stop) {
    // O_CLOEXEC keeps the descriptor out of any child this process spawns.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {Outcome::Failed, std::string("cannot read the saved file: ") + std::strerror(errno)};
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1); // takes the descriptor
    Request request;
    PortalAnswer answer =
        request.run("org.freedesktop.portal.OpenURI", "OpenFile", open_file_arguments, nullptr, fds, stop);
    // Released after the request has ended, whatever its outcome.
    g_object_unref(fds);
    return answer;
}

PortalAnswer portal_open_uri(std::string_view uri, std::stop_token stop) {
    std::string address(uri);
    Request request;
    return request.run("org.freedesktop.portal.OpenURI", "OpenURI", open_uri_arguments, &address, nullptr,
                       stop);
}

std::optional<std::string> open_with_xdg_open(const fs::path& path) {
    // The path goes through as it stands; xdg-open takes a plain path as well as a URI.
    return open_uri_with_xdg_open(path.string());
}

std::optional<std::string> open_uri_with_xdg_open(const std::string& uri) {
    // All three standard streams go to /dev/null so the child never writes into this process's
    // terminal or log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The application outlives us and must not get our terminal's signals.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = "xdg-open";
    std::string argument = uri;
    // argv needs mutable strings; the local copies stay alive until posix_spawnp returns.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno.
    int spawned = ::posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return spawned == ENOENT ? "xdg-open is not installed" : std::string(std::strerror(spawned));
    // xdg-open stays while some applications run; one that has not failed
    // within a moment has handed the file over.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Polls every 20 ms for up to 3 s: exit 0 is success, exit 3 a missing helper tool, and any
    // other exit or a signal is reported as no application.
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return std::nullopt;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 3)
                return "a tool xdg-open needs is not installed";
            return "no application opens this kind of file";
        }
        // A waitpid failure other than an interrupted call is treated as success rather than as a
        // failed open.
        if (done < 0 && errno != EINTR)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Past the deadline xdg-open still runs; a detached thread reaps it when it ends so it does
    // not linger as a zombie.
    std::thread([pid] {
        int status = 0;
        (void)::waitpid(pid, &status, 0);
    }).detach();
    return std::nullopt;
}

} // namespace chat::attachments
