#pragma once

// Where the call's parts go: the expanded stage (its header line, the tiles
// in a grid or around a featured screen, the control bar) and the floating
// card (header, video area, participants line and list, buttons). Pure
// geometry and texts, in window pixels; `z` is the interface zoom that
// multiplies every fixed size.
#include "render_call/call_picture.h"

#include <ui/geometry.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace chat::render_call {

// ---- The expanded stage ----

struct StageLayout {
    kavu::ui::Rect header_line; // the stage's header text is centred in it
    kavu::ui::Rect stage;       // the tiles
    kavu::ui::Rect bar;         // the control bar, 40 high at the bottom
};
// The stage inside `area` (the part of the window it covers, below the
// conversation header): side margins of 5% of the width within 16..40.
StageLayout stage_layout(kavu::ui::Rect area, double z);

// The grid of `tiles` tiles (at least one place) in the stage: the column
// count whose tiles come closest to the preferred shape, rows centred.
// Nothing when the stage has no area.
std::vector<kavu::ui::Rect> grid_layout(kavu::ui::Rect stage, size_t tiles, double z = 1);

struct FeaturedLayout {
    kavu::ui::Rect featured;
    kavu::ui::Rect strip;
    std::vector<kavu::ui::Rect> tiles; // the filmstrip, one per participant
};
// A featured screen above a filmstrip of every participant.
FeaturedLayout featured_layout(kavu::ui::Rect stage, size_t tiles, double z = 1);

// "4 in the call", or "4 in the call · Lena Moss is sharing a screen".
std::string stage_header_text(const CallPicture& picture);
// The featured tile's badge ("Live · Your screen") and the two lines shown
// while no screen frame has arrived.
std::string live_badge_text(const CallPicture& picture);
std::pair<std::string, std::string> featured_placeholder(const CallPicture& picture);
// A tile's caption without a camera frame.
std::string_view no_video_caption(const CallTile& tile);
// The microphone marker, two spaces and the name.
std::string name_pill_text(std::string_view name, bool muted);

struct StageButton {
    std::string key; // the text catalogue key of the label
    bool active = false;
    bool enabled = true;
    CallControl control = CallControl::Mute;
};
// The control bar's five buttons, in order.
std::vector<StageButton> stage_buttons(const CallPicture& picture);

// ---- The floating card ----

struct CardLayout {
    kavu::ui::Rect card;
    kavu::ui::Rect header; // the drag strip, 30 high
    kavu::ui::Rect video;  // where the placement puts the card
    kavu::ui::Rect line;   // the participants line
    kavu::ui::Rect list;   // the participants' chips
    kavu::ui::Rect buttons;
    double inner_width = 0; // logical width of the card
};
// The card around its video area with the participants list open by
// `open_fraction` (0..1).
CardLayout card_layout(kavu::ui::Rect video, double open_fraction, double z);
// The video area of a card drawn at `card` (card_layout's inverse).
kavu::ui::Rect video_for_card(kavu::ui::Rect card, double open_fraction, double z);

// Whether the participants list heads open: asked for, and fewer than 13 tiles.
bool participants_list_opens(const CallPicture& picture);
// "peer-to-peer" below 4 participant records, "host relay" from 4.
std::string_view connection_mode(size_t records);
// "▾ 4 in call · peer-to-peer".
std::string participants_line(const CallPicture& picture);
// The participant count of the card's header: the records, at least 1.
size_t header_count(const CallPicture& picture);

// Chips per row of the participants list.
size_t chip_columns(double inner_width);
// The centre of chip `index` (0-based, the local person excluded).
kavu::ui::Point chip_center(kavu::ui::Rect list, size_t index, size_t columns, double z);

struct CardButton {
    std::string icon;
    std::string label;
    bool active = false;
    bool danger = false;
    CallControl control = CallControl::Mute;
    kavu::ui::Rect rect;
};
// The card's buttons in their row: microphone, deafen, expand (left out
// below 300 of inner width) and leave, sharing the width equally.
std::vector<CardButton> card_buttons(const CallPicture& picture, const CardLayout& layout, double spacing,
                                     double z);

// v² × (3 − 2v) with v clamped to 0..1.
double smoothstep(double v);

} // namespace chat::render_call
