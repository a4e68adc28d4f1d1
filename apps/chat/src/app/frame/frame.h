#pragma once

#include "app/frame/paint.h"

#include <ui/app.h>
#include <ui/scene.h>

#include <cstdint>
#include <string_view>

namespace chat {
struct ViewState;
}

namespace chat::app {

class ChatApp;
struct SharingDialog;

// Logical widths of the frame's columns and its breakpoints, compared with
// the window's width divided by the zoom.
inline constexpr double kRailWidth = 68;
inline constexpr double kLeftPanelWidth = 316; // rail and sidebar
inline constexpr double kRightPanelWidth = 360;
inline constexpr double kHeaderHeight = 60;
inline constexpr double kNarrowBelow = 760;   // the left panel becomes an overlay
inline constexpr double kCompactBelow = 1040; // the right panel becomes an overlay

// Draws the whole interface into the scene and replaces the app's hit
// regions with the ones this frame registered.
void draw_frame(ChatApp& app, kavu::ui::Scene& scene, const kavu::ui::FrameContext& frame);

// The unread messages of every listed conversation: the rail's inbox badge.
uint64_t total_unread(const ViewState& view);

// The floating call card, drawn over the panels and under the popups (the
// expanded stage is drawn by the main column, call_overlay.h).
void draw_call_overlay(ChatApp& app, FramePaint& paint);
// Advances the card's participants list and its hand-off into the window;
// true while either still moves.
bool advance_call_overlay(ChatApp& app, kavu::ui::Instant now);

// The open sharing dialog (invite or join) over its backdrop.
void draw_sharing_dialog(ChatApp& app, FramePaint& paint);
// Its title and the note on what it shares.
std::string_view sharing_title(const SharingDialog& dialog);
std::string_view sharing_note(const SharingDialog& dialog);

} // namespace chat::app
