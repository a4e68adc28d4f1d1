// Screen-capture requests through the desktop's ScreenCast portal
// (org.freedesktop.portal.ScreenCast) over D-Bus, each on a thread of its
// own with its own main context: CreateSession, SelectSources and Start,
// each answered by a Response signal on its request object, then
// OpenPipeWireRemote for the remote the stream is read through. The
// session is handed to the caller with the answer and closed when dropped.
#include <ui/capture.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kavu::ui::capture {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* kSession = "org.freedesktop.portal.Session";
// How long a person may take to answer the portal's dialog.
constexpr auto kAnswerLimit = std::chrono::seconds(120);
// The portal's "persist until revoked".
constexpr uint32_t kPersistUntilRevoked = 2;

std::mutex g_token_mutex;
std::optional<std::filesystem::path> g_token_file;

std::optional<std::filesystem::path> token_file() {
    std::lock_guard lock(g_token_mutex);
    return g_token_file;
}

// The stored restore token, or nothing when there is none or the file holds
// something else than one short printable word.
std::optional<std::string> read_token(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string token(512, '\0');
    in.read(token.data(), static_cast<std::streamsize>(token.size()));
    token.resize(static_cast<size_t>(in.gcount()));
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
        token.pop_back();
    if (token.empty() || token.size() >= 512)
        return std::nullopt;
    for (char c : token)
        if (c <= ' ' || c > '~')
            return std::nullopt;
    return token;
}

// Replaces the stored token whole: a temporary file beside it, synced, then
// renamed over it, so that a crash leaves the old token or the new one.
void write_token(const std::filesystem::path& path, const std::string& token) {
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    std::string temp = path.string() + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = token + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0)
        ::unlink(temp.c_str());
}

struct Response {
    bool done = false;
    uint32_t code = 2;
    GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                 gpointer data) {
    auto* response = static_cast<Response*>(data);
    if (response->done)
        return;
    g_variant_get(parameters, "(u@a{sv})", &response->code, &response->results);
    response->done = true;
}

class Portal {
public:
    explicit Portal(GDBusConnection* bus) : m_bus(bus) {
        std::string name = g_dbus_connection_get_unique_name(bus);
        for (char c : name.substr(name.rfind(':') == 0 ? 1 : 0))
            m_sender += c == '.' ? '_' : c;
    }

