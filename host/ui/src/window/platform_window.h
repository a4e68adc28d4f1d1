#pragma once

#include <base/result.h>
#include <ui/app.h>
#include <ui/event.h>
#include <ui/geometry.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavu::ui {

// A small borderless, always-on-top window without a taskbar entry that
// shows one card detached from the main window (a call kept in view while
// the person works in other programs).
class CardWindow {
public:
    virtual ~CardWindow() = default;
    // The id that WindowEvent::window carries for this window's events; never 0.
    virtual uint32_t id() const = 0;
    // Moves and resizes the window; `bounds` are desktop points.
    virtual void set_bounds(Rect bounds) = 0;
    // Drawable pixels per point of this window.
    virtual double device_scale() = 0;
    // As PlatformWindow::present, for this window's pixels.
    using PaintFn = std::function<void(uint8_t* data, int width, int height, int stride)>;
    virtual void present(const PaintFn& paint) = 0;
};

// An event and the window it happened in.
struct WindowEvent {
    // 0 for the main window, else the CardWindow::id of a card window.
    uint32_t window = 0;
    // Positions are drawable pixels of the main window for its events and
    // desktop points for a card window's, which moves while it is dragged.
    Event event;
    // The window manager asks to close the card window (the event is unused).
    bool close_requested = false;
};

// The window as the frame loop sees it: pixels to fill, events to read.
// The SDL implementation is the only code that talks to the platform; the
// loop itself runs against this interface (and a fake one in tests).
class PlatformWindow : public WindowServices {
public:
    // Drawable size in pixels.
    virtual Size pixel_size() = 0;
    // Drawable pixels per window point (2 on a HiDPI screen).
    virtual double device_scale() = 0;
    // Waits for events up to `timeout` (nothing: until one arrives) and
    // returns them with positions in drawable pixels; may return none.
    virtual std::vector<Event> wait_events(std::optional<std::chrono::milliseconds> timeout) = 0;
    // The same for the main window and its card windows, in the order they
    // happened. A window without card windows has only its own events.
    virtual std::vector<WindowEvent> wait_window_events(std::optional<std::chrono::milliseconds> timeout) {
        std::vector<WindowEvent> events;
        for (auto& event : wait_events(timeout))
            events.push_back(WindowEvent{.event = std::move(event)});
        return events;
    }
    virtual bool close_requested() = 0;
    virtual void cancel_close() = 0;
    // Lends the frame's pixel buffer (ARGB32 premultiplied, native order)
    // to `paint`, then shows it.
    using PaintFn = std::function<void(uint8_t* data, int width, int height, int stride)>;
    virtual void present(const PaintFn& paint) = 0;
    // Redraws asked for through WindowServices since the last call.
    virtual bool take_redraw_request() = 0;
    // Renames the main window (its title bar and task switcher entry).
    virtual void set_title(const std::string& title) {}

    // Where the main window's drawable area begins on the desktop, in points.
    virtual Point desktop_origin() { return {}; }
    // Opens a card window at `bounds` (desktop points); nothing when this
    // platform cannot (the card is then simply not shown outside the window).
    virtual std::unique_ptr<CardWindow> open_card_window(const std::string& title, Rect bounds) {
        return nullptr;
    }
};

struct WindowConfig {
    std::string title;
    Size size{1280, 800}; // window points
    // Empty: a desktop display (X11 or Wayland) or none. Tests name SDL's
    // "offscreen" driver to run the real window headless.
    std::string video_driver;
};

// Opens an SDL window; errors start with "no display" when there is no
// display to open it on.
kavu::Result<std::unique_ptr<PlatformWindow>> open_sdl_window(const WindowConfig& config);

} // namespace kavu::ui
