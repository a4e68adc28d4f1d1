#include "app/interaction/interaction.h"

#include "app/chat_app.h"
#include "app/interaction/focus.h"
#include "app/interaction/interaction_paths.h"
#include "app/interaction/semantic_ids.h"

#include <variant>

namespace chat::app {

namespace ui = kavu::ui;
using ui::widget::SemanticAction;

namespace {

// An open menu sees every event first; a chosen item is carried out for the
// subject the menu was opened for.
bool to_menu(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    InterfaceState& state = app.interface_state();
    if (!state.menu.is_open())
        return false;
    ui::ContextMenuResponse response = state.menu.handle_event(event, context);
    // Carrying the item out may close the menu and forget its subject: keep
    // a copy of both first.
    std::optional<MenuSubject> subject = state.menu_subject;
    std::optional<MenuItem> item;
    if (response.chosen && *response.chosen < state.menu.items().size())
        item = menu_item_for_key(state.menu.items()[*response.chosen].key);
    if (!response.stays_open || !state.menu.is_open())
        close_context_menu(app);
    if (item && subject && (app.writing_permitted() || !menu_item_writes(*item)))
        app.carry_out_menu_item(*subject, *item);
    app.flags().redraw = true;
    return response.consumed;
}

// The target a semantic id names, with the anchor of the region that
// registered it in the last frame (popups open there).
HitTarget with_region_anchor(const ChatApp& app, HitTarget target) {
    for (const HitRegion& r : app.interface_state().frame.regions.all())
        if (r.target.kind == target.kind && r.target.id == target.id && r.target.second == target.second)
            return r.target;
    return target;
}

ui::TextInput* text_field(ChatApp& app, HitKind kind) {
    Composers& c = app.composers();
    switch (kind) {
    case HitKind::FocusRename:
        return &c.rename;
    case HitKind::FocusEdit:
        return &c.editor;
    case HitKind::FocusMain:
        return &c.main;
    case HitKind::FocusThread:
        return &c.thread;
    default:
        return nullptr;
    }
}

bool text_action(ChatApp& app, HitKind kind, SemanticAction action, std::string_view value) {
    ui::TextInput* field = text_field(app, kind);
    if (kind == HitKind::FocusThread)
        give_keyboard_to(app, ComposerFocus::Thread);
    else if (kind == HitKind::FocusMain)
        give_keyboard_to(app, ComposerFocus::Main);
    if (action != SemanticAction::SetValue && action != SemanticAction::InsertText)
        return true;
    bool composer = kind == HitKind::FocusMain || kind == HitKind::FocusThread;
    if (composer && !app.writing_permitted())
        return false;
    ui::TextAction text{action == SemanticAction::SetValue ? ui::TextActionKind::SetValue
                                                           : ui::TextActionKind::Insert,
                        std::string(value)};
    if (!field->perform_action(text))
        return true;
    // The composers' text is the channel's or thread's stored draft; the
    // rename field and the editor keep theirs until submitted.
    if (std::optional<std::string> changed = field->take_dirty(); changed && composer) {
        app.store_draft(kind == HitKind::FocusThread, *changed);
        app.refresh();
    }
    app.flags().redraw = true;
    return true;
}

} // namespace

bool handle_app_event(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    if (to_menu(app, event, context))
        return true;
    if (handle_pointer_event(app, event, context))
        return true;
    return handle_key_event(app, event, context);
}

bool perform_semantic_action(ChatApp& app, std::string_view node_id, SemanticAction action,
                             std::string_view value) {
    if (node_id.starts_with(ui::ContextMenu::kItemIdPrefix))
        return app.activate_context_menu_item(node_id);
    // A node of the last tree acts as the control it was made from; an id
    // built by hand names its target.
    std::optional<HitTarget> target;
    for (FocusEntry& e : focus_entries(app))
        if (e.id == node_id) {
            target = std::move(e.target);
            break;
        }
    if (!target) {
        target = parse_semantic_id(node_id);
        if (!target)
            return false;
        *target = with_region_anchor(app, *target);
    }
    if (text_field(app, target->kind))
        return text_action(app, target->kind, action, value);
    activate(app, *target);
    return true;
}

} // namespace chat::app
