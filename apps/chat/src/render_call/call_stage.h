#pragma once

// The expanded call: a grid of participant tiles, or a featured shared
// screen above a filmstrip, with a header line and the control bar.
#include "render_call/call_picture.h"

#include <ui/scene.h>
#include <ui/theme.h>

#include <vector>

namespace chat::render_call {

// Draws the stage over `area` (the part of the window below the
// conversation header) and appends its controls to `hits` in drawing order.
// `pointer` gives the hover look.
void draw_call_stage(kavu::ui::Scene& scene, const kavu::ui::Theme& theme, double z, kavu::ui::Rect area,
                     const CallPicture& picture, kavu::ui::Point pointer, std::vector<CallHit>& hits);

} // namespace chat::render_call
