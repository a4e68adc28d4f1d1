#pragma once

#include "app/frame/hit_target.h"

#include <ui/app.h>
#include <ui/event.h>

#include <string>
#include <vector>

namespace chat::app {

class ChatApp;

// Small state changes shared by activation, keys and pointer input.
void close_open_thread(ChatApp& app);
// Opens the thread of a root message (one without replies opens with an
// empty reply list) and gives its composer the keyboard; an open thread of
// that root stays open.
void open_thread_on(ChatApp& app, const std::string& root);
void cancel_edit(ChatApp& app);
void cancel_rename(ChatApp& app);
void close_context_menu(ChatApp& app);
void drop_emoji_picker(ChatApp& app);
// The backdrop of a popup or the scrim of an overlay panel was clicked.
void dismiss_top_popup(ChatApp& app);

// Pointer events (move, press, release, wheel, leave); true when used.
bool handle_pointer_event(ChatApp& app, const kavu::ui::Event& event, kavu::ui::EventContext& context);
// Key presses and typed text; true when used.
bool handle_key_event(ChatApp& app, const kavu::ui::Event& event, kavu::ui::EventContext& context);
// Opens the context menu for what lies under the point; nothing over no
// region.
void open_menu_at(ChatApp& app, kavu::ui::Point at);

// The workspace's text channels as the sidebar lists them: categories in
// order with their channels, then channels outside every category; archived
// channels are not listed.
std::vector<std::string> text_channels_in_sidebar_order(const ChatApp& app, std::string_view workspace);

} // namespace chat::app
