/*
 * Pure geometry and label helpers for the call views; nothing here draws. The stage functions
 * split an area into a header line, a stage and a control bar, then place tiles either in a scored
 * grid or as a featured area above a strip. The card functions derive the card, header,
 * participants line, chip list and button row from the video rect and the list's open fraction,
 * and video_for_card reverses card_layout. The text helpers build strings from a CallPicture, and
 * every one of them treats a presenter index that is out of range like having no presenter.
 */
#include "render_call/call_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace chat::render_call {

namespace ui = kavu::ui;

namespace {

// Fixed sizes, logical pixels.
constexpr double kHeaderLineHeight = 30;
// Stage bar height, its distance from the bottom, and the gaps above the bar and between featured
// area, strip and strip tiles, all in logical pixels.
constexpr double kBarHeight = 40;
constexpr double kBarBottom = 16;
constexpr double kBarGap = 14;
constexpr double kStripGap = 14;
constexpr double kStripTileGap = 12;
// Tiles look best between these aspect ratios (width / height).
constexpr double kWidestAspect = 2.4;
constexpr double kTallestAspect = 0.85;

// The card extends from the video by 12 at the sides, 40 on top and 116 below, plus up to 40 more
// below as the list opens. The other constants place the header, button row, participants line and
// the 42-pixel chip grid inside it.
constexpr double kCardSide = 12;
constexpr double kCardTop = 40;
constexpr double kCardBottom = 116;
constexpr double kCardListGrowth = 40;
constexpr double kCardHeader = 30;
constexpr double kButtonHeight = 28;
constexpr double kButtonsFromBottom = 34;
constexpr double kLineHeight = 24;
constexpr double kChipGrid = 42;
constexpr double kChipMargin = 14;
constexpr double kNarrowCard = 300;
constexpr double kMinButton = 24;

// The list opens this many tiles and more no longer fit as chips.
constexpr size_t kListLimit = 13;
// Record counts of 4 or more are labelled "host relay"; fewer are labelled "peer-to-peer".
constexpr size_t kRelayFrom = 4;

} // namespace

// ---- Stage ----

StageLayout stage_layout(ui::Rect area, double z) {
    // The side margin is 5% of the width, kept between 16z and 40z: a width of 1000 at z 1 gives
    // 40, and 400 gives 20. The stage's bottom is kept at least 1 px below its top, so a cramped
    // area never yields an inverted rect.
    double margin = std::clamp(0.05 * area.width(), 16 * z, 40 * z);
    StageLayout out;
    out.header_line = {area.x0, area.y0, area.x1, area.y0 + kHeaderLineHeight * z};
    double top = out.header_line.y1;
    double bar_bottom = area.y1 - kBarBottom * z;
    out.bar = {area.x0 + margin, bar_bottom - kBarHeight * z, area.x1 - margin, bar_bottom};
    out.stage = {area.x0 + margin, top, area.x1 - margin, std::max(out.bar.y0 - kBarGap * z, top + 1)};
    return out;
}

// Tries every column count from 1 to n. For each it computes the tile size after gaps, then scores
// it as min(width, 1.6 × height) times a penalty for aspect ratios outside 0.85 to 2.4. The
// highest score wins, and the first on a tie. A stage of 1 px or less in either direction returns
// nothing, and zero tiles are placed as one.
std::vector<ui::Rect> grid_layout(ui::Rect stage, size_t tiles, double z) {
    double w = stage.width();
    double h = stage.height();
    if (!(w > 1) || !(h > 1))
        return {};
    size_t n = std::max<size_t>(tiles, 1);
    double gap = std::clamp(0.05 * std::min(w, h), 6 * z, 16 * z);

    size_t best_columns = 0;
    double best_score = std::numeric_limits<double>::lowest();
    double best_w = 0;
    double best_h = 0;
    // Example for a 1000 × 600 stage, n 4, z 1, gap 16: one column scores about 73 (very wide
    // tiles, 2.4 / 7.25 penalty); two columns give 492 × 292 and score 467; three columns score
    // 323; four columns score about 111. So the result is a 2 × 2 grid.
    for (size_t c = 1; c <= n; ++c) {
        size_t rows = (n + c - 1) / c;
        double tw = (w - double(c - 1) * gap) / double(c);
        double th = (h - double(rows - 1) * gap) / double(rows);
        if (tw <= 0 || th <= 0)
            continue;
        double aspect = tw / th;
        double factor = aspect > kWidestAspect    ? kWidestAspect / aspect
                        : aspect < kTallestAspect ? aspect / kTallestAspect
                                                  : 1.0;
        double score = factor * std::min(tw, 1.6 * th);
        if (score > best_score) {
            best_score = score;
            best_columns = c;
            best_w = tw;
            best_h = th;
        }
    }
    if (best_columns == 0)
        return {};

    size_t c = best_columns;
    size_t rows = (n + c - 1) / c;
    std::vector<ui::Rect> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        size_t row = i / c;
        size_t column = i % c;
        // Only the last row can be short, and it is centred: with n 5 and 3 columns it holds 5 - 3
        // = 2 tiles, shifted by half the width they leave unused.
        size_t in_row = row + 1 == rows ? n - c * (rows - 1) : c;
        double row_width = double(in_row) * best_w + double(in_row - 1) * gap;
        double left = stage.x0 + (w - row_width) / 2;
        double x = left + double(column) * (best_w + gap);
        double y = stage.y0 + double(row) * (best_h + gap);
        out.push_back(ui::Rect::from_xywh(x, y, best_w, best_h));
    }
    return out;
}

