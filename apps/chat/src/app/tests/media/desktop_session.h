#pragma once
// A headless desktop for the screen-sharing tests: a private session bus,
// PipeWire with its session manager, mutter without a display (one virtual
// 1280x720 monitor) and the desktop portal with GNOME's backend, so that a
// screen-capture request goes through the real ScreenCast portal and its
// stream through PipeWire. Everything lives in a directory of its own and
// in one process group, which also holds the services the bus starts on
// demand (the permission store, the document portal); the destructor ends
// the group.
#include <gio/gio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace chat::media_rig {

class DesktopSession {
public:
    static constexpr const char* kPortalBackend = "/usr/libexec/xdg-desktop-portal-gnome";
    static constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";

    // Why this machine cannot run the desktop, or nothing.
    static std::optional<std::string> unavailable() {
        for (const char* program : {"/usr/bin/dbus-daemon", "/usr/bin/pipewire", "/usr/bin/wireplumber",
                                    "/usr/bin/mutter", kPortalBackend, kPortal})
            if (access(program, X_OK) != 0)
                return std::string(program) + " is missing (scripts/setup installs it)";
        return std::nullopt;
    }

    DesktopSession() {
        m_root = std::filesystem::temp_directory_path() / ("kavu-desktop-" + std::to_string(getpid()));
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
        for (const char* dir : {"run", "config", "data", "state", "cache", "log"})
            std::filesystem::create_directories(m_root / dir);
        chmod((m_root / "run").c_str(), 0700);
        std::string root = m_root.string();
        m_env = {
            {"HOME", root},
            {"XDG_RUNTIME_DIR", root + "/run"},
            {"XDG_CONFIG_HOME", root + "/config"},
            {"XDG_DATA_HOME", root + "/data"},
            {"XDG_STATE_HOME", root + "/state"},
            {"XDG_CACHE_HOME", root + "/cache"},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + root + "/run/bus"},
            {"WAYLAND_DISPLAY", "wayland-0"},
            // Nothing here asks for the accessibility bus.
            {"NO_AT_BRIDGE", "1"},
            {"GTK_A11Y", "none"},
        };
        // The session manager's Bluetooth monitor needs logind's seats,
        // which a machine without systemd lacks; without it, it exits.
        std::filesystem::create_directories(m_root / "config/wireplumber/bluetooth.lua.d");
        std::ofstream(m_root / "config/wireplumber/bluetooth.lua.d/80-no-bluetooth.lua")
            << "bluez_monitor.enabled = false\n";

        spawn("dbus-daemon", {"dbus-daemon", "--session", "--address=" + m_env["DBUS_SESSION_BUS_ADDRESS"],
                              "--nofork", "--nopidfile", "--nosyslog"});
        if (!wait_for_file(m_root / "run/bus"))
            return;
        m_bus = g_dbus_connection_new_for_address_sync(
            m_env["DBUS_SESSION_BUS_ADDRESS"].c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (!m_bus)
            return;
        spawn("pipewire", {"pipewire"});
        if (!wait_for_file(m_root / "run/pipewire-0"))
            return;
        spawn("wireplumber", {"wireplumber"});
        spawn("mutter", {"mutter", "--headless", "--wayland", "--no-x11", "--wayland-display=wayland-0",
                         "--virtual-monitor", "1280x720"});
        if (!wait_for_name("org.gnome.Mutter.ScreenCast"))
            return;
        spawn("portal-backend", {kPortalBackend});
        if (!wait_for_name("org.freedesktop.impl.portal.desktop.gnome"))
            return;
        spawn("portal", {kPortal});
        m_ready = wait_for_name("org.freedesktop.portal.Desktop");
    }

