// The frame's layout: breakpoints, the sliding side panels, which regions
// each layout records and in which order, and what a click hits.
#include "app/frame/panel_flap.h"
#include "frame_fixture.h"

#include <cmath>

namespace chat::app::testing {
namespace {

using namespace std::chrono_literals;

// ---- PanelFlap ----

TEST(PanelFlapTest, FirstLayoutFlagSnapsToTheEffectiveState) {
    PanelFlap wide;
    wide.set_layout_flag(false);
    EXPECT_EQ(wide.value(), 1);
    EXPECT_FALSE(wide.tick(ui::Instant{}));

    PanelFlap overlay;
    overlay.set_layout_flag(true);
    EXPECT_EQ(overlay.value(), 0);
    EXPECT_FALSE(overlay.effectively_open());
}

TEST(PanelFlapTest, EasesTowardsTheTargetWithCappedStepsAndSnapsAtTheEnd) {
    PanelFlap flap;
    flap.set_layout_flag(false);
    flap.override_open = false;
    ui::Instant t0{};
    EXPECT_TRUE(flap.tick(t0)); // the first tick has no elapsed time
    EXPECT_EQ(flap.value(), 1);

    EXPECT_TRUE(flap.tick(t0 + 50ms));
    EXPECT_NEAR(flap.value(), std::exp(-14 * 0.05), 1e-9);
    double v = flap.value();
    EXPECT_NEAR(flap.eased(), 1 - (1 - v) * (1 - v) * (1 - v), 1e-12);

    // A long pause counts as a tenth of a second.
    EXPECT_TRUE(flap.tick(t0 + 50ms + 5s));
    EXPECT_NEAR(flap.value(), v * std::exp(-1.4), 1e-9);

    ui::Instant t = t0 + 6s;
    for (int i = 0; i < 200 && flap.tick(t); ++i)
        t += 16ms;
    EXPECT_EQ(flap.value(), 0);
    EXPECT_FALSE(flap.tick(t + 16ms));
}

TEST(PanelFlapTest, ChangingTheLayoutFlagClearsTheOverride) {
    PanelFlap flap;
    flap.set_layout_flag(true);
    flap.override_open = true;
    flap.set_layout_flag(true);
    EXPECT_EQ(flap.override_open, true) << "the same flag again keeps it";
    flap.set_layout_flag(false);
    EXPECT_FALSE(flap.override_open.has_value());
    EXPECT_TRUE(flap.effectively_open()) << "back to the preference";
}

// ---- Breakpoints ----

class FrameLayoutTest : public FrameFixture {};

TEST_F(FrameLayoutTest, BreakpointsUseTheWidthDividedByTheZoom) {
    struct Case {
        double width;
        float scale;
        bool narrow, compact;
    };
    const Case cases[] = {
        {759, 1, true, true},     {760, 1, false, true},      {1039, 1, false, true},
        {1040, 1, false, false},  {1519, 2, true, true},      {1520, 2, false, true},
        {2079, 2, false, true},   {2080, 2, false, false},    {759, 0.5f, true, true},
        {760, 0.5f, false, true}, {1040, 0.5f, false, false},
    };
    for (const Case& c : cases) {
        draw(c.width, 800, c.scale);
        EXPECT_EQ(frame().narrow, c.narrow) << c.width << " at " << c.scale;
        EXPECT_EQ(frame().compact, c.compact) << c.width << " at " << c.scale;
    }
    // A window without width keeps the last flags.
    draw(0.5, 800);
    EXPECT_FALSE(frame().narrow);
    EXPECT_FALSE(frame().compact);
}

TEST_F(FrameLayoutTest, FirstFrameSnapsAndALaterBreakpointAnimatesAndClearsOverrides) {
    draw(720, 800);
    EXPECT_EQ(frame().left.value(), 0);
    EXPECT_EQ(frame().right.value(), 0);
    EXPECT_FALSE(m_app.flags().animating);

    frame().left.override_open = true;
    draw(720, 800);
    EXPECT_TRUE(m_app.flags().animating);
    EXPECT_TRUE(m_app.needs_another_frame());
    EXPECT_GT(frame().left.value(), 0);
    EXPECT_LT(frame().left.value(), 1);

    // Widening lets the preference decide again, and the panel keeps moving.
    draw(1280, 800);
    EXPECT_FALSE(frame().left.override_open.has_value());
    EXPECT_TRUE(frame().left.effectively_open());
    settle(1280, 800);
    EXPECT_EQ(frame().left.value(), 1);
    EXPECT_FALSE(m_app.flags().animating);
}

// ---- Geometry and regions per layout ----

TEST_F(FrameLayoutTest, WideLayoutShowsBothPanelsBesideTheMainColumn) {
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        double z = scale;
        draw(1280 * z, 800 * z, scale);
        EXPECT_EQ(frame().main_x0, 316 * z);
        EXPECT_EQ(frame().main_x1, 920 * z);
        EXPECT_EQ(frame().header, (ui::Rect{316 * z, 0, 920 * z, 60 * z}));
        EXPECT_EQ(frame().right_panel, (ui::Rect{920 * z, 0, 1280 * z, 800 * z}));
        ASSERT_TRUE(regions().find_kind(HitKind::Inbox));
        EXPECT_EQ(regions().find_kind(HitKind::Inbox)->rect, (ui::Rect{10 * z, 16 * z, 58 * z, 64 * z}));
        EXPECT_EQ(regions().find_kind(HitKind::CurrentContext)->rect,
                  (ui::Rect{10 * z, 82 * z, 58 * z, 130 * z}));
        EXPECT_EQ(index_of(HitKind::Dismiss), -1);
        EXPECT_EQ(index_of(HitKind::ToggleLeftFlap), -1);
        // Header buttons first, the sidebar last.
        EXPECT_LT(index_of(HitKind::StartCall), index_of(HitKind::Inbox));
        const HitRegion* call = regions().find_kind(HitKind::StartCall);
        const HitRegion* people = regions().find_kind(HitKind::ToggleRightFlap);
        ASSERT_TRUE(call && people);
        EXPECT_NEAR(call->rect.x1, 920 * z - 16 * z, 1e-9);
        EXPECT_NEAR(call->rect.x0 - people->rect.x1, 8 * z, 1e-9);
        EXPECT_NEAR(call->rect.center().y, 30 * z, 1e-9);
    }
}

TEST_F(FrameLayoutTest, NarrowLayoutHidesTheSidebarBehindTheMenuButton) {
    draw(720, 800);
    EXPECT_EQ(frame().main_x0, 0);
    EXPECT_EQ(frame().main_x1, 720);
    EXPECT_EQ(index_of(HitKind::Inbox), -1);
    const HitRegion* menu = regions().find_kind(HitKind::ToggleLeftFlap);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->rect, (ui::Rect{12, 14, 44, 46}));

