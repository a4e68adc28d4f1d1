// Keys and text for the composers and the inline editor, emoji insertion,
// and the drafts every change writes.
#include "app/chat_app.h"
#include "app/frame/composer.h"
#include "app/frame/mention_completion.h"

#include <variant>

namespace chat::app {

namespace ui = kavu::ui;

namespace {

bool is_text_event(const ui::Event& event) {
    return std::holds_alternative<ui::KeyPress>(event) || std::holds_alternative<ui::TextEntered>(event) ||
           std::holds_alternative<ui::ImeComposition>(event);
}

bool is_bare(const ui::Event& event, ui::Keycode key) {
    const auto* press = std::get_if<ui::KeyPress>(&event);
    return press && press->key == key && press->modifiers == ui::mods::kNone;
}

// The local person's latest message that the edit-last key reopens: a reply
// of the open thread from the thread composer, else a top-level message.
const MessageView* latest_own_message(const ChatApp& app, bool thread) {
    const std::string& me = app.identity().id;
    const std::optional<std::string>& root = app.selection().thread;
    const std::vector<MessageView>& messages = app.view().messages;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->author != me)
            continue;
        if (thread ? it->parent == root : !it->parent.has_value())
            return &*it;
    }
    return nullptr;
}

bool handle_editor_event(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    ui::TextInput& editor = app.composers().editor;
    if (is_bare(event, ui::keys::kEscape)) {
        cancel_inline_edit(app);
        return true;
    }
    editor.set_focused(true);
    ui::TextInputResponse response = editor.handle_event(event, context);
    // The editor's text is not a draft: its change mark is dropped.
    (void)editor.take_dirty();
    if (response.submit) {
        app.save_edit();
        editor.set_focused(false);
    }
    app.flags().redraw = app.flags().redraw || response.consumed;
    return response.consumed;
}

// Writes a composer's changed text as the draft of its channel or thread.
void store_if_dirty(ChatApp& app, ui::TextInput& input, bool thread) {
    if (std::optional<std::string> text = input.take_dirty())
        app.store_draft(thread, *text);
}

} // namespace

bool handle_composer_event(ChatApp& app, const ui::Event& event, ui::EventContext& context) {
    if (!is_text_event(event))
        return false;
    if (app.composers().editing)
        return handle_editor_event(app, event, context);
    if (!app.writing_permitted())
        return false;

    bool thread = thread_composer_in_use(app);
    ui::TextInput& input = thread ? app.composers().thread : app.composers().main;
    // A key that reaches the composers belongs to the one in use.
    if (!input.focused())
        focus_composer(app, thread);

    if (const auto* key = std::get_if<ui::KeyPress>(&event)) {
        if (handle_mention_key(app, *key, context)) {
            store_if_dirty(app, input, thread);
            return true;
        }
        if (is_bare(event, ui::keys::kUp) && input.text().empty()) {
            if (const MessageView* last = latest_own_message(app, thread)) {
                app.start_edit(last->id);
                if (app.composers().editing) {
                    app.composers().main.set_focused(false);
                    app.composers().thread.set_focused(false);
                    app.composers().editor.set_focused(true);
                    app.flags().redraw = true;
                    return true;
                }
            }
        }
        // Escape belongs to the popups, the stage and the thread.
        if (is_bare(event, ui::keys::kEscape))
            return false;
    }

    ui::TextInputResponse response = input.handle_event(event, context);
    // The send reads the stored draft, so the draft is written first.
    store_if_dirty(app, input, thread);
    if (response.submit) {
        app.send_from_composer();
        app.interface_state().popups.mention = {};
    }
    if (response.consumed)
        app.flags().redraw = true;
    return response.consumed;
}

void insert_emoji(ChatApp& app, std::string_view emoji) {
    if (!app.writing_permitted())
        return;
    Composers& c = app.composers();
    if (c.editing) {
        c.editor.insert_at_cursor(emoji);
        (void)c.editor.take_dirty();
    } else {
        bool thread = thread_composer_in_use(app);
        ui::TextInput& input = thread ? c.thread : c.main;
        input.insert_at_cursor(emoji);
        store_if_dirty(app, input, thread);
    }
    app.flags().redraw = true;
}

void choose_emoji(ChatApp& app, std::string_view emoji) {
    std::optional<std::string> message = app.interface_state().popups.emoji_picker_message;
    close_emoji_picker(app);
    if (message) {
        // A reaction is a change to the document like any other write.
        if (app.writing_permitted())
            app.toggle_reaction(*message, emoji);
    } else {
        insert_emoji(app, emoji);
    }
}

void open_emoji_picker(ChatApp& app, ui::Point anchor, std::optional<std::string> message) {
    ComposerPopups& popups = app.interface_state().popups;
    popups.emoji_picker_open = true;
    popups.emoji_anchor = anchor;
    popups.emoji_picker_message = std::move(message);
    app.flags().redraw = true;
}

void close_emoji_picker(ChatApp& app) {
    ComposerPopups& popups = app.interface_state().popups;
    popups.emoji_picker_open = false;
    popups.emoji_picker_message.reset();
    app.flags().redraw = true;
}

} // namespace chat::app
