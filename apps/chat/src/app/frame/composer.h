#pragma once

#include "app/frame/paint.h"

#include <ui/event.h>

#include <optional>
#include <string>
#include <string_view>

namespace chat::app {

class ChatApp;

// The main composer's rectangle in the main column: spans main-x0 + 14 to
// main-x1 - 14, bottom 12 above the window's bottom, height from its text.
kavu::ui::Rect main_composer_rect(ChatApp& app, const FramePaint& paint, double main_x0, double main_x1);
// The main composer, or the view-only notice when writing is not permitted.
void draw_main_composer(ChatApp& app, FramePaint& paint, kavu::ui::Rect rect);
// The thread composer at the foot of the panel; returns its rectangle.
kavu::ui::Rect thread_composer_rect(ChatApp& app, const FramePaint& paint, kavu::ui::Rect panel);
void draw_thread_composer(ChatApp& app, FramePaint& paint, kavu::ui::Rect rect);
// Popups with their full-window backdrops, when open.
void draw_emoji_picker(ChatApp& app, FramePaint& paint);
void draw_attach_picker(ChatApp& app, FramePaint& paint);

// Keys and text for the focused text field: the inline editor while a
// message is edited, else the thread composer when it has the focus, else
// the main composer. True when the event was used.
bool handle_composer_event(ChatApp& app, const kavu::ui::Event& event, kavu::ui::EventContext& context);
// Inserts an emoji at the caret of the field that has the focus, when
// writing is permitted, and stores the draft.
void insert_emoji(ChatApp& app, std::string_view emoji);
// A cell of the emoji picker: toggles the reaction when the picker was
// opened from a message, else inserts the emoji; closes the picker.
void choose_emoji(ChatApp& app, std::string_view emoji);
void open_emoji_picker(ChatApp& app, kavu::ui::Point anchor, std::optional<std::string> message);
void toggle_attach_picker(ChatApp& app);
void pick_attachment(ChatApp& app, std::string_view file_reference);

} // namespace chat::app
