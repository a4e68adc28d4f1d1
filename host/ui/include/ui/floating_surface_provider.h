#pragma once

#include <ui/app.h>
#include <ui/geometry.h>
#include <ui/scene.h>

#include <string>
#include <string_view>
#include <vector>

namespace kavu::ui {

// A card the application lets float outside its window (a call kept visible
// while the user works elsewhere). Rectangles are in window coordinates; a
// detached surface may lie partly or wholly outside the window. In a window
// run each detached surface is shown in a small window of its own at that
// place on the desktop; its pointer input reaches the application's
// handle_event in window coordinates, like the main window's.
struct FloatingSurface {
    std::string key; // owner-chosen, e.g. "chat-call:" and a channel id
    Rect rect;
    bool detached = false;
};

class FloatingSurfaceProvider {
public:
    virtual ~FloatingSurfaceProvider() = default;
    virtual std::vector<FloatingSurface> floating_surfaces() = 0;
    // Draws a detached surface at its rectangle.
    virtual void draw_floating_surface(std::string_view key, Scene& scene, const FrameContext& frame) = 0;
    // Brings a detached surface back into the window; false when unknown.
    virtual bool reattach_floating_surface(std::string_view key) = 0;
    // Moves an attached surface out of the window to `rect` (window
    // coordinates) after a drag left it with its centre outside; false when
    // unknown or when the owner keeps it inside. An owner that detaches its
    // surfaces by itself need not implement this.
    virtual bool detach_floating_surface(std::string_view key, Rect rect) { return false; }
};

} // namespace kavu::ui
