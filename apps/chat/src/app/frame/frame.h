#pragma once

#include <ui/app.h>
#include <ui/scene.h>

namespace chat::app {

class ChatApp;

// Draws the whole interface into the scene and replaces the app's hit
// regions with the ones this frame registered.
void draw_frame(ChatApp& app, kavu::ui::Scene& scene, const kavu::ui::FrameContext& frame);

} // namespace chat::app
