#include "app/frame/frame.h"

#include "app/chat_app.h"
#include "app/frame/composer.h"
#include "app/frame/message_list.h"
#include "app/frame/paint.h"

namespace chat::app {

namespace ui = kavu::ui;

void draw_frame(ChatApp& app, ui::Scene& scene, const ui::FrameContext& frame) {
    InterfaceState& state = app.interface_state();
    state.window = frame.window;
    state.scale = frame.theme.scale;
    HitRegions regions;
    FramePaint paint{scene,
                     frame.theme,
                     regions,
                     frame.now,
                     frame.pointer,
                     frame.window,
                     std::max(1.0, double(frame.theme.scale))};
    scene.fill_rect(frame.window, frame.theme.surface);
    if (state.menu.is_open())
        state.menu.draw(scene, frame.theme);
    state.frame.regions = std::move(regions);
}

} // namespace chat::app
