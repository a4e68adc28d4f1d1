#pragma once

// Pieces both the stage and the card draw: a participant's tile, the name
// pill and centred text.
#include "render_call/call_picture.h"

#include <ui/scene.h>
#include <ui/text_renderer.h>
#include <ui/theme.h>

#include <string_view>

namespace chat::render_call {

// A participant's tile: the camera frame or the avatar with its caption,
// the name pill reading `pill_name`, the sharing badge and the border.
void draw_call_tile(kavu::ui::Scene& scene, const kavu::ui::Theme& theme, double z, kavu::ui::Rect rect,
                    const CallTile& tile, std::string_view pill_name);

// The microphone marker and the name on a dark pill at the bottom left of
// `area`; returns the pill's rectangle.
kavu::ui::Rect draw_name_pill(kavu::ui::Scene& scene, const kavu::ui::Theme& theme, double z,
                              kavu::ui::Rect area, std::string_view name, bool muted);

// One line of text centred horizontally on `center_x` with its top at `top`.
kavu::ui::Size draw_centered_text(kavu::ui::Scene& scene, std::string_view text, double center_x, double top,
                                  float size, kavu::ui::FontWeight weight, kavu::ui::Color color,
                                  double max_width);

} // namespace chat::render_call
