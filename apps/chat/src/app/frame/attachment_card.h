#pragma once

#include "actions/records.h"
#include "app/frame/paint.h"

#include <ui/geometry.h>

#include <string>
#include <string_view>

namespace chat::app {

class ChatApp;

// The card of an attachment under a message. Images keep their proportions
// within 380 x 210 (and the available width), videos without dimensions
// are 16:9, and file cards are a fixed-height strip.
kavu::ui::Size attachment_card_size(const Attachment& attachment, double available, double scale);
// The room the card takes in a row, margins included.
double attachment_block_height(const Attachment& attachment, double available, double scale);
// The space above the card inside that room.
double attachment_card_margin(const Attachment& attachment, double scale);

// The image-store address of an attachment reference: demo pictures by
// their own address, everything else as a stored blob.
std::string image_address(std::string_view blob);
// Whether an image reference may be shown: a demo picture or a blob key,
// and reading images is permitted.
bool image_source_allowed(ChatApp& app, std::string_view blob);

// Draws the card with its top left at `origin`.
void draw_attachment_card(ChatApp& app, FramePaint& paint, const Attachment& attachment,
                          kavu::ui::Point origin, double available);

} // namespace chat::app