    // Opened, the sidebar slides over a scrim; the scrim takes every click
    // outside it and the menu button stays under the sidebar.
    frame().left.override_open = true;
    settle(720, 800);
    int dismiss = index_of(HitKind::Dismiss);
    ASSERT_GE(dismiss, 0);
    EXPECT_LT(dismiss, index_of(HitKind::Inbox));
    EXPECT_EQ(regions().all()[static_cast<size_t>(dismiss)].rect, (ui::Rect{0, 0, 720, 800}));
    EXPECT_EQ(index_of(HitKind::ToggleLeftFlap), -1);
    ASSERT_TRUE(hit(34, 40));
    EXPECT_EQ(hit(34, 40)->kind, HitKind::Inbox);
    EXPECT_EQ(hit(600, 400)->kind, HitKind::Dismiss);
    EXPECT_EQ(hit(600, 30)->kind, HitKind::Dismiss) << "the header's buttons lie under the scrim";
}

TEST_F(FrameLayoutTest, SlidingPanelsFollowTheEasedValue) {
    m_app.selection().thread.reset();
    m_app.navigation().thread_shown = false;
    draw(1000, 800);
    frame().right.override_open = true;
    frame().left.override_open = false;
    draw(1000, 800);
    draw(1000, 800);
    double eased = frame().right.eased();
    ASSERT_GT(eased, 0);
    ASSERT_LT(eased, 1);
    EXPECT_NEAR(frame().right_panel.x0, 1000 - 360 * eased, 1e-9);
    EXPECT_NEAR(frame().right_panel.width(), 360, 1e-9);
    // In the wide layout the left panel does not slide: it stays at the edge
    // while it fades out of the way, and the main column takes its room at once.
    EXPECT_EQ(frame().main_x0, 0);
    if (const HitRegion* inbox = regions().find_kind(HitKind::Inbox)) {
        EXPECT_EQ(inbox->rect.x0, 10);
    }

    settle(1000, 800);
    EXPECT_EQ(frame().right_panel, (ui::Rect{640, 0, 1000, 800}));
    // The people panel's close button is drawn over the scrim.
    ASSERT_TRUE(hit(970, 20));
    EXPECT_EQ(hit(970, 20)->kind, HitKind::ToggleRightFlap);
    EXPECT_EQ(hit(300, 400)->kind, HitKind::Dismiss);
}

