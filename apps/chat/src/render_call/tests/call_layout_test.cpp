// The call's geometry and texts as tables: grids for wide and tall stages,
// the featured layout, the floating card's parts and its button row.
#include "render_call/call_layout.h"

#include <gtest/gtest.h>

#include <set>

namespace chat::render_call {
namespace {

namespace ui = kavu::ui;

// Tiles named P0, P1, … with only the first local; the record count is set apart from the tile
// count so texts built from one or the other can be told apart.
CallPicture picture_with(size_t tiles, size_t records) {
    CallPicture p;
    p.record_count = records;
    for (size_t i = 0; i < tiles; ++i)
        p.tiles.push_back(
            CallTile{.id = "u_" + std::to_string(i), .name = "P" + std::to_string(i), .local = i == 0});
    return p;
}

// One expected grid: its column and row counts, the size all its tiles share, and where the last
// row starts.
struct GridCase {
    const char* name;
    double width, height;
    size_t tiles;
    size_t columns, rows;
    double tile_w, tile_h;
    double last_row_left; // from the stage's left edge
};

// The sizes follow from the gap of 16: for five wide, 3 columns give (1200 − 32) / 3 wide and 2
// rows give (600 − 16) / 2 = 292 high, with the last row's two tiles centred; for five tall, 2
// columns give (500 − 16) / 2 = 242 and the lone last tile starts (500 − 242) / 2 = 129 in.
TEST(CallGrid, PicksTheColumnsClosestToThePreferredShape) {
    // Wide 1200 × 600 and tall 500 × 900 stages; the gap is 16 in both.
    const GridCase cases[] = {
        {"one wide", 1200, 600, 1, 1, 1, 1200, 600, 0},
        {"two wide", 1200, 600, 2, 2, 1, 592, 600, 0},
        {"five wide", 1200, 600, 5, 3, 2, 1168.0 / 3, 292, (1200 - (2 * 1168.0 / 3 + 16)) / 2},
        {"thirteen wide", 1200, 600, 13, 5, 3, 227.2, 568.0 / 3, (1200 - (3 * 227.2 + 32)) / 2},
        {"one tall", 500, 900, 1, 1, 1, 500, 900, 0},
        {"two tall", 500, 900, 2, 1, 2, 500, 442, 0},
        {"five tall", 500, 900, 5, 2, 3, 242, 868.0 / 3, 129},
        {"thirteen tall", 500, 900, 13, 2, 7, 242, 804.0 / 7, 129},
    };
    for (const GridCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The stage is placed at (40, 90), so positions are checked against the stage's own edges
        // rather than the origin.
        ui::Rect stage = ui::Rect::from_xywh(40, 90, c.width, c.height);
        std::vector<ui::Rect> rects = grid_layout(stage, c.tiles);
        ASSERT_EQ(rects.size(), c.tiles);
        std::set<double> rows;
        size_t first_row = 0;
        for (const ui::Rect& r : rects) {
            EXPECT_NEAR(r.width(), c.tile_w, 1e-9);
            EXPECT_NEAR(r.height(), c.tile_h, 1e-9);
            rows.insert(r.y0);
            // Counting tiles whose top equals the stage top gives the first row's length, which
            // must be the column count.
            first_row += r.y0 == stage.y0;
            EXPECT_GE(r.x0, stage.x0 - 1e-9);
            EXPECT_LE(r.x1, stage.x1 + 1e-9);
            EXPECT_LE(r.y1, stage.y1 + 1e-9);
        }
        EXPECT_EQ(first_row, c.columns);
        EXPECT_EQ(rows.size(), c.rows);
        // The rows fill the stage's full height, so the last tile ends at its bottom.
        EXPECT_NEAR(rects.back().y1, stage.y1, 1e-9);
        // The last row is centred.
        size_t last_row_start = (c.rows - 1) * c.columns;
        EXPECT_NEAR(rects[last_row_start].x0 - stage.x0, c.last_row_left, 1e-9);
    }
}

// A stage 1 wide or 0.5 high counts as having no area even though its other side is large.
TEST(CallGrid, AStageWithoutAreaHoldsNoTiles) {
    EXPECT_TRUE(grid_layout(ui::Rect::from_xywh(0, 0, 1, 400), 3).empty());
    EXPECT_TRUE(grid_layout(ui::Rect::from_xywh(0, 0, 400, 0.5), 3).empty());
    // No participant still leaves one place.
    EXPECT_EQ(grid_layout(ui::Rect::from_xywh(0, 0, 400, 300), 0).size(), 1u);
}

TEST(CallFeatured, APresenterWithThreeParticipants) {
    // Strip height 0.24 × 700 = 168 lies within 88..190 and under 280, 40% of 700; the featured
    // tile takes 700 − 168 − 14 = 518.
    FeaturedLayout f = featured_layout(ui::Rect::from_xywh(0, 0, 1000, 700), 3);
    // Strip height min(clamp(0.24 × 700, 88, 190), 280) = 168, 14 under the featured tile.
    EXPECT_EQ(f.featured, (ui::Rect{0, 0, 1000, 518}));
    EXPECT_EQ(f.strip, (ui::Rect{0, 532, 1000, 700}));
    ASSERT_EQ(f.tiles.size(), 3u);
    // Never wider than 1.5 × the strip height; 12 apart; centred.
    EXPECT_EQ(f.tiles[0], ui::Rect::from_xywh(110, 532, 252, 168));
    EXPECT_EQ(f.tiles[1].x0 - f.tiles[0].x1, 12);
    EXPECT_EQ(f.tiles[2], ui::Rect::from_xywh(638, 532, 252, 168));

    // A short stage: the strip takes at most 40% of it.
    FeaturedLayout low = featured_layout(ui::Rect::from_xywh(0, 0, 600, 200), 2);
    // 0.24 × 200 = 48 is raised to 88 by the clamp, then limited to 40% of 200, which is 80.
    EXPECT_DOUBLE_EQ(low.strip.height(), 80);
    EXPECT_EQ(low.tiles.size(), 2u);
}

TEST(CallStage, RectangleAndHeaderTexts) {
    StageLayout l = stage_layout(ui::Rect{316, 60, 1280, 800}, 1);
    // Margin clamp(0.05 × 964, 16, 40) = 40; the bar 40 high, 16 above the bottom.
    EXPECT_EQ(l.bar, (ui::Rect{356, 744, 1240, 784}));
    // The area is 964 wide; the stage starts 30 below the area's top and ends 14 above the bar.
    EXPECT_EQ(l.stage, (ui::Rect{356, 90, 1240, 730}));
    // A 200-wide area gives 5% = 10, raised to the 16 minimum.
    EXPECT_DOUBLE_EQ(stage_layout(ui::Rect{0, 60, 200, 800}, 1).stage.x0, 16);

    CallPicture p = picture_with(4, 3);
    p.tiles[1].name = "Lena Moss";
    // The header counts the four tiles, not the three records.
    EXPECT_EQ(stage_header_text(p), "4 in the call");
    p.presenter = 1;
    EXPECT_EQ(stage_header_text(p), "4 in the call · Lena Moss is sharing a screen");
    EXPECT_EQ(live_badge_text(p), "Live · Lena Moss's screen");
    EXPECT_EQ(featured_placeholder(p).second, "Connecting to the shared screen…");
    p.presenter = 0;
    // The local presenter at index 0 is named as You, not by the tile's name.
    EXPECT_EQ(stage_header_text(p), "4 in the call · You are sharing a screen");
    EXPECT_EQ(live_badge_text(p), "Live · Your screen");
    EXPECT_EQ(featured_placeholder(p).first, "You're sharing your screen");
}

TEST(CallStage, ControlBarKeysAndEnabledRules) {
    CallPicture p = picture_with(1, 1);
    p.muted = true;
    // Muted with microphone and camera denied: the first three buttons are disabled while Collapse
    // and Leave stay enabled; screen permission plays no part, as the bar holds no share button.
    p.controls_permitted = false;
    p.camera_permitted = false;
    std::vector<StageButton> b = stage_buttons(p);
    ASSERT_EQ(b.size(), 5u);
    const char* keys[] = {"chat-call-unmute", "chat-call-deafen", "chat-call-audio-only",
                          "chat-call-collapse", "chat-call-leave"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(b[i].key, keys[i]);
        EXPECT_EQ(b[i].enabled, i >= 3) << keys[i];
    }
    // Being muted makes the first button active and swaps its key to unmute.
    EXPECT_TRUE(b[0].active);
    // The stage's Collapse reports the Expand control.
    EXPECT_EQ(b[3].control, CallControl::Expand);
    EXPECT_EQ(b[4].control, CallControl::Leave);
}

TEST(CallTileTexts, CaptionAndPill) {
    CallTile t;
    // A default tile reads No video; an audio-only one reads Camera off.
    EXPECT_EQ(no_video_caption(t), "No video");
    t.audio_only = true;
    EXPECT_EQ(no_video_caption(t), "Camera off");
    EXPECT_EQ(name_pill_text("Theo Lund", true), "🔇  Theo Lund");
    EXPECT_EQ(name_pill_text("You", false), "🎤  You");
}

TEST(CallCard, GeometryAroundTheVideoArea) {
    ui::Rect video = ui::Rect::from_xywh(100, 100, 320, 180);
    CardLayout open = card_layout(video, 1, 1);
    // The card adds 12 on each side of the video, so it spans 88..432 with inner width 320 + 24 =
    // 344; the 30-high header starts 40 above the video.
    EXPECT_EQ(open.card, (ui::Rect{88, 60, 432, 436}));
    EXPECT_EQ(open.header, (ui::Rect{88, 60, 432, 90}));
    // The buttons are 28 high and end 6 above the card's bottom.
    EXPECT_EQ(open.buttons, (ui::Rect{100, 402, 420, 430}));
    EXPECT_DOUBLE_EQ(open.inner_width, 344);
    CardLayout closed = card_layout(video, 0, 1);
    // Closing the list fully takes 40 off the card's height, 436 down to 396.
    EXPECT_DOUBLE_EQ(closed.card.y1, 396);
    EXPECT_EQ(video_for_card(open.card, 1, 1), video);
    // video_for_card inverts card_layout at a partial open fraction and at zoom 2 as well.
    EXPECT_EQ(video_for_card(card_layout(video, 0.5, 2).card, 0.5, 2), video);
}

struct ButtonsCase {
    const char* name;
    double video_width;
    std::vector<std::string> labels;
    double width;
};

TEST(CallCard, ButtonRowLeavesOutExpandBelow300) {
    // Each width is the inner width less 24 of margins and 8 per gap, shared equally: 344 gives
    // (344 − 48) / 4 = 74. Inner width 300 still keeps Expand and 274 drops it. For the tiny card
    // the formula gives (64 − 40) / 3 = 8, yet the expected width is 24, so here the buttons stay
    // 24 wide.
    const ButtonsCase cases[] = {
        {"default card", 320, {"Mute", "Deafen", "Expand", "Leave"}, (344 - 24 - 3 * 8) / 4.0},
        {"exactly 300", 276, {"Mute", "Deafen", "Expand", "Leave"}, (300 - 24 - 3 * 8) / 4.0},
        {"narrower than 300", 250, {"Mute", "Deafen", "Leave"}, (274 - 24 - 2 * 8) / 3.0},
        {"tiny", 40, {"Mute", "Deafen", "Leave"}, 24},
    };
    CallPicture p = picture_with(2, 2);
    for (const ButtonsCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is fully open in every case.
        CardLayout layout = card_layout(ui::Rect::from_xywh(0, 0, c.video_width, 180), 1, 1);
        std::vector<CardButton> buttons = card_buttons(p, layout, 8, 1);
        std::vector<std::string> labels;
        for (const CardButton& b : buttons) {
            labels.push_back(b.label);
            EXPECT_DOUBLE_EQ(b.rect.width(), c.width);
            EXPECT_DOUBLE_EQ(b.rect.height(), 28);
            // Each row sits 34 above the card's bottom.
            EXPECT_DOUBLE_EQ(b.rect.y0, layout.card.y1 - 34);
        }
        EXPECT_EQ(labels, c.labels);
        // The row starts 12 inside the card's left edge.
        EXPECT_EQ(buttons.front().rect.x0, layout.card.x0 + 12);
    }
    // Muted and deafened, the first two buttons swap icon and label and become active; the last,
    // Leave, is marked as danger.
    p.muted = true;
    p.deafened = true;
    std::vector<CardButton> engaged =
        card_buttons(p, card_layout(ui::Rect::from_xywh(0, 0, 320, 180), 1, 1), 8, 1);
    EXPECT_EQ(engaged[0].icon, "🔇");
    EXPECT_EQ(engaged[0].label, "Unmute");
    EXPECT_EQ(engaged[1].icon, "🔕");
    EXPECT_EQ(engaged[1].label, "Undeafen");
    EXPECT_TRUE(engaged[0].active && engaged[1].active);
    EXPECT_TRUE(engaged.back().danger);
}

// One expected participants line for a tile count, a record count and whether the list is asked
// open.
struct LineCase {
    size_t tiles, records;
    bool open;
    const char* line;
};

TEST(CallCard, ParticipantsLineAndConnectionMode) {
    // The count follows the tiles and the mode the records, so 4 tiles with 3 records read 4 in
    // call · peer-to-peer. The arrow points down only when the list is asked open and there are
    // fewer than 13 tiles, so 12 open reads ▾ and 13 open reads ▸.
    const LineCase cases[] = {
        {1, 1, true, "▾ 1 in call · peer-to-peer"},  {4, 3, true, "▾ 4 in call · peer-to-peer"},
        {4, 4, true, "▾ 4 in call · host relay"},    {5, 4, false, "▸ 5 in call · host relay"},
        {12, 12, true, "▾ 12 in call · host relay"}, {13, 13, true, "▸ 13 in call · host relay"},
    };
    for (const LineCase& c : cases) {
        CallPicture p = picture_with(c.tiles, c.records);
        p.participants_open = c.open;
        EXPECT_EQ(participants_line(p), c.line);
    }
    EXPECT_EQ(connection_mode(3), "peer-to-peer");
    EXPECT_EQ(connection_mode(4), "host relay");
    // With no records the header still counts 1.
    EXPECT_EQ(header_count(picture_with(1, 0)), 1u);
}

TEST(CallCard, ChipGrid) {
    // A 344-wide card gives 7 chip columns; narrow widths, even 10, still give 1.
    EXPECT_EQ(chip_columns(344), 7u);
    EXPECT_EQ(chip_columns(100), 1u);
    EXPECT_EQ(chip_columns(10), 1u);
    ui::Rect list = ui::Rect::from_xywh(14, 0, 316, 100);
    // In a list starting at x 14, chip 0 centres 21 in from the left and the top; chip 8 with 7
    // columns is row 1, column 1, 42 further along each axis.
    EXPECT_EQ(chip_center(list, 0, 7, 1), (ui::Point{35, 21}));
    EXPECT_EQ(chip_center(list, 8, 7, 1), (ui::Point{77, 63}));
    EXPECT_DOUBLE_EQ(smoothstep(0.5), 0.5);
    EXPECT_DOUBLE_EQ(smoothstep(2), 1);
    // 0.25² × (3 − 0.5) = 0.0625 × 2.5 = 0.15625; an input of 2 is clamped to 1 first.
    EXPECT_DOUBLE_EQ(smoothstep(0.25), 0.15625);
}

} // namespace
} // namespace chat::render_call
