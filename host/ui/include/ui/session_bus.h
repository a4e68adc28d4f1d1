#pragma once

#include <optional>
#include <string>

namespace kavu::ui {

// The address of the desktop session's bus, found without starting one (X11
// autolaunch would spawn a bus of its own just to find nobody there):
// $DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus.
std::optional<std::string> session_bus_address();

} // namespace kavu::ui