TEST_F(FrameLayoutTest, CompactLayoutShowsAnOpenThreadOverTheWholeWindow) {
    ASSERT_TRUE(m_app.selection().thread.has_value());
    draw(1000, 800);
    EXPECT_EQ(frame().right_panel, ui::Rect{}) << "closed by default in the overlay layout";
    EXPECT_EQ(frame().main_x1, 1000);

    frame().right.override_open = true;
    frame().left.override_open = false;
    draw(1000, 800);
    EXPECT_EQ(frame().right_panel, (ui::Rect{0, 0, 1000, 800}));
    EXPECT_EQ(index_of(HitKind::ToggleLeftFlap), -1) << "no menu button over the thread";
    int dismiss = index_of(HitKind::Dismiss);
    ASSERT_GE(dismiss, 0);
    EXPECT_GT(dismiss, index_of(HitKind::StartCall));
    // The thread covers the docked sidebar too: nothing of it lies over the
    // thread's rows.
    EXPECT_EQ(index_of(HitKind::Inbox), -1);
    EXPECT_EQ(index_of(HitKind::Channel), -1);
    EXPECT_EQ(hit(40, 40)->kind, HitKind::CloseThread);

    // Narrow, the sidebar forced open still slides over the thread.
    frame().left.override_open = true;
    draw(700, 800);
    frame().left.override_open = true;
    settle(700, 800);
    EXPECT_EQ(frame().right_panel, (ui::Rect{0, 0, 700, 800}));
    EXPECT_GT(index_of(HitKind::Inbox), index_of(HitKind::CloseThread));
}

TEST_F(FrameLayoutTest, ClosingTheLeftPanelInTheWideLayoutBringsTheMenuButton) {
    frame().left.override_open = false;
    draw(1280, 800);
    EXPECT_EQ(frame().main_x0, 0);
    const HitRegion* menu = regions().find_kind(HitKind::ToggleLeftFlap);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->rect.x0, 12);
}

TEST_F(FrameLayoutTest, PopupsAndLaterRegionsWinTheHitTest) {
    draw(1280, 800);
    // The category header toggles; its "+" adds a channel.
    const HitRegion* toggle = find(HitKind::CategoryToggle, "cat_acme_main");
    const HitRegion* add = find(HitKind::AddChannel, "ws_acme");
    ASSERT_TRUE(toggle && add);
    EXPECT_EQ(add->target.second, "cat_acme_main");
    EXPECT_TRUE(toggle->rect.contains(add->rect.center()));
    EXPECT_EQ(hit(add->rect.center().x, add->rect.center().y)->kind, HitKind::AddChannel);
    EXPECT_EQ(hit(toggle->rect.x0 + 30, toggle->rect.center().y)->kind, HitKind::CategoryToggle);

    // An open context menu puts its backdrop over everything drawn before.
    m_app.open_context_menu(MenuSubject{MenuSubject::Kind::Workspace, "ws_acme"}, {600, 300});
    draw(1280, 800);
    int dismiss = index_of(HitKind::Dismiss);
    ASSERT_GE(dismiss, 0);
    EXPECT_GT(dismiss, index_of(HitKind::Inbox));
    EXPECT_GT(dismiss, index_of(HitKind::StartCall));
    for (ui::Point p : {ui::Point{34, 40}, ui::Point{700, 30}, ui::Point{150, 200}, ui::Point{1100, 20}})
        EXPECT_EQ(hit(p.x, p.y)->kind, HitKind::Dismiss) << p.x << "," << p.y;
}

TEST_F(FrameLayoutTest, TheRegionListIsReplacedEveryFrame) {
    draw(1280, 800);
    size_t wide = regions().size();
    settle(720, 800);
    EXPECT_LT(regions().size(), wide);
    EXPECT_EQ(index_of(HitKind::Inbox), -1);
}

} // namespace
} // namespace chat::app::testing