FeaturedLayout featured_layout(ui::Rect stage, size_t tiles, double z) {
    double h = stage.height();
    // The strip is 24% of the stage height kept between 88z and 190z, and never more than 40% of
    // the height. The featured area takes the rest above the gap, and is at least 1 px tall.
    double strip = std::min(std::clamp(0.24 * h, 88 * z, 190 * z), 0.4 * h);
    FeaturedLayout out;
    double b = std::max(stage.y1 - strip - kStripGap * z, stage.y0 + 1);
    out.featured = {stage.x0, stage.y0, stage.x1, b};
    out.strip = {stage.x0, b + kStripGap * z, stage.x1, stage.y1};
    double sw = out.strip.width();
    double sh = out.strip.height();
    if (!(sw > 1) || !(sh > 1) || tiles == 0)
        return out;
    double gap = kStripTileGap * z;
    double n = double(tiles);
    // Each tile gets an equal share of the strip width, capped at 1.5 × the strip height and at
    // least 1. For a 900 × 150 strip with 3 tiles at z 1, the share is (900 - 24) / 3 = 292,
    // capped to 225, and the 699-wide row starts 100.5 in.
    double tw = std::max(std::min(std::max((sw - (n - 1) * gap) / n, 1.0), 1.5 * sh), 1.0);
    double row = n * tw + (n - 1) * gap;
    double left = out.strip.x0 + (sw - row) / 2;
    for (size_t i = 0; i < tiles; ++i)
        out.tiles.push_back(ui::Rect::from_xywh(left + double(i) * (tw + gap), out.strip.y0, tw, sh));
    return out;
}

std::string stage_header_text(const CallPicture& picture) {
    std::string count = std::to_string(picture.tiles.size());
    // A presenter index past the end falls back to the plain count, the same as no presenter.
    if (!picture.presenter || *picture.presenter >= picture.tiles.size())
        return count + " in the call";
    const CallTile& presenter = picture.tiles[*picture.presenter];
    std::string who = presenter.local ? "You are" : presenter.name + " is";
    return count + " in the call · " + who + " sharing a screen";
}

std::string live_badge_text(const CallPicture& picture) {
    if (!picture.presenter || *picture.presenter >= picture.tiles.size())
        return "Live · ";
    const CallTile& presenter = picture.tiles[*picture.presenter];
    return presenter.local ? "Live · Your screen" : "Live · " + presenter.name + "'s screen";
}

std::pair<std::string, std::string> featured_placeholder(const CallPicture& picture) {
    // A missing or out-of-range presenter is shown as if the local user were sharing.
    bool local = !picture.presenter || *picture.presenter >= picture.tiles.size() ||
                 picture.tiles[*picture.presenter].local;
    if (local)
        return {"You're sharing your screen", "Everyone in the call sees your screen"};
    return {picture.tiles[*picture.presenter].name + " is sharing a screen",
            "Connecting to the shared screen…"};
}

std::string_view no_video_caption(const CallTile& tile) {
    return tile.audio_only ? "Camera off" : "No video";
}

std::string name_pill_text(std::string_view name, bool muted) {
    return std::string(muted ? "🔇" : "🎤") + "  " + std::string(name);
}

// Mute and Deafen depend on controls_permitted, audio-only on camera_permitted, and Collapse and
// Leave on a constant true. Mute and Deafen switch their key with their state.
std::vector<StageButton> stage_buttons(const CallPicture& p) {
    bool permitted = p.controls_permitted;
    return {
        {p.muted ? "chat-call-unmute" : "chat-call-mute", p.muted, permitted, CallControl::Mute},
        {p.deafened ? "chat-call-undeafen" : "chat-call-deafen", p.deafened, permitted, CallControl::Deafen},
        {"chat-call-audio-only", p.audio_only, p.camera_permitted, CallControl::AudioOnly},
        {"chat-call-collapse", false, true, CallControl::Expand},
        {"chat-call-leave", false, true, CallControl::Leave},
    };
}

// ---- Card ----

