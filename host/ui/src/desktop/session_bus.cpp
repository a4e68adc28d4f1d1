/*
 * Finds the session bus address: a non-empty DBUS_SESSION_BUS_ADDRESS wins; otherwise a socket
 * named "bus" in XDG_RUNTIME_DIR, e.g. "/tmp/rt" gives "unix:path=/tmp/rt/bus"; otherwise none.
 */
#include <ui/session_bus.h>

#include <cstdlib>
#include <filesystem>

namespace kavu::ui {

std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path socket = std::filesystem::path(runtime) / "bus";
        std::error_code ec;
        if (std::filesystem::is_socket(socket, ec))
            return "unix:path=" + socket.string();
    }
    return std::nullopt;
}

} // namespace kavu::ui
