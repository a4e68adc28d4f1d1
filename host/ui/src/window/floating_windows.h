#pragma once

#include "window/platform_window.h"

#include <ui/app.h>
#include <ui/floating_surface_provider.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavu::ui {

class CairoRenderer;

// The desktop windows of detached floating surfaces, one per surface key.
// The window loop drives it every frame: sync() with the provider's
// surfaces, route() the card windows' events, present() after the main
// window. Window coordinates are the main window's drawable pixels; a card
// window stands at the main window's desktop origin plus its surface's
// rectangle converted to points.
class FloatingWindows {
public:
    // Opens a window for each detached surface of the provider (none when
    // null) that has none, moves and resizes the others to their surface's
    // rectangle, and closes the windows of surfaces that are no longer
    // listed or no longer detached. A key listed twice keeps its first
    // surface. When the main window moved since the last sync, detached
    // surfaces are placed again (detach_floating_surface) so that their
    // windows stay where they stand on the desktop.
    void sync(FloatingSurfaceProvider* provider, PlatformWindow& window);

    // Draws every card window: the provider draws its surface at its window
    // coordinates, and the surface's corner lands on the window's corner.
    void present(FloatingSurfaceProvider& provider, CairoRenderer& renderer, const FrameContext& frame);

    // A card window's event as the application takes it.
    struct Routed {
        std::string key;
        // Pointer input in window coordinates; nothing for input a card does
        // not take (keys and focus belong to the main window's content).
        std::optional<Event> event;
        // The window manager asks to close the card: bring it back instead.
        bool close_requested = false;
    };
    // Nothing when the event is not from one of the card windows.
    std::optional<Routed> route(const WindowEvent& event, PlatformWindow& window) const;

    // Ends a drag of a floating surface the way its drop place asks: a
    // detached surface dropped with its centre over the window goes back
    // into it; an attached one dropped with its centre outside leaves it.
    static void settle_drag(FloatingSurfaceProvider& provider, Rect window);

    size_t size() const { return m_cards.size(); }
    // The card window that shows the surface `key`, if any.
    CardWindow* window_for(std::string_view key) const;

private:
    struct Card {
        std::string key;
        Rect rect;   // whole window pixels covering the surface
        Rect bounds; // desktop points last given to the window
        std::unique_ptr<CardWindow> window;
    };

    std::vector<Card> m_cards;
    std::optional<Point> m_origin; // the main window's desktop origin at the last sync
};

} // namespace kavu::ui
