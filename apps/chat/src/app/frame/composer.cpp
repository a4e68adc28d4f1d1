#include "app/frame/composer.h"

#include "app/chat_app.h"

namespace chat::app {

namespace ui = kavu::ui;

ui::Rect main_composer_rect(ChatApp&, const FramePaint& paint, double main_x0, double main_x1) {
    double h = 76 * paint.scale;
    return {main_x0 + 14, paint.window.y1 - 12 - h, main_x1 - 14, paint.window.y1 - 12};
}
void draw_main_composer(ChatApp&, FramePaint&, ui::Rect) {}
ui::Rect thread_composer_rect(ChatApp&, const FramePaint&, ui::Rect panel) {
    return {panel.x0 + 12, panel.y1 - 12 - 76, panel.x1 - 12, panel.y1 - 12};
}
void draw_thread_composer(ChatApp&, FramePaint&, ui::Rect) {}
void draw_emoji_picker(ChatApp&, FramePaint&) {}
void draw_attach_picker(ChatApp&, FramePaint&) {}

} // namespace chat::app
