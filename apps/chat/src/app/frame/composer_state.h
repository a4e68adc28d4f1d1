#pragma once

#include <ui/geometry.h>

#include <optional>
#include <string>

namespace chat::app {

// The popups a composer opens; survive frames.
struct ComposerPopups {
    bool emoji_picker_open = false;
    kavu::ui::Point emoji_anchor;
    // Set when the picker was opened from a message's add-reaction button:
    // a choice toggles that reaction instead of inserting text.
    std::optional<std::string> emoji_picker_message;
    bool attach_picker_open = false;
};

} // namespace chat::app