CardLayout card_layout(ui::Rect video, double open_fraction, double z) {
    double f = std::clamp(open_fraction, 0.0, 1.0);
    CardLayout out;
    out.video = video;
    out.card = {video.x0 - kCardSide * z, video.y0 - kCardTop * z, video.x1 + kCardSide * z,
                video.y1 + (kCardBottom + kCardListGrowth * f) * z};
    out.header = {out.card.x0, out.card.y0, out.card.x1, out.card.y0 + kCardHeader * z};
    out.buttons = {out.card.x0 + kCardSide * z, out.card.y1 - kButtonsFromBottom * z,
                   out.card.x1 - kCardSide * z, out.card.y1 - (kButtonsFromBottom - kButtonHeight) * z};
    // With the list closed the line sits in the middle of the space it leaves.
    double line_top = video.y1 + (4 + 25 * (1 - f)) * z;
    out.line = {out.card.x0 + kCardSide * z, line_top, out.card.x1 - kCardSide * z,
                line_top + kLineHeight * z};
    out.list = {out.card.x0 + kChipMargin * z, out.line.y1 + 2 * z, out.card.x1 - kChipMargin * z,
                std::max(out.buttons.y0 - 4 * z, out.line.y1 + 2 * z)};
    // inner_width is kept in logical units, so chip columns and whether Expand fits do not change
    // with zoom. A z of zero or less gives 0.
    out.inner_width = z > 0 ? out.card.width() / z : 0;
    return out;
}

// This is the inverse of card_layout's outer box: for the same f and z,
// card_layout(video_for_card(card, f, z), f, z).card equals card.
ui::Rect video_for_card(ui::Rect card, double open_fraction, double z) {
    double f = std::clamp(open_fraction, 0.0, 1.0);
    return {card.x0 + kCardSide * z, card.y0 + kCardTop * z, card.x1 - kCardSide * z,
            card.y1 - (kCardBottom + kCardListGrowth * f) * z};
}

bool participants_list_opens(const CallPicture& picture) {
    // The list opens only when asked for and while there are fewer than 13 tiles; beyond that the
    // arrow stays closed.
    return picture.participants_open && picture.tiles.size() < kListLimit;
}

std::string_view connection_mode(size_t records) {
    return records < kRelayFrom ? "peer-to-peer" : "host relay";
}

std::string participants_line(const CallPicture& picture) {
    std::string arrow = participants_list_opens(picture) ? "▾" : "▸";
    return arrow + " " + std::to_string(picture.tiles.size()) + " in call · " +
           std::string(connection_mode(picture.record_count));
}

size_t header_count(const CallPicture& picture) {
    // Returns at least 1, so the header never shows zero members even before any record arrives.
    return std::max<size_t>(picture.record_count, 1);
}

size_t chip_columns(double inner_width) {
    // Example: an inner width of 324 gives floor((324 - 28) / 42) = 7 columns. Results below 1,
    // NaN or infinity fall back to 1.
    double columns = std::floor((inner_width - 2 * kChipMargin) / kChipGrid);
    return columns >= 1 && std::isfinite(columns) ? static_cast<size_t>(columns) : 1;
}

ui::Point chip_center(ui::Rect list, size_t index, size_t columns, double z) {
    // Chips fill rows left to right and the point returned is the cell's centre: index 8 with 7
    // columns lands in column 1, row 1, at (1.5, 1.5) × 42z from the list's corner.
    columns = std::max<size_t>(columns, 1);
    double cell = kChipGrid * z;
    return {list.x0 + (double(index % columns) + 0.5) * cell,
            list.y0 + (double(index / columns) + 0.5) * cell};
}

std::vector<CardButton> card_buttons(const CallPicture& p, const CardLayout& layout, double spacing,
                                     double z) {
    std::vector<CardButton> out;
    out.push_back({p.muted ? "🔇" : "🎤", p.muted ? "Unmute" : "Mute", p.muted, false, CallControl::Mute, {}});
    out.push_back({p.deafened ? "🔕" : "🎧",
                   p.deafened ? "Undeafen" : "Deafen",
                   p.deafened,
                   false,
                   CallControl::Deafen,
                   {}});
    // Expand is offered only on cards at least 300 logical pixels wide, so narrow cards show three
    // buttons.
    if (layout.inner_width >= kNarrowCard)
        out.push_back({"⤢", "Expand", false, false, CallControl::Expand, {}});
    out.push_back({"✕", "Leave", false, true, CallControl::Leave, {}});

    double count = double(out.size());
    // The width is worked out in logical units, then scaled. With an inner width of 324, spacing 8
    // and four buttons it is (324 - 24 - 24) / 4 = 69, and the row 4 × 69 + 3 × 8 = 300 exactly
    // fills the button strip. It is never below 24.
    double width =
        std::max((layout.inner_width - 2 * kCardSide - (count - 1) * spacing) / count, kMinButton) * z;
    double x = layout.buttons.x0;
    for (CardButton& b : out) {
        b.rect = {x, layout.buttons.y0, x + width, layout.buttons.y1};
        x += width + spacing * z;
    }
    return out;
}

double smoothstep(double v) {
    // Clamps to 0..1, then returns 3v² - 2v³: 0.25 gives 0.15625 and 0.5 gives 0.5, with a flat
    // start and end.
    v = std::clamp(v, 0.0, 1.0);
    return v * v * (3 - 2 * v);
}

} // namespace chat::render_call
