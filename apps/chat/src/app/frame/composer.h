#pragma once

#include "app/frame/composer_state.h"
#include "app/frame/paint.h"
#include "attachments/listing.h"

#include <ui/event.h>
#include <ui/widgets/text_input.h>

#include <optional>
#include <span>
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
// the main composer. True when the event was used. A bare Escape is used
// only to close the mention list or to cancel an inline edit.
bool handle_composer_event(ChatApp& app, const kavu::ui::Event& event, kavu::ui::EventContext& context);
// Inserts an emoji at the caret of the field that has the focus, when
// writing is permitted, and stores the draft.
void insert_emoji(ChatApp& app, std::string_view emoji);
// A cell of the emoji picker: toggles the reaction when the picker was
// opened from a message, else inserts the emoji; closes the picker.
void choose_emoji(ChatApp& app, std::string_view emoji);
void open_emoji_picker(ChatApp& app, kavu::ui::Point anchor, std::optional<std::string> message);
void close_emoji_picker(ChatApp& app);
// Opens the attachment picker (closing the other popups and asking for a
// fresh listing), or closes it when open.
void toggle_attach_picker(ChatApp& app);
void close_attach_picker(ChatApp& app);
// A row of the attachment picker: starts importing that file into the
// current channel unless an import is already running.
void pick_attachment(ChatApp& app, std::string_view file_reference);
// Puts files into the picker by other means than the listing (screenshot
// scenarios); a listing under way is then no longer waited for.
void show_attach_files(ChatApp& app, std::vector<AttachFile> files);
// The picker's rows for a listing of the attachment directory.
std::vector<AttachFile> attach_files_for(const std::vector<attachments::ListingEntry>& entries);

// The text field that keys go to now: the inline editor while a message is
// edited, else the thread composer when a thread is open and has the
// composer focus, else the main composer.
kavu::ui::TextInput& focused_text_input(ChatApp& app);
// True when the thread composer, not the main one, takes composer keys.
bool thread_composer_in_use(const ChatApp& app);
// Gives a composer the keyboard focus (and takes it from the other).
void focus_composer(ChatApp& app, bool thread);
// Leaves the inline edit without saving.
void cancel_inline_edit(ChatApp& app);

// The emoji picker's table: four sections of twelve, and the frequent row.
struct EmojiSection {
    std::string_view label;
    std::span<const std::string_view> emoji;
};
std::span<const EmojiSection> emoji_sections();
std::span<const std::string_view> frequent_emoji();

// How the picker shows a file, from its name's extension.
AttachKind attach_kind_for_name(std::string_view name);

} // namespace chat::app
