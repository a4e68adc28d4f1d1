#pragma once

#include "app/frame/paint.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace chat {
struct MessageView;
}

namespace chat::app {

class ChatApp;

// The current channel's top-level messages, scrolled, between the header
// and the composer; registers the message targets.
void draw_message_list(ChatApp& app, FramePaint& paint, kavu::ui::Rect area);
// A mouse-wheel move of `steps` notches over the list; positive steps go
// towards older messages.
void scroll_message_list(ChatApp& app, double steps);
// Starts loading the pictures of the current channel's messages (those the
// permissions allow) once after each change of the messages.
void prefetch_message_images(ChatApp& app);
// The open thread in the right panel's rectangle, with its composer.
// The message whose control has the keyboard focus (in the last frame's
// entries), if any: its action bar shows as on hover.
std::optional<std::string> focused_message(const ChatApp& app);

void draw_thread_panel(ChatApp& app, FramePaint& paint, kavu::ui::Rect panel);
// A mouse-wheel move of `steps` notches over the thread's rows; positive
// steps go towards the thread's root. Kept inside the rows at once.
void scroll_thread_panel(ChatApp& app, double steps);
// The edit-history popup with its backdrop, when a history target is set.
void draw_edit_history_popup(ChatApp& app, FramePaint& paint);
// The conversation's pinned messages under the header's pin button, with
// their backdrop, while that list is open.
void draw_pins_popup(ChatApp& app, FramePaint& paint);
// The popup's entries, newest first: each version's label with the time it
// was written, and its text (pointing into the message).
struct HistoryLine {
    std::string label;
    const std::string* text = nullptr;
};
std::vector<HistoryLine> history_lines(const MessageView& message);

// Encoded image bytes for the procedural demo pictures ("kavu-demo://...");
// nothing for any other address.
std::optional<std::vector<uint8_t>> demo_image_bytes(const std::string& address);

} // namespace chat::app
