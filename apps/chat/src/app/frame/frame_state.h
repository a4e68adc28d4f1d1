#pragma once

#include "app/frame/hit_target.h"
#include "app/frame/panel_flap.h"

#include <ui/geometry.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chat::app {

// A horizontal drag over a channel row, while it lasts.
struct ChannelSwipe {
    std::string channel;
    double start_x = 0;
    double current_x = 0;
};

// The frame's own state: layout flags, side panels and the regions of the
// last drawn frame. Rebuilt or advanced at the start of every frame.
struct FrameState {
    PanelFlap left;  // workspace rail and sidebar; overlay when narrow
    PanelFlap right; // people or thread; overlay when compact
    bool narrow = false;
    bool compact = false;
    // This frame's geometry, for the parts that draw inside it.
    double main_x0 = 0;
    double main_x1 = 0;
    kavu::ui::Rect header;
    kavu::ui::Rect right_panel;
    // The open thread's rows (empty when no thread is drawn) and the number
    // of regions registered before them: the wheel scrolls the thread when
    // the topmost region under the pointer is one of its rows or lies under
    // the panel.
    kavu::ui::Rect thread_rows;
    size_t thread_regions_from = 0;
    std::optional<ChannelSwipe> swipe;
    // The sidebar's list (below its title) scrolls: how far it is lifted,
    // the list's rectangle and content height in the last frame, and a
    // target whose row the next frame scrolls into view.
    double sidebar_scroll = 0;
    kavu::ui::Rect sidebar_list;
    double sidebar_content = 0;
    std::optional<HitTarget> sidebar_reveal;
    // The message list's rows on screen this frame, by message id, cut to
    // the list's area.
    std::vector<std::pair<std::string, kavu::ui::Rect>> message_rows;
    kavu::ui::Rect message_list; // empty while no list is drawn
    // The regions of the last complete frame; events test against these.
    HitRegions regions;
};

} // namespace chat::app
