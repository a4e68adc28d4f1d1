#include "app/interaction/interaction.h"

#include "app/chat_app.h"

#include <variant>

namespace chat::app {

namespace ui = kavu::ui;

bool handle_app_event(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    InterfaceState& state = app.interface_state();
    if (state.menu.is_open()) {
        ui::ContextMenuResponse response = state.menu.handle_event(event, context);
        if (response.chosen && state.menu_subject && app.writing_permitted()) {
            if (auto item = menu_item_for_key(state.menu.items().at(*response.chosen).key))
                app.carry_out_menu_item(*state.menu_subject, *item);
        }
        if (!response.stays_open || !state.menu.is_open()) {
            state.menu.close();
            state.menu_subject.reset();
        }
        app.flags().redraw = true;
        if (response.consumed)
            return true;
    }
    if (app.composers().renaming && std::holds_alternative<ui::KeyPress>(event)) {
        app.rename_key(event, context);
        return true;
    }
    return false;
}

void activate(ChatApp&, const HitTarget&) {}

std::optional<ui::Rect> focus_ring_rect(const ChatApp&) {
    return std::nullopt;
}

} // namespace chat::app
