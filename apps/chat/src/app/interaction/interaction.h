#pragma once

#include "app/frame/hit_target.h"

#include <ui/app.h>
#include <ui/event.h>
#include <ui/widgets/semantic_actions.h>

#include <optional>
#include <string_view>

namespace chat::app {

class ChatApp;

// Pointer, keyboard and text input for the whole interface: hit testing
// against the last frame's regions, the focused text field, menus.
bool handle_app_event(ChatApp& app, const kavu::ui::Event& event, kavu::ui::EventContext& context);
// Carries out what a clicked region stands for. The same path serves a
// pointer click, a focused key press and an assistive click.
void activate(ChatApp& app, const HitTarget& target);
// The rectangle the keyboard focus ring surrounds, when it is shown; resets
// the focus index when the focused entry is gone or the ring is hidden.
std::optional<kavu::ui::Rect> focus_ring_rect(ChatApp& app);

// An assistive technology acting on a node of the accessibility tree:
// context-menu items, text actions on the four text fields (`value` is the
// text to set or insert), and clicks on every other target. True when the
// id named something that acted.
bool perform_semantic_action(ChatApp& app, std::string_view node_id, kavu::ui::widget::SemanticAction action,
                             std::string_view value = {});

} // namespace chat::app
