#pragma once

#include <ui/access_node.h>
#include <ui/geometry.h>

#include <memory>
#include <string>
#include <vector>

namespace kavu::ui {

// What an assistive technology asked of a node; the UI thread carries it out
// between frames.
struct AccessRequest {
    enum class Kind { Click, Focus, SetText, InsertText };
    Kind kind = Kind::Click;
    std::string node_id;
    Rect bounds;      // where the node was in the tree the request was made on
    std::string text; // SetText, InsertText
};

// Publishes the window's accessibility tree on the desktop's accessibility
// bus (AT-SPI), so that screen readers and other assistive technologies see
// its controls, follow the keyboard focus, act on controls and hear live
// regions.
//
// A worker thread owns the bus connection and answers every query from the
// latest snapshot it was handed; the UI thread only hands over a tree when
// it changed and collects the requests made of it. Until an assistive
// technology listens (or when there is no accessibility bus at all) nothing
// is asked of the UI thread: wanted() stays false.
class AccessibilityBridge {
public:
    // `app_name` names the application to assistive technologies.
    explicit AccessibilityBridge(std::string app_name);
    ~AccessibilityBridge();
    AccessibilityBridge(const AccessibilityBridge&) = delete;
    AccessibilityBridge& operator=(const AccessibilityBridge&) = delete;

    // True once an assistive technology listens: the UI thread then hands
    // over the tree after every frame that changed it.
    bool wanted() const;
    // Hands over the tree of the latest frame (UI thread). `origin` is where
    // the window's drawable area begins on the desktop, in points; `scale`
    // is drawable pixels per point (the tree's bounds are pixels).
    void publish(const AccessNode& tree, Point origin, double scale);
    // The window gained or lost the desktop's focus (UI thread): screen
    // readers follow the active window.
    void set_window_active(bool active);
    // The requests made since the last call (UI thread).
    std::vector<AccessRequest> take_requests();
    // Waits until the bridge is on the bus (or found none); for tests.
    bool wait_registered(int timeout_ms);

    struct Worker;

private:
    std::unique_ptr<Worker> m_worker;
    AccessNode m_last; // the tree last handed over
    Point m_origin;
    double m_scale = 1;
    bool m_published = false;
};

} // namespace kavu::ui
