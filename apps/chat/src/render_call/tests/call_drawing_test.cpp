// Drawing the stage and the card: the controls they hand back, and scenes
// that stay balanced whatever the size.
#include "render_call/call_card.h"
#include "render_call/call_stage.h"

#include <gtest/gtest.h>

namespace chat::render_call {
namespace {

namespace ui = kavu::ui;

// Four tiles, the local one first, with talking, muted and audio-only states but no camera frames,
// so every tile takes the avatar path; record_count is 3 while there are four tiles.
CallPicture huddle() {
    CallPicture p;
    p.channel_name = "Design Huddle";
    p.record_count = 3;
    p.tiles = {CallTile{.id = "u_me", .name = "You", .initials = "YU", .local = true, .talking = true},
               CallTile{.id = "u_lena", .name = "Lena Moss", .initials = "LM", .talking = true},
               CallTile{.id = "u_theo", .name = "Theo Lund", .initials = "TL", .muted = true},
               CallTile{.id = "u_nika", .name = "Nika Ford", .initials = "NF", .audio_only = true}};
    return p;
}

// Reduces hits to their controls so their order can be compared as a list.
std::vector<CallControl> controls(const std::vector<CallHit>& hits) {
    std::vector<CallControl> out;
    for (const CallHit& h : hits)
        out.push_back(h.control);
    return out;
}

TEST(CallStageDrawing, ControlsInBarOrder) {
    ui::Theme theme = ui::Theme::dark();
    ui::Scene scene({1280, 800});
    std::vector<CallHit> hits;
    // The pointer at (−1, −1) lies outside the area, so nothing is hovered.
    draw_call_stage(scene, theme, 1, {316, 60, 1280, 800}, huddle(), {-1, -1}, hits);
    // The scene's depth is back at 0 once the stage is drawn.
    EXPECT_EQ(scene.depth(), 0);
    // The header's share toggle comes first, then the bar's five buttons.
    EXPECT_EQ(controls(hits),
              (std::vector<CallControl>{CallControl::ShareScreen, CallControl::Mute, CallControl::Deafen,
                                        CallControl::AudioOnly, CallControl::Expand, CallControl::Leave}));
    // The bar is centred in the stage area, 40 high, 16 above the bottom.
    double left = hits[1].rect.x0;
    double right = hits.back().rect.x1;
    // The area's side margins are equal, so the bar's centre is the area's, 798.
    EXPECT_NEAR((left + right) / 2, (316 + 1280) / 2.0, 1e-6);
    // 800 − 16 = 784.
    EXPECT_DOUBLE_EQ(hits.back().rect.y1, 784);
    EXPECT_DOUBLE_EQ(hits.back().rect.height(), 40);

    // Without permission only Collapse and Leave answer.
    CallPicture denied = huddle();
    denied.controls_permitted = false;
    denied.camera_permitted = false;
    denied.screen_permitted = false;
    hits.clear();
    draw_call_stage(scene, theme, 1, {316, 60, 1280, 800}, denied, {-1, -1}, hits);
    // Sharing is off and screen permission is missing, so the toggle drops out as well.
    EXPECT_EQ(controls(hits), (std::vector<CallControl>{CallControl::Expand, CallControl::Leave}));
}

TEST(CallStageDrawing, ScenesStayBalancedAtAnySize) {
    ui::Theme theme = ui::Theme::dark();
    CallPicture shared = huddle();
    shared.presenter = 1;
    shared.tiles[1].sharing = true;
    // The sizes run from an empty area, which returns at once, through a 40 × 30 sliver to a large
    // window, each at z 1 and 2, over both the grid and the featured path.
    for (ui::Rect area : {ui::Rect{0, 0, 0, 0}, ui::Rect{0, 0, 40, 30}, ui::Rect{0, 60, 900, 700},
                          ui::Rect{0, 120, 2560, 1600}}) {
        for (double z : {1.0, 2.0}) {
            ui::Scene scene;
            std::vector<CallHit> hits;
            draw_call_stage(scene, theme, z, area, huddle(), {-1, -1}, hits);
            draw_call_stage(scene, theme, z, area, shared, {-1, -1}, hits);
            // The card's video area grows with z, and its participants list is half open.
            draw_call_card(scene, theme, z, ui::Rect::from_xywh(area.x0, area.y0, 320 * z, 180 * z), shared,
                           CardLook{.open_fraction = 0.5});
            EXPECT_EQ(scene.depth(), 0);
        }
    }
}

TEST(CallCardDrawing, HitsFollowTheLayout) {
    ui::Rect video = ui::Rect::from_xywh(760, 300, 320, 180);
    CardLayout layout = card_layout(video, 1, 1);
    // Spacing 8 at z 1.
    std::vector<CallHit> hits = card_hits(layout, huddle(), 8, 1);
    // Two drag handles come first, the whole card and then its 30-high header; the 344-wide inner
    // card keeps Expand.
    EXPECT_EQ(controls(hits),
              (std::vector<CallControl>{CallControl::DragHandle, CallControl::DragHandle,
                                        CallControl::ParticipantsToggle, CallControl::Mute,
                                        CallControl::Deafen, CallControl::Expand, CallControl::Leave}));
    EXPECT_EQ(hits[0].rect, layout.card);
    EXPECT_DOUBLE_EQ(hits[1].rect.height(), 30);
    // Every control lies inside the card.
    for (const CallHit& h : hits) {
        EXPECT_GE(h.rect.x0, layout.card.x0);
        EXPECT_LE(h.rect.x1, layout.card.x1);
        EXPECT_GE(h.rect.y0, layout.card.y0);
        EXPECT_LE(h.rect.y1, layout.card.y1);
    }
}

} // namespace
} // namespace chat::render_call
