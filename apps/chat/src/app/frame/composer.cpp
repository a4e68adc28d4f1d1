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

bool handle_composer_event(ChatApp&, const ui::Event&, ui::EventContext&) {
    return false;
}
void insert_emoji(ChatApp&, std::string_view) {}
void choose_emoji(ChatApp&, std::string_view) {}
void open_emoji_picker(ChatApp& app, ui::Point anchor, std::optional<std::string> message) {
    ComposerPopups& popups = app.interface_state().popups;
    popups.emoji_picker_open = true;
    popups.emoji_anchor = anchor;
    popups.emoji_picker_message = std::move(message);
}
void toggle_attach_picker(ChatApp& app) {
    app.interface_state().popups.attach_picker_open = !app.interface_state().popups.attach_picker_open;
}
void pick_attachment(ChatApp&, std::string_view) {}

} // namespace chat::app