    // Calls `method` with its arguments (the options dictionary last, its
    // handle_token filled in) and waits for the request's Response. The
    // results, or an error text.
    std::variant<GVariant*, std::string> call(const char* method, GVariant* leading, GVariantBuilder* options,
                                              GMainContext* context) {
        std::string token = "kavu" + std::to_string(++m_requests);
        std::string path = std::string(kPortalPath) + "/request/" + m_sender + "/" + token;
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        Response response;
        guint subscription = g_dbus_connection_signal_subscribe(
            m_bus, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, on_response, &response, nullptr);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
        if (leading) {
            GVariantIter it;
            g_variant_iter_init(&it, leading);
            while (GVariant* child = g_variant_iter_next_value(&it)) {
                g_variant_builder_add_value(&args, child);
                g_variant_unref(child);
            }
            g_variant_unref(leading);
        }
        g_variant_builder_add_value(&args, g_variant_builder_end(options));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, kPortal, kPortalPath, kScreenCast, method,
                                                      g_variant_builder_end(&args), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &error);
        if (!reply) {
            std::string text =
                std::string("screen capture unavailable: ") + (error ? error->message : "no portal");
            if (error)
                g_error_free(error);
            g_dbus_connection_signal_unsubscribe(m_bus, subscription);
            return text;
        }
        g_variant_unref(reply);
        auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
        while (!response.done && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(context, FALSE) || (g_usleep(10'000), true);
        g_dbus_connection_signal_unsubscribe(m_bus, subscription);
        if (!response.done)
            return std::string();
        if (response.code != 0) {
            if (response.results)
                g_variant_unref(response.results);
            return std::string(response.code == 1 ? "screen sharing was refused"
                                                  : "the screen-capture portal failed");
        }
        return response.results;
    }

private:
    GDBusConnection* m_bus;
    std::string m_sender;
    int m_requests = 0;
};

void run(std::shared_ptr<ScreenCaptureChannel> channel, bool monitors, bool windows, bool cursor) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    auto finish = [&] {
        if (bus)
            g_object_unref(bus);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    };
    if (!bus) {
        channel->send(std::string("screen capture unavailable: ") +
                      (error ? error->message : "no session bus"));
        if (error)
            g_error_free(error);
        finish();
        return;
    }
    Portal portal(bus);
    // An empty error text: no answer in time; the channel closes.
    auto fail = [&](std::string text) {
        if (text.empty())
            channel->close();
        else
            channel->send(std::move(text));
        finish();
    };

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string("kavu_session"));
    auto created = portal.call("CreateSession", nullptr, &options, context);
    if (auto* text = std::get_if<std::string>(&created))
        return fail(*text);
    GVariant* results = std::get<GVariant*>(created);
    const char* handle = nullptr;
    std::string session;
    if (g_variant_lookup(results, "session_handle", "&s", &handle))
        session = handle;
    g_variant_unref(results);
    if (session.empty())
        return fail("the screen-capture portal gave no session");
    // From here on the session is closed on every way out but a node
    // answer, which hands it on. It holds the bus connection: the portal
    // ends the sessions of a connection that goes away.
    auto session_object = std::make_shared<ScreenCastSession>(bus, session, -1);

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    uint32_t types = (monitors ? 1u : 0u) | (windows ? 2u : 0u);
    g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(types ? types : 1u));
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(cursor ? 2u : 1u));
    // Portals older than version 4 leave these options aside.
    std::optional<std::filesystem::path> remember = token_file();
    if (remember) {
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(kPersistUntilRevoked));
        if (std::optional<std::string> token = read_token(*remember))
            g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
    }
    auto selected = portal.call("SelectSources", g_variant_ref_sink(g_variant_new("(o)", session.c_str())),
                                &options, context);
    if (auto* text = std::get_if<std::string>(&selected))
        return fail(*text);
    g_variant_unref(std::get<GVariant*>(selected));

    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto started = portal.call("Start", g_variant_ref_sink(g_variant_new("(os)", session.c_str(), "")),
                               &options, context);
    if (auto* text = std::get_if<std::string>(&started))
        return fail(*text);
    results = std::get<GVariant*>(started);
    // Each answer carries the token for the next request (GNOME's portal
    // gives the same one again), or none when the person did not ask to
    // remember the source; then the old one is of no use either.
    if (remember) {
        const char* token = nullptr;
        std::error_code ignored;
        if (g_variant_lookup(results, "restore_token", "&s", &token) && token && *token)
            write_token(*remember, token);
        else
            std::filesystem::remove(*remember, ignored);
    }
    std::optional<uint32_t> node;
    if (GVariant* streams = g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})"))) {
        if (g_variant_n_children(streams) > 0) {
            uint32_t id = 0;
            GVariant* props = nullptr;
            g_variant_get_child(streams, 0, "(u@a{sv})", &id, &props);
            node = id;
            if (props)
                g_variant_unref(props);
        }
        g_variant_unref(streams);
    }
    g_variant_unref(results);
    if (!node)
        return fail("the screen-capture portal gave no stream");
    // The stream's node is reachable through the remote the portal opens
    // for this session (in a sandbox, through nothing else). A portal that
    // cannot open one leaves the default remote.
    GUnixFDList* fds = nullptr;
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    GVariant* remote = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", session.c_str(), &none), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        30'000, nullptr, &fds, nullptr, &error);
    int fd = -1;
    if (remote) {
        gint32 index = -1;
        g_variant_get(remote, "(h)", &index);
        if (fds)
            fd = g_unix_fd_list_get(fds, index, nullptr);
        g_variant_unref(remote);
    } else if (error) {
        g_error_free(error);
        error = nullptr;
    }
    if (fds)
        g_object_unref(fds);
    session_object->set_pipewire_fd(fd);
    channel->send(*node, std::move(session_object));
    finish();
}

} // namespace

ScreenCastSession::ScreenCastSession(GDBusConnection* bus, std::string handle, int pipewire_fd)
    : m_bus(bus ? G_DBUS_CONNECTION(g_object_ref(bus)) : nullptr), m_handle(std::move(handle)),
      m_fd(pipewire_fd) {}

ScreenCastSession::~ScreenCastSession() {
    close();
}

void ScreenCastSession::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    GDBusConnection* bus = std::exchange(m_bus, nullptr);
    if (!bus)
        return;
    // The portal's answer is awaited on a thread of its own, which keeps the
    // connection until the call went out.
    std::thread([bus, handle = m_handle] {
        GVariant* reply =
            g_dbus_connection_call_sync(bus, kPortal, handle.c_str(), kSession, "Close", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5'000, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        g_object_unref(bus);
    }).detach();
}

void remember_choices_in(std::filesystem::path path) {
    std::lock_guard lock(g_token_mutex);
    g_token_file = std::move(path);
}

std::shared_ptr<ScreenCaptureChannel> request_screen_capture(bool monitors, bool windows, bool cursor) {
    auto channel = std::make_shared<ScreenCaptureChannel>();
    std::thread(run, channel, monitors, windows, cursor).detach();
    return channel;
}

} // namespace kavu::ui::capture
