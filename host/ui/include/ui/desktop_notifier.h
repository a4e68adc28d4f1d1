#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kavu::ui {

// One desktop notification. `key` comes back from take_activated() when the
// person activates it.
struct DesktopNotification {
    std::string summary;
    std::string body;
    std::string key;
    bool operator==(const DesktopNotification&) const = default;
};

// Desktop notifications through the freedesktop Notifications service on
// the session bus. Sending never blocks the caller: a worker thread owns the
// bus connection, and a session without the service drops notifications.
class DesktopNotifier {
public:
    // `app_name` and `desktop_entry` name the application to the service.
    DesktopNotifier(std::string app_name, std::string desktop_entry);
    ~DesktopNotifier();
    DesktopNotifier(const DesktopNotifier&) = delete;
    DesktopNotifier& operator=(const DesktopNotifier&) = delete;

    void notify(DesktopNotification notification);
    // Keys of the notifications activated since the last call.
    std::vector<std::string> take_activated();
    // Waits until everything asked so far was answered by the service (or
    // failed); for tests, never the UI.
    bool flush(std::chrono::milliseconds timeout);

    struct Worker;

private:
    std::unique_ptr<Worker> m_worker;
};

} // namespace kavu::ui
