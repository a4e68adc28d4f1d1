#pragma once

#include <ui/app.h>

#include <memory>
#include <string>

namespace kavu::ui {

// The continuity layer of a window run on the session bus: the object
// /org/kavu/Continuity with the interface org.kavu.Continuity1, under the
// application id as bus name when that name is free (always under the
// connection's unique name).
//
//   Deliver(s target, s kind, s payload) -> (b taken)
//   Snapshot() -> (s snapshot)            empty when there is no call
//   Restore(s snapshot) -> (b accepted)
//   signal Event(s kind, s payload)
//
// The bus is served by a thread of its own; calls are answered on the UI
// thread by serve(), which the frame loop runs before the application's
// synchronisation, so the application sees them only through its hooks.
class ContinuityEndpoint {
public:
    static constexpr const char* kPath = "/org/kavu/Continuity";
    static constexpr const char* kInterface = "org.kavu.Continuity1";

    explicit ContinuityEndpoint(std::string bus_name);
    ~ContinuityEndpoint();
    ContinuityEndpoint(const ContinuityEndpoint&) = delete;
    ContinuityEndpoint& operator=(const ContinuityEndpoint&) = delete;

    // Answers the calls that came since the last turn; true when there were any.
    bool serve(App& app);
    // Sends the application's new continuity events as Event signals.
    void publish(App& app);

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace kavu::ui
