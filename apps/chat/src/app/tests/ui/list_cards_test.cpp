/*
 * Tests how the message list paints attachment cards and popups, and checks the built-in demo
 * pictures pixel by pixel. The fixture-based tests post messages into the fixture's channel, draw
 * into m_scene, and then inspect the draw commands and the hit regions the drawing registered. The
 * thread panel and the edit-history popup are drawn through their own functions, with a FramePaint
 * built by hand. The demo tests decode demo_image_bytes with ui::decode_image and read colours
 * through Pixels::at.
 */
#include "list_fixture.h"

#include <ui/image_store.h>

#include <chrono>
#include <cstring>

namespace chat::app {
namespace {

using CardsTest = ListFixture;

// Each holds_alternative adds 0 or 1, so the result is the number of ImageCover commands, which
// the tests treat as pictures actually painted.
size_t image_covers(const ui::Scene& scene) {
    size_t n = 0;
    for (const ui::DrawCommand& c : scene.commands())
        n += std::holds_alternative<ui::draw::ImageCover>(c);
    return n;
}

TEST_F(CardsTest, ABlobImageWithoutReadPermissionShowsTheLockCard) {
    doc::MessageRecord with_image;
    with_image.attachment =
        Attachment{Attachment::Image{.name = "secret.png", .blob = std::string(64, 'c'), .w = 400, .h = 300}};
    m_app.permissions().revoke(ui::Permission::ReadImages);
    post("u_lena", 1782470000, "", with_image);
    draw_list();
    // With ReadImages revoked no picture is painted, even though the blob is a well-formed
    // 64-character key.
    EXPECT_EQ(image_covers(m_scene), 0u);
    // The card keeps the picture's size: 4:3 within 380 x 210.
    bool card = false;
    // A tolerance is used because the size is computed in doubles. 400 x 300 fitted into 380 x 210
    // is bound by height: 210 * 400 / 300 = 280 wide.
    for (const ui::DrawCommand& c : m_scene.commands())
        if (const auto* b = std::get_if<ui::draw::BorderedRect>(&c))
            card |= std::abs(b->rect.width() - 280) < 1e-9 && std::abs(b->rect.height() - 210) < 1e-9;
    EXPECT_TRUE(card);
}

TEST_F(CardsTest, AnAllowedDemoImageIsPaintedOnceLoaded) {
    doc::MessageRecord with_image;
    with_image.attachment = Attachment{
        Attachment::Image{.name = "shot.png", .blob = "kavu-demo://shared-shot", .w = 620, .h = 400}};
    // The synchronisation asks for the picture, so the first frame after
    // loading already shows it.
    post("u_lena", 1782470000, "look", with_image);
    // Loading runs in the background, and waiting up to 10 s for the image store to go idle is
    // what lets this draw include the cover.
    ASSERT_TRUE(m_app.images().block_until_idle(std::chrono::seconds(10)));
    draw_list();
    EXPECT_EQ(image_covers(m_scene), 1u);

    // Unknown schemes and non-keys are never loaded.
    doc::MessageRecord odd;
    odd.attachment =
        Attachment{Attachment::Image{.name = "x.png", .blob = "file:///etc/passwd", .w = 1, .h = 1}};
    post("u_lena", 1782470100, "", odd);
    // draw_list starts from an empty scene, so the expected 1 is the earlier picture alone; the
    // new message adds no cover.
    draw_list();
    EXPECT_EQ(image_covers(m_scene), 1u);
}

TEST_F(CardsTest, EmptyChannelRegistersNothing) {
    // An empty channel registers no regions and counts as at the bottom, yet the scene still holds
    // commands.
    draw_list();
    EXPECT_EQ(m_regions.size(), 0u);
    EXPECT_TRUE(list().at_bottom);
    EXPECT_FALSE(m_scene.commands().empty());
}

TEST_F(CardsTest, ThreadPanelShowsRootRepliesAndItsCloseButton) {
    m_app.select_channel("c_crit");
    m_app.selection().thread = "m_concept";
    // The panel takes the rightmost 360 px of the 1280 x 800 window.
    ui::Rect panel{920, 0, 1280, 800};
    auto draw_panel = [&] {
        m_scene.clear();
        m_regions.clear();
        // The pointer at (-1, -1) lies outside the window.
        FramePaint paint{m_scene, m_theme, m_regions, ui::Instant{}, {-1, -1}, m_window, 1};
        draw_thread_panel(m_app, paint, panel);
        EXPECT_EQ(m_scene.depth(), 0);
    };
    draw_panel();
    const HitRegion* close = m_regions.find_kind(HitKind::CloseThread);
    ASSERT_TRUE(close);
    // The close button is 44 x 44, 12 in from the panel's right edge and 8 from the top: x from
    // 1224 to 1268, y from 8 to 52.
    EXPECT_EQ(close->rect, (ui::Rect{1280 - 12 - 44, 8, 1280 - 12, 52}));
    EXPECT_TRUE(region(HitKind::Reaction, "m_concept"));
    // Counts replies to m_concept that registered a reaction region; the fixture's data must give
    // exactly one.
    size_t reply_chips = 0;
    for (const MessageView& m : m_app.view().messages)
        if (m.parent == std::optional<std::string>("m_concept"))
            reply_chips += region(HitKind::Reaction, m.id) != nullptr;
    EXPECT_EQ(reply_chips, 1u);
    // Every row of the thread (the root and each reply) offers the message
    // menu, whoever wrote it.
    size_t rows = 1;
    for (const MessageView& m : m_app.view().messages)
        if (m.parent == std::optional<std::string>("m_concept")) {
            ++rows;
            EXPECT_TRUE(region(HitKind::MessageMenu, m.id)) << m.id;
        }
    EXPECT_GE(rows, 2u);
    EXPECT_EQ(count(HitKind::MessageMenu), rows);

    // In compact mode the panel spans 720 px from the left, and the close button moves to the
    // top-left: 66 x 32 at (12, 10).
    m_app.interface_state().frame.compact = true;
    panel = {0, 0, 720, 800};
    draw_panel();
    close = m_regions.find_kind(HitKind::CloseThread);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->rect, (ui::Rect{12, 10, 78, 42}));
}

TEST_F(CardsTest, EditHistoryPopupStaysInsideTheWindow) {
    m_app.select_channel("c_crit");
    list().history_popup_message = "m_nika";
    // The anchor sits 10 px from the bottom-right corner, so the popup has to be pushed back
    // inside the window.
    list().history_anchor = {1270, 790};
    m_scene.clear();
    m_regions.clear();
    FramePaint paint{m_scene, m_theme, m_regions, ui::Instant{}, {-1, -1}, m_window, 1};
    draw_edit_history_popup(m_app, paint);
    // The popup's only region is a Dismiss covering the whole window, so any click in the window
    // lands on it.
    ASSERT_EQ(m_regions.size(), 1u);
    EXPECT_EQ(m_regions.all()[0].rect, m_window);
    EXPECT_EQ(m_regions.all()[0].target.kind, HitKind::Dismiss);
    // Keeps the last BorderedRect in command order, taken as the popup card.
    const ui::draw::BorderedRect* card = nullptr;
    for (const ui::DrawCommand& c : m_scene.commands())
        if (const auto* b = std::get_if<ui::draw::BorderedRect>(&c))
            card = b;
    ASSERT_TRUE(card);
    EXPECT_EQ(card->rect.width(), 380);
    // The 380-wide card is held 8 px inside the right and bottom edges: x1 = 1272, y1 = 792.
    EXPECT_EQ(card->rect.x1, 1280 - 8);
    EXPECT_EQ(card->rect.y1, 800 - 8);
    EXPECT_GT(card->rect.height(), 44);

    // A message that is gone closes the popup.
    list().history_popup_message = "m_gone";
    m_regions.clear();
    draw_edit_history_popup(m_app, paint);
    // Drawing for an unknown message id clears history_popup_message and registers no region.
    EXPECT_FALSE(list().history_popup_message);
    EXPECT_EQ(m_regions.size(), 0u);
}

// ---- Demo pictures ----

struct Pixels {
    ui::Image image;
    // Reads the 4 bytes at row stride plus 4 bytes per column as one word and keeps the low 24
    // bits, so the fourth byte never affects a comparison.
    uint32_t at(int x, int y) const {
        uint32_t word;
        std::memcpy(&word, image.pixels.data() + size_t(y) * image.stride + size_t(x) * 4, 4);
        return word & 0xffffff;
    }
};

Pixels demo(const std::string& address) {
    // Failures to find or decode the bytes are recorded but not fatal. An empty Image is returned
    // instead, and the callers' size assertions then stop the test.
    std::optional<std::vector<uint8_t>> bytes = demo_image_bytes(address);
    EXPECT_TRUE(bytes);
    std::optional<ui::Image> image = bytes ? ui::decode_image(*bytes) : std::nullopt;
    EXPECT_TRUE(image);
    return {image.value_or(ui::Image{})};
}

TEST(DemoImages, CallGridPixels) {
    Pixels p = demo("kavu-demo://call-grid");
    ASSERT_EQ(p.image.width, 640);
    ASSERT_EQ(p.image.height, 360);
    struct Case {
        int x, y;
        uint32_t rgb;
        const char* what;
    };
    const Case cases[] = {
        {0, 0, 0x1a1c26, "gradient, top row"},
        {639, 359, 0x11121a, "gradient, bottom row"},
        // Row 120 of 360: 0x1a + (0x11 - 0x1a) * 120 / 359 = 22.99 -> 0x17, and so on.
        {5, 120, 0x171922, "gradient, row 120"},
        {25, 100, 0x171923, "gradient left of the ring, row 100"},
        {348, 126, 0x463c60, "second tile, base colour"},
        {348, 40, 0x584e72, "second tile, top half lightened by 18"},
        {471, 93, 0xcab0ff, "second tile, inner circle lightened by 26 (capped)"},
        {471, 62, 0xb096f4, "second tile, outer circle"},
        {360, 150, 0x0c0d12, "second tile, name bar"},
        {26, 100, 0x58d68c, "ring, outer column"},
        {28, 100, 0x58d68c, "ring, third column"},
        {29, 100, 0x3a4a78, "first tile inside its ring"},
    };
    // Each case names the feature it probes, and a mismatch prints the actual colour in hex.
    for (const Case& c : cases)
        EXPECT_EQ(p.at(c.x, c.y), c.rgb) << c.what << std::hex << " got " << p.at(c.x, c.y);
    // Only the first tile has a ring.
    EXPECT_EQ(p.at(328, 100), 0x463c60u);
    EXPECT_EQ(p.at(26, 300), 0x365454u);
}

TEST(DemoImages, SharedShotPixels) {
    Pixels p = demo("kavu-demo://shared-shot");
    ASSERT_EQ(p.image.width, 620);
    ASSERT_EQ(p.image.height, 400);
    struct Case {
        int x, y;
        uint32_t rgb;
        const char* what;
    };
    const Case cases[] = {
        {3, 0, 0x20222c, "gradient, top row"},
        {3, 399, 0x16171f, "gradient, bottom row"},
        {500, 300, 0xf4f5f8, "panel"},
        {300, 40, 0x5e7ae8, "title band"},
        {49, 50, 0xffffff, "first dot"},
        {89, 51, 0xffffff, "third dot"},
        {450, 110, 0xd4d8e0, "bar 0 is long"},
        {450, 148, 0xf4f5f8, "bar 1 is short"},
        {300, 148, 0xd4d8e0, "bar 1"},
        {100, 110, 0x7e96f0, "accent on bar 0"},
        {100, 148, 0xd4d8e0, "no accent on bar 1"},
        {100, 224, 0x7e96f0, "accent on bar 3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p.at(c.x, c.y), c.rgb) << c.what << std::hex << " got " << p.at(c.x, c.y);
    // Only known names under the demo scheme give bytes; a known name under the blob scheme gives
    // none.
    EXPECT_FALSE(demo_image_bytes("kavu-demo://other"));
    EXPECT_FALSE(demo_image_bytes("kavu-blob://call-grid"));
}

} // namespace
} // namespace chat::app
