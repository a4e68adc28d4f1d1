#pragma once

// The floating call card: header with the drag grip, the local preview,
// the participants line and list, and the button row.
#include "render_call/call_layout.h"
#include "render_call/call_picture.h"

#include <ui/scene.h>
#include <ui/theme.h>

#include <vector>

namespace chat::render_call {

struct CardLook {
    double open_fraction = 1; // of the participants list, 0..1
    kavu::ui::Point pointer{-1, -1};
    bool leave_hovered = false; // the leave button shows its hover look regardless of the pointer
    bool lifted = false;        // being dragged: a deeper shadow and the grip lit
};

// The card's controls in drawing order: the whole card and its header strip
// drag it, then the participants line and the buttons. `spacing` is the
// theme's spacing between buttons.
std::vector<CallHit> card_hits(const CardLayout& layout, const CallPicture& picture, double spacing,
                               double z);

// Draws the card around the video area `video`.
void draw_call_card(kavu::ui::Scene& scene, const kavu::ui::Theme& theme, double z, kavu::ui::Rect video,
                    const CallPicture& picture, const CardLook& look);

} // namespace chat::render_call
