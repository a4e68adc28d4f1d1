#include "app/frame/message_list.h"

#include "app/chat_app.h"

namespace chat::app {

void draw_message_list(ChatApp&, FramePaint&, kavu::ui::Rect) {}
void scroll_message_list(ChatApp& app, double steps) {
    MessageListState& list = app.interface_state().list;
    list.scroll_offset += 44 * steps;
    if (steps > 0)
        list.at_bottom = false;
}
void draw_thread_panel(ChatApp&, FramePaint&, kavu::ui::Rect) {}
void draw_edit_history_popup(ChatApp&, FramePaint&) {}

std::optional<std::vector<uint8_t>> demo_image_bytes(const std::string&) {
    return std::nullopt;
}

} // namespace chat::app
