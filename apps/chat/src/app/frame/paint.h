#pragma once

#include "app/frame/hit_target.h"

#include <ui/app.h>
#include <ui/scene.h>
#include <ui/theme.h>

namespace chat::app {

// What every part of the frame draws with: the scene, the theme, the list
// of regions this frame registers (in drawing order), the time and pointer.
struct FramePaint {
    kavu::ui::Scene& scene;
    const kavu::ui::Theme& theme;
    HitRegions& regions;
    kavu::ui::Instant now;
    kavu::ui::Point pointer{-1, -1};
    kavu::ui::Rect window;
    double scale = 1;
};

} // namespace chat::app