    ~DesktopSession() {
        if (m_bus)
            g_object_unref(m_bus);
        if (m_group > 0) {
            kill(-m_group, SIGTERM);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
            while (kill(-m_group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
                while (waitpid(-m_group, nullptr, WNOHANG) > 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            kill(-m_group, SIGKILL);
            while (waitpid(-m_group, nullptr, 0) > 0) {
            }
        }
        // The document portal mounts its file system in the runtime directory.
        umount2((m_root / "run/doc").c_str(), MNT_DETACH);
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    bool ready() const { return m_ready; }
    // What failed while starting, with the end of that program's log.
    std::string failure() const { return m_failure; }

    // The environment a client of this desktop's portal needs: its bus.
    // (Its PipeWire stream comes through the descriptor the portal opens.)
    std::vector<std::string> portal_client_env() const {
        return {"DBUS_SESSION_BUS_ADDRESS=" + m_env.at("DBUS_SESSION_BUS_ADDRESS")};
    }

    // Stores what the GNOME portal stores when a person shares the first
    // monitor and asks to remember it: a permission for a host application
    // under a fresh restore token and the monitor it names. The token, or
    // nothing.
    std::optional<std::string> remember_first_monitor() {
        GVariant* state = call("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                               "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr);
        if (!state)
            return std::nullopt;
        GVariant* monitors = g_variant_get_child_value(state, 1);
        std::optional<std::string> monitor;
        if (g_variant_n_children(monitors) > 0) {
            GVariant* first = g_variant_get_child_value(monitors, 0);
            const char *connector, *vendor, *product, *serial;
            g_variant_get_child(first, 0, "(&s&s&s&s)", &connector, &vendor, &product, &serial);
            monitor = std::string(vendor) + ":" + product + ":" + serial;
            g_variant_unref(first);
        }
        g_variant_unref(monitors);
        g_variant_unref(state);
        if (!monitor)
            return std::nullopt;

        gchar* uuid = g_uuid_string_random();
        std::string token = uuid;
        g_free(uuid);
        const char* store = "org.freedesktop.impl.portal.PermissionStore";
        const char* store_path = "/org/freedesktop/impl/portal/PermissionStore";
        const char* yes[] = {"yes", nullptr};
        GVariant* granted = call(store, store_path, store, "SetPermission",
                                 g_variant_new("(sbss^as)", "screencast", TRUE, token.c_str(), "", yes));
        if (!granted)
            return std::nullopt;
        g_variant_unref(granted);
        gint64 now = g_get_real_time();
        GVariantBuilder streams;
        g_variant_builder_init(&streams, G_VARIANT_TYPE("a(uuv)"));
        g_variant_builder_add(&streams, "(uuv)", 0u, 1u, g_variant_new_string(monitor->c_str()));
        GVariant* restore = g_variant_new("(xxa(uuv))", now, now, &streams);
        GVariant* stored = call(store, store_path, store, "SetValue",
                                g_variant_new("(sbsv)", "screencast", TRUE, token.c_str(),
                                              g_variant_new("(suv)", "GNOME", 1u, restore)));
        if (!stored)
            return std::nullopt;
        g_variant_unref(stored);
        return token;
    }

private:
    void spawn(const std::string& name, std::vector<std::string> argv) {
        std::string log = (m_root / "log" / (name + ".log")).string();
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, m_group > 0 ? m_group : 0);
            int null = open("/dev/null", O_RDONLY);
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            for (const char* gone : {"DISPLAY", "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "SWAYSOCK"})
                unsetenv(gone);
            for (const auto& [key, value] : m_env)
                setenv(key.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (pid > 0) {
            if (m_group <= 0)
                m_group = pid;
            setpgid(pid, m_group);
            m_logs[pid] = log;
            m_names[pid] = name;
        }
    }

    bool wait_for_file(const std::filesystem::path& path) {
        // Generous: a loaded machine starts these slowly.
        for (int i = 0; i < 800; ++i) {
            if (std::filesystem::exists(path))
                return true;
            if (!alive())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        m_failure = "timed out waiting for " + path.string();
        return false;
    }

    bool wait_for_name(const std::string& name) {
        for (int i = 0; i < 1200; ++i) {
            GVariant* owned = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", g_variant_new("(s)", name.c_str()));
            gboolean has = FALSE;
            if (owned) {
                g_variant_get(owned, "(b)", &has);
                g_variant_unref(owned);
            }
            if (has)
                return true;
            if (!alive())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        m_failure = "timed out waiting for " + name + " on the session bus";
        return false;
    }

    // False, with the failure and its program's log, once a started
    // program has exited.
    bool alive() {
        int status = 0;
        pid_t gone = waitpid(-m_group, &status, WNOHANG);
        if (gone <= 0 || !m_names.contains(gone))
            return true;
        std::ifstream in(m_logs[gone]);
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (log.size() > 2000)
            log = log.substr(log.size() - 2000);
        m_failure = m_names[gone] + " exited (status " + std::to_string(status) + "): " + log;
        return false;
    }

    GVariant* call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, name, path, interface, method, args, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply && error) {
            m_failure = std::string(method) + ": " + error->message;
            g_error_free(error);
        }
        return reply;
    }

    std::filesystem::path m_root;
    std::map<std::string, std::string> m_env;
    std::map<pid_t, std::string> m_logs;
    std::map<pid_t, std::string> m_names;
    pid_t m_group = -1;
    GDBusConnection* m_bus = nullptr;
    bool m_ready = false;
    std::string m_failure;
};

} // namespace chat::media_rig
