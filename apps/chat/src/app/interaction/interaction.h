#pragma once

#include "app/frame/hit_target.h"

#include <ui/app.h>
#include <ui/event.h>

#include <optional>

namespace chat::app {

class ChatApp;

// Pointer, keyboard and text input for the whole interface: hit testing
// against the last frame's regions, the focused text field, menus.
bool handle_app_event(ChatApp& app, const kavu::ui::Event& event, kavu::ui::EventContext& context);
// Carries out what a clicked region stands for.
void activate(ChatApp& app, const HitTarget& target);
// The rectangle the keyboard focus ring surrounds, when it is shown.
std::optional<kavu::ui::Rect> focus_ring_rect(const ChatApp& app);

} // namespace chat::app
