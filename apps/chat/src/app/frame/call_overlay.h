#pragma once

// The call in the frame: what the stage and the card are drawn from, the
// floating surface the card is to the toolkit, and the card's placement.
#include "app/frame/paint.h"
#include "render_call/call_picture.h"

#include <ui/app.h>
#include <ui/geometry.h>
#include <ui/scene.h>

#include <optional>
#include <string>
#include <string_view>

namespace chat::app {

class ChatApp;

inline constexpr std::string_view kCallSurfacePrefix = "chat-call:";
// The layout node of the area the attached card lives in.
inline constexpr std::string_view kCallAreaNode = "chat.call-card-area";
// Above this zoom the card is not drawn inside the window.
inline constexpr double kCardMaxZoom = 1.25;

// The floating surface the card is, as handed to the toolkit.
struct CallSurfaceDescriptor {
    std::string key;     // "chat-call:" and the channel id
    std::string title;   // "Active call"
    std::string owner;   // the application id
    std::string handle;  // "active-call:" and the channel id
    kavu::ui::Rect rect; // the card
    double width = 0;
    double height = 0;
    bool detached = false;
    bool operator==(const CallSurfaceDescriptor&) const = default;
};

// The call as the stage and the card show it: the local person's tile
// first, then the other participants in the document's order.
render_call::CallPicture call_picture(const ChatApp& app);

// "chat-call:" and the channel while in a call.
std::optional<std::string> call_surface_key(const ChatApp& app);
// The card as a floating surface, while the call is shown as the card.
std::optional<CallSurfaceDescriptor> call_surface_descriptor(const ChatApp& app);

bool call_stage_shown(const ChatApp& app);
// Where the card stands in this frame (its hand-off included).
kavu::ui::Rect call_card_rect(const ChatApp& app);
// The area the attached card's video part may take inside a window: below
// the header and above the composer, with room for the card around it;
// within x0..x1 above `bottom` when given.
kavu::ui::Rect call_card_area(kavu::ui::Rect window, double zoom, double open_fraction);
kavu::ui::Rect call_card_area(kavu::ui::Rect window, double zoom, double open_fraction, double x0, double x1,
                              double bottom);
// The same over the main column and above the composer of the last frame.
kavu::ui::Rect call_card_area(const ChatApp& app, kavu::ui::Rect window, double zoom);
// Gives the placement the area, its size made for `zoom`.
void place_call_card(ChatApp& app, kavu::ui::Rect area, double zoom);

// The expanded stage over `area` with its controls.
void draw_call_stage(ChatApp& app, FramePaint& paint, kavu::ui::Rect area);
// The card drawn where it stands on the desktop.
void draw_detached_call_card(ChatApp& app, kavu::ui::Scene& scene, const kavu::ui::FrameContext& frame);

// The card leaves the window for `card` (window coordinates), or comes back
// with the hand-off; false when there is no card.
bool detach_call_card(ChatApp& app, kavu::ui::Rect card);
bool reattach_call_card(ChatApp& app);

// A fresh start for the stage and card: no drag, no hover, the list at rest.
void reset_call_overlay(ChatApp& app);

} // namespace chat::app
