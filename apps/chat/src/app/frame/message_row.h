#pragma once

#include "app/frame/message_rows.h"
#include "app/frame/paint.h"

#include <ui/geometry.h>

#include <cstddef>
#include <string_view>

namespace chat::app {

class ChatApp;

// Where a main-list row stands: the column and the row's top.
struct RowPlace {
    double main_x0 = 0;
    double main_x1 = 0;
    double top = 0;
    kavu::ui::Rect clip; // regions outside the list area are not clickable
    // The keyboard focus is on one of this message's controls: its action
    // bar shows as on hover.
    bool focused = false;
};

// Draws one row of the main list and registers its targets.
void draw_list_row(ChatApp& app, FramePaint& paint, const MessageView& message, const RowMeasure& measure,
                   const ThreadSummary* thread, const RowPlace& place);

// The action bar at a message's top right: react, reply in thread (not in
// the thread panel, where every row is in the thread), edit for one's own
// messages, and more. Its buttons are registered whether or not it shows,
// so that the keyboard and assistive tools reach them; it is drawn while
// `shown` (the row is hovered or one of its controls has the focus).
void draw_action_bar(ChatApp& app, FramePaint& paint, const MessageView& message, kavu::ui::Rect row,
                     bool shown, const kavu::ui::Rect& clip, bool in_thread = false);
// Whether the bar offers edit: one's own message, while writing is permitted.
bool action_bar_editable(ChatApp& app, const MessageView& message);
// Where the action bar of a row stands, for `buttons` buttons.
kavu::ui::Rect action_bar_rect(kavu::ui::Rect row, size_t buttons, double z);

// Where the inline message editor stands: its text column and width, its
// top, the height of its text, the strip under the box for the hint and the
// buttons, and the text size.
struct InlineEditorPlace {
    double text_x = 0;
    double width = 0;
    double top = 0;
    double text_height = 0;
    double strip = 0;
    float text_size = 15;
    kavu::ui::Rect clip;
};

// Draws the inline editor (box, hint, Cancel and Save) and registers its
// targets; returns the height it takes.
double draw_inline_editor(ChatApp& app, FramePaint& paint, const InlineEditorPlace& place);

// A person's round avatar of diameter `size`, coloured and lettered after
// the person.
void draw_person_avatar(ChatApp& app, FramePaint& paint, std::string_view person, kavu::ui::Point origin,
                        double size);

// Registers a region cut to `clip`; nothing when nothing of it remains.
void add_region(FramePaint& paint, kavu::ui::Rect rect, const kavu::ui::Rect& clip, HitTarget target);

// True when the local person has reacted with this group's emoji.
bool reacted_by_me(const ChatApp& app, const ReactionGroup& group);

} // namespace chat::app
