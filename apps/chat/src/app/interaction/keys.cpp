// Keys in their order of precedence: the rename field and the inline
// editor, the application's shortcuts, focus traversal, the composer in
// focus, and Escape's ladder.
#include "app/chat_app.h"
#include "app/frame/composer.h"
#include "app/interaction/focus.h"
#include "app/interaction/interaction.h"
#include "app/interaction/interaction_paths.h"

#include <algorithm>

namespace chat::app {

namespace ui = kavu::ui;
namespace keys = kavu::ui::keys;
namespace mods = kavu::ui::mods;

namespace {

bool bare(const ui::KeyPress& key, ui::Keycode code) {
    return key.key == code && key.modifiers == mods::kNone;
}

bool popup_open(const ChatApp& app) {
    const InterfaceState& s = app.interface_state();
    return s.menu.is_open() || s.popups.emoji_picker_open || s.list.history_popup_message ||
           s.popups.attach_picker_open || s.pins_open || s.sharing.open();
}

// Alt+Up and Alt+Down: the previous or next text channel of the sidebar,
// wrapping at the ends.
bool step_channel(ChatApp& app, int direction) {
    std::vector<std::string> order = text_channels_in_sidebar_order(app, app.selection().workspace);
    if (order.empty())
        return false;
    auto at = std::find(order.begin(), order.end(), app.selection().channel);
    size_t n = order.size();
    size_t next = 0;
    if (at == order.end())
        next = direction > 0 ? 0 : n - 1;
    else
        next = static_cast<size_t>((at - order.begin()) + static_cast<std::ptrdiff_t>(n) + direction) % n;
    if (order[next] == app.selection().channel)
        return true;
    activate(app, HitTarget::with_id(HitKind::Channel, order[next]));
    app.interface_state().frame.sidebar_reveal = HitTarget::with_id(HitKind::Channel, order[next]);
    return true;
}

// Ctrl+Shift+A: the next channel with unread messages, after the current
// one in the sidebar, then in the other workspaces in their order.
bool next_unread(ChatApp& app) {
    std::vector<std::string> order = text_channels_in_sidebar_order(app, app.selection().workspace);
    auto at = std::find(order.begin(), order.end(), app.selection().channel);
    if (at != order.end())
        std::rotate(order.begin(), at + 1, order.end());
    for (const WorkspaceEntry& w : app.view().workspaces)
        if (w.id != app.selection().workspace)
            for (std::string& id : text_channels_in_sidebar_order(app, w.id))
                order.push_back(std::move(id));
    for (const std::string& id : order) {
        const ChannelEntry* c = app.view().find_channel(id);
        if (c && c->unread > 0 && id != app.selection().channel) {
            activate(app, HitTarget::with_id(HitKind::Channel, id));
            return true;
        }
    }
    return false;
}

// The application's own chords; true when the key was one.
bool shortcut(ChatApp& app, const ui::KeyPress& key) {
    if (key.key == keys::kEnd && key.modifiers == mods::kCtrl) {
        activate(app, HitTarget::of(HitKind::JumpToLatest));
        return true;
    }
    if ((key.key == keys::kUp || key.key == keys::kDown) && key.modifiers == mods::kAlt) {
        step_channel(app, key.key == keys::kUp ? -1 : 1);
        return true;
    }
    if (key.key == 'a' && key.modifiers == (mods::kCtrl | mods::kShift)) {
        next_unread(app);
        return true;
    }
    return false;
}

// Escape with nothing being edited: the first open popup closes, else an
// expanded call folds back to the floating card, else the thread closes.
void escape(ChatApp& app) {
    InterfaceState& s = app.interface_state();
    if (s.popups.attach_picker_open) {
        s.popups.attach_picker_open = false;
    } else if (s.menu.is_open()) {
        close_context_menu(app);
    } else if (s.popups.emoji_picker_open) {
        drop_emoji_picker(app);
    } else if (s.list.history_popup_message) {
        s.list.history_popup_message.reset();
    } else if (s.pins_open) {
        s.pins_open = false;
    } else if (app.call().call().in_call && app.call().call().expanded) {
        app.call().toggle_expanded();
    } else if (app.selection().thread) {
        close_open_thread(app);
    } else if (s.frame.narrow && s.frame.left.effectively_open()) {
        // Last, an overlay panel slides away.
        s.frame.left.override_open = false;
    } else if (s.frame.compact && s.frame.right.effectively_open()) {
        s.frame.right.override_open = false;
    }
}

enum class FocusStep { Consumed, Continue };

// Enter or Space on the focused entry activates it. A text field instead
// takes the key as typing, once it has the keyboard.
FocusStep focused_key(ChatApp& app, const ui::KeyPress& key) {
    InterfaceState& s = app.interface_state();
    if (!s.focus_index || (!bare(key, keys::kEnter) && !bare(key, keys::kSpace)))
        return FocusStep::Continue;
    resolve_focus(app);
    if (!s.focus_index)
        return FocusStep::Continue;
    std::vector<FocusEntry> entries = focus_entries(app);
    if (*s.focus_index >= entries.size()) {
        s.focus_index.reset();
        s.focus_visible = false;
        return FocusStep::Continue;
    }
    const FocusEntry& e = entries[*s.focus_index];
    if (is_text_target(e.target.kind)) {
        activate(app, e.target);
        return FocusStep::Continue;
    }
    activate(app, e.target);
    return FocusStep::Consumed;
}

// Typed text while a button or row holds the keyboard focus has no field to
// go to (it would otherwise land in a composer the person tabbed away from).
bool focus_on_control(ChatApp& app) {
    resolve_focus(app);
    const InterfaceState& s = app.interface_state();
    if (!s.focus_index)
        return false;
    std::vector<FocusEntry> entries = focus_entries(app);
    return *s.focus_index < entries.size() && !is_text_target(entries[*s.focus_index].target.kind);
}

// An open sharing dialog takes every key: Escape closes it, Tab moves among
// its controls, Enter or Space activates the focused one, and the join
// dialog's field takes the rest (Enter there joins).
bool sharing_key(ChatApp& app, const ui::KeyPress& key, const ui::Event& event, ui::EventContext& context) {
    SharingDialog& dialog = app.interface_state().sharing;
    if (bare(key, keys::kEscape)) {
        app.close_sharing_dialog();
        return true;
    }
    if (key.key == keys::kTab && (key.modifiers == mods::kNone || key.modifiers == mods::kShift)) {
        traverse_focus(app, key.modifiers == mods::kShift);
        return true;
    }
    if (focused_key(app, key) == FocusStep::Consumed)
        return true;
    if (dialog.kind == SharingDialog::Kind::Join) {
        dialog.field.set_focused(true);
        if (dialog.field.handle_event(event, context).submit)
            app.submit_join();
        (void)dialog.field.take_dirty();
    }
    return true;
}

bool key_press(ChatApp& app, const ui::KeyPress& key, const ui::Event& event, ui::EventContext& context) {
    if (app.interface_state().sharing.open())
        return sharing_key(app, key, event, context);
    Composers& c = app.composers();
    // 1. The rename field, then the inline editor.
    if (c.renaming) {
        if (bare(key, keys::kEscape)) {
            cancel_rename(app);
        } else {
            c.rename.set_focused(true);
            app.rename_key(event, context);
        }
        return true;
    }
    if (c.editing) {
        if (bare(key, keys::kEscape))
            cancel_edit(app);
        else
            (void)handle_composer_event(app, event, context);
        return true;
    }
    if (!popup_open(app) && shortcut(app, key))
        return true;
    // 2. Keyboard focus.
    if (key.key == keys::kTab && (key.modifiers == mods::kNone || key.modifiers == mods::kShift)) {
        traverse_focus(app, key.modifiers == mods::kShift);
        return true;
    }
    if (focused_key(app, key) == FocusStep::Consumed)
        return true;
    // 3. The composer in focus.
    if (!bare(key, keys::kEscape)) {
        if (app.writing_permitted() && !popup_open(app))
            return handle_composer_event(app, event, context);
        return popup_open(app);
    }
    // 4. Escape.
    escape(app);
    return true;
}

} // namespace

std::vector<std::string> text_channels_in_sidebar_order(const ChatApp& app, std::string_view workspace) {
    const ViewState& view = app.view();
    std::vector<const CategoryEntry*> categories;
    for (const CategoryEntry& cat : view.categories)
        if (cat.workspace == workspace)
            categories.push_back(&cat);
    std::stable_sort(categories.begin(), categories.end(),
                     [](const CategoryEntry* a, const CategoryEntry* b) { return a->order < b->order; });
    std::vector<const ChannelEntry*> channels;
    for (const ChannelEntry& ch : view.channels)
        if (ch.workspace == workspace && !ch.voice && !ch.archived)
            channels.push_back(&ch);
    std::stable_sort(channels.begin(), channels.end(),
                     [](const ChannelEntry* a, const ChannelEntry* b) { return a->order < b->order; });
    std::vector<std::string> order;
    for (const CategoryEntry* cat : categories)
        for (const ChannelEntry* ch : channels)
            if (ch->category == cat->id)
                order.push_back(ch->id);
    for (const ChannelEntry* ch : channels)
        if (!view.find_category(ch->category))
            order.push_back(ch->id);
    return order;
}

bool handle_key_event(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    if (const auto* key = std::get_if<ui::KeyPress>(&event)) {
        bool used = key_press(app, *key, event, context);
        if (used)
            app.flags().redraw = true;
        return used;
    }
    if (!std::holds_alternative<ui::TextEntered>(event) && !std::holds_alternative<ui::ImeComposition>(event))
        return false;
    Composers& c = app.composers();
    if (SharingDialog& dialog = app.interface_state().sharing; dialog.open()) {
        if (dialog.kind == SharingDialog::Kind::Join) {
            dialog.field.set_focused(true);
            (void)dialog.field.handle_event(event, context);
            (void)dialog.field.take_dirty();
        }
    } else if (c.renaming) {
        c.rename.set_focused(true);
        (void)c.rename.handle_event(event, context);
        (void)c.rename.take_dirty();
    } else if (c.editing) {
        (void)handle_composer_event(app, event, context);
    } else if (focus_on_control(app) || popup_open(app) || !app.writing_permitted()) {
        return true;
    } else {
        (void)handle_composer_event(app, event, context);
    }
    app.flags().redraw = true;
    return true;
}

} // namespace chat::app
