#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavu::ui {

// The realtime continuity layer: a running call (or any other live activity)
// carried between the application's views, windows and processes. Messages
// come from outside the application (another process of the session, the
// desktop) and are addressed to a namespace of two dotted labels
// ("kavu.chat"); the application answers with events of its own.
struct ContinuityMessage {
    std::string target;  // the namespace the message is addressed to
    std::string kind;    // what is asked, in the namespace's own words
    std::string payload; // a JSON text, or empty
};

// An application that takes continuity messages.
class ContinuityReceiver {
public:
    virtual ~ContinuityReceiver() = default;
    // The namespace whose messages this receiver takes.
    virtual std::string_view continuity_namespace() const = 0;
    // A message addressed to continuity_namespace(); true when it was taken.
    // Whatever it asks happens at the application's next synchronisation.
    virtual bool receive_continuity(const ContinuityMessage& message) = 0;
};

// What an application reports about its call to the continuity layer.
struct ContinuityEvent {
    std::string kind;    // e.g. "call-started"
    std::string payload; // a JSON text or an error text
    bool operator==(const ContinuityEvent&) const = default;
};

// An application whose call can continue elsewhere.
class CallContinuity {
public:
    virtual ~CallContinuity() = default;
    // The active call as a JSON text; nothing when there is none.
    virtual std::optional<std::string> call_snapshot() const = 0;
    // Stores a snapshot to resume when the resume message comes; false when
    // the text is refused.
    virtual bool restore_call(std::string_view snapshot) = 0;
    // The oldest event not yet taken.
    virtual std::optional<ContinuityEvent> take_continuity_event() = 0;
};

} // namespace kavu::ui
