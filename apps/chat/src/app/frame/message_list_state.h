#pragma once

#include <ui/geometry.h>

#include <optional>
#include <string>

namespace chat::app {

// Scrolling and popups of the message list; survives frames.
struct MessageListState {
    double scroll_offset = 0;  // 0: the newest message in view
    double content_height = 0; // the list's height in the previous frame
    bool at_bottom = true;
    std::optional<std::string> jump_request; // a message to centre
    std::optional<std::string> history_popup_message;
    kavu::ui::Point history_anchor;
};

} // namespace chat::app
