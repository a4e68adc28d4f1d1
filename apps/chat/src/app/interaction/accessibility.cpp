#include "app/chat_app.h"

namespace chat::app {

namespace ui = kavu::ui;

std::optional<ui::AccessNode> ChatApp::accessibility_tree() {
    return std::nullopt;
}

std::optional<ui::Rect> ChatApp::focus_rect(int, size_t) const {
    return std::nullopt;
}

bool ChatApp::move_focus(int, size_t) {
    return false;
}

} // namespace chat::app
