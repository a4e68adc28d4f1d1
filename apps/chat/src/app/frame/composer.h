#pragma once

#include "app/frame/paint.h"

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

} // namespace chat::app
