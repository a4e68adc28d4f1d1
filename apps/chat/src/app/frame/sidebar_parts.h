#pragma once

// The pieces of the sidebar drawn outside its workspace mode.
#include "app/frame/paint.h"

namespace chat::app {

class ChatApp;

// The conversations of every workspace, grouped by workspace.
void draw_inbox_list(ChatApp& app, FramePaint& paint, kavu::ui::Rect area);
// The local person's bar at the sidebar's foot: shown while the person is
// among the workspace's people or in a call; 0 high otherwise.
double identity_bar_height(ChatApp& app, const FramePaint& paint);
void draw_identity_bar(ChatApp& app, FramePaint& paint, kavu::ui::Rect bar);

} // namespace chat::app
