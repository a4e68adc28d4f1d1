#pragma once

#include "app/frame/message_format.h"
#include "app/frame/paint.h"
#include "doc/views.h"

#include <ui/geometry.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace chat::app {

class ChatApp;

// A message's formatted text measured for one text size and wrap width:
// where each block stands below the text's top.
struct FormattedText {
    MessageFormat format;
    struct Piece {
        double top = 0;
        double height = 0;
        double content_width = 0; // code blocks: the widest line
    };
    std::vector<Piece> pieces; // one a block
    double height = 0;
};

// Reads and measures a message's formatting at `size` (15 at zoom 1)
// wrapped to `width`; null for text without any, which is drawn as it
// always was.
std::shared_ptr<const FormattedText> format_message_text(const MessageView& message, float size,
                                                         double width);

struct MessageTextPlace {
    kavu::ui::Point at; // the text's top left
    double width = 0;
    float size = 15;
    kavu::ui::Rect clip;       // regions outside it are not clickable
    bool focused = false;      // one of the message's controls has the focus: "Copy" shows
    kavu::ui::Rect keep_clear; // where the row's action bar stands: "Copy" keeps out of it
};

// Draws a message's text: `formatted` as measured (registering its links,
// code blocks and their "Copy" buttons), else plain with its mentions.
void draw_message_text(ChatApp& app, FramePaint& paint, const MessageView& message,
                       const FormattedText* formatted, const MessageTextPlace& place);

// Scrolls code block `block` (its number, as the target carries it) of a
// message sideways by `dx` pixels; false when it has nothing to scroll.
bool scroll_code_block(ChatApp& app, const std::string& message, const std::string& block, double dx);
// Puts the code of block `block` of a message on the clipboard.
bool copy_code_block(ChatApp& app, const std::string& message, const std::string& block);
// True when the message's text holds a link to `address`.
bool message_has_link(const MessageView& message, std::string_view address);

} // namespace chat::app
